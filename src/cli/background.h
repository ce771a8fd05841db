#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/options.h"
#include "client/run.h"
#include "net/context.h"

namespace kx::cli {

/// The environment variable that marks a background child; its value is "1" in the child.
inline constexpr std::string_view kBackgroundChildVariable = "KX_BACKGROUND_CHILD";
/// The environment variable that names the background child's log file.
inline constexpr std::string_view kBackgroundLogVariable = "KX_BACKGROUND_LOG";
/// The directory of default log files, inside the system's temporary directory; on POSIX its
/// name is followed by "-" and the user id (platform::UserDirectoryName).
inline constexpr std::string_view kLogDirectoryName = "zelvarin-tunnel";
/// The longest startup report line the launcher accepts, in bytes before its line feed.
inline constexpr std::size_t kMaxReportLine = 65535;

/// The child's one startup report to its launcher: success when Address is not empty, otherwise
/// a failure whose reason is Error (empty: see the log). Upper camel case fields, as in
/// client::Config.
struct StartupMessage {
  std::string Address;  ///< the tunnel's public address; JSON member "address"
  std::string Error;    ///< the text of the error that ended the run; JSON member "error"
  friend bool operator==(const StartupMessage&, const StartupMessage&) = default;
};

/// The report line: one compact JSON object holding the non-empty members, and a line feed.
/// Bytes that are not valid UTF-8 are replaced, so the line is always valid JSON.
std::string EncodeStartupReport(const StartupMessage& message);

/// Decodes a report line (without its line feed) holding exactly one JSON value, whitespace
/// around it allowed. Member names match regardless of letter case, other members are ignored,
/// null leaves a field empty. Anything else (not JSON, more than one value, a non-string
/// "address" or "error") gives the empty message.
StartupMessage DecodeStartupLine(std::string_view line);

/// Reads a startup report from `stream` (anything with Asio's async_read_some): the bytes up to
/// the first line feed, less a carriage return right before it, or up to the end of the stream.
/// A line longer than kMaxReportLine bytes, no line at all, or a failing stream gives the empty
/// message. Never throws; reads nothing after the first line's chunk.
template <class Stream>
asio::awaitable<StartupMessage> ReadStartupReport(Stream& stream) {
  std::string line;
  std::array<char, 4096> chunk;
  for (;;) {
    const auto [error, size] = co_await stream.async_read_some(
        asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    const std::string_view data(chunk.data(), size);
    const std::size_t end = data.find('\n');
    line.append(data.substr(0, end));
    if (line.size() > kMaxReportLine) co_return StartupMessage{};
    if (end != std::string_view::npos) {
      if (line.ends_with('\r')) line.pop_back();
      co_return DecodeStartupLine(line);
    }
    // A Windows pipe reports its writer's close as a broken pipe; both are the end of the stream.
    if (error == asio::error::eof || error == asio::error::broken_pipe) {
      co_return DecodeStartupLine(line);
    }
    if (error) co_return StartupMessage{};
  }
}

/// The default log file's path: `directory`, then "kx-", the UTC time stamp of `now` as
/// YYYYMMDD-hhmmss.nnnnnnnnn, and ".log".
std::string DefaultLogPath(std::string_view directory, std::chrono::system_clock::time_point now);

/// The child's environment: `entries` ("name=value", in order) without those named KX_CODE,
/// KX_BACKGROUND_LOG or KX_BACKGROUND_CHILD in any letter case, then "KX_CODE=<code>" (also when
/// the code is empty), "KX_BACKGROUND_LOG=<log_path>" and "KX_BACKGROUND_CHILD=1". Built in room
/// reserved once, so that the code is in the result and nowhere else.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries,
                                          std::string_view code, std::string_view log_path);

/// Timing of the launcher; tests shrink it, the program uses the defaults.
struct BackgroundTiming {
  /// How long the launcher waits for the child's startup report.
  std::chrono::nanoseconds report_wait = std::chrono::seconds(45);
  /// How long a child that reported a failure may take to end by itself before it is stopped,
  /// and how long a child that is being stopped may take after SIGTERM before SIGKILL (POSIX).
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

/// Where the launcher finds its parts; the program uses the defaults, tests replace them.
struct LauncherSettings {
  /// The program started as the child; empty means this process's own executable.
  std::string executable;
  /// The directory that holds the log directory; empty means the system's temporary directory.
  std::string temp_directory;
  /// Receives the three closing lines; empty means standard output.
  client::OutputWriter out;
  BackgroundTiming timing;
};

/// The launcher mode (--background): preflights the target, opens the log (the --log path, or a
/// new time-stamped file in a private directory under the temporary directory), starts a
/// detached copy of the program with the code and the log path in its environment, and waits
/// for its startup report, the context's cancellation or the report wait, whichever comes first.
/// On a success report it releases the child, writes "Connected: <address>", "Background PID:
/// <pid>" and "Log: <path>" lines and returns no error; otherwise it stops the child and fails
/// with "background start failed: <error> (log: <path>)" or "background start failed; see
/// <path>". Must run on the context's executor. The code serves only the child's environment:
/// once the child has started, or the launcher gives up before, no copy of it is left in the
/// launcher's memory (the launcher's own environment aside, which it leaves as it found it).
asio::awaitable<Result<void>> Background(net::ContextPtr context, Options options,
                                         LauncherSettings settings);

/// Background with the program's own settings.
asio::awaitable<Result<void>> Background(net::ContextPtr context, Options options);

/// True when this process is a background child: KX_BACKGROUND_CHILD is exactly "1" and
/// KX_BACKGROUND_LOG is not empty.
bool IsBackgroundChild();

/// The child's side of the startup report: at most one report in the child's life, never both
/// forms. Used on the one thread that runs the child's Run.
class StartupReporter {
 public:
  /// Writes report lines; its failure is ignored.
  using Writer = std::function<bool(std::string_view line)>;

  /// `write` and `close` reach the launcher's pipe (standard output in the program).
  StartupReporter(Writer write, std::function<void()> close);

  /// The ready callback: the first call writes the success report with `address`, marks the
  /// report made and closes the output; later calls do nothing.
  void OnReady(const std::string& address);

  /// The exit hook, called once with Run's result: writes the failure report when the result is
  /// an error and no report has been made; otherwise does nothing.
  void OnExit(const Result<void>& result);

 private:
  Writer write_;
  std::function<void()> close_;
  bool reported_ = false;
};

/// The background child's run: opens the existing log file named by KX_BACKGROUND_LOG (failing
/// with "cannot open background log", reporting nothing), removes KX_CODE from the environment
/// and runs client::Run with the log as its output and a StartupReporter on standard output.
asio::awaitable<Result<void>> RunBackgroundChild(net::ContextPtr context, client::Config config,
                                                 client::Attempt once);

}  // namespace kx::cli
