#include "cli/background.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "base/text.h"
#include "crypto/util.h"
#include "net/bounded.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace kx::cli {
namespace {

using namespace asio::experimental::awaitable_operators;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The name of a "name=value" entry: the text before the first "=", or all of it.
std::string_view entryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The log path the launcher uses, made absolute, and how to open it.
struct LogChoice {
  std::string path;
  platform::OpenMode mode;
};

// A user's --log is used as given, a link included. The default lives in a directory of the
// user's own under the temporary directory (on POSIX its name carries the user id, so another
// user cannot take it first): that directory must be private, and the new file must not be a
// link planted under its name.
Result<LogChoice> chooseLog(const std::string& log, const std::string& temp_directory) {
  LogChoice choice{log, platform::OpenMode::kCreate};
  if (choice.path.empty()) {
    const std::string directory =
        platform::JoinPath(temp_directory.empty() ? platform::TempDirectory() : temp_directory,
                           platform::UserDirectoryName(kLogDirectoryName));
    if (Result<void> made = platform::MakePrivateDirectory(directory); !made) {
      return std::unexpected(std::move(made.error()));
    }
    choice = {DefaultLogPath(directory, std::chrono::system_clock::now()),
              platform::OpenMode::kCreateNoFollowLink};
  }
  Result<std::string> absolute = platform::AbsolutePath(choice.path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  choice.path = std::move(*absolute);
  return choice;
}

// The first of: the child's report, the end of the wait, the context's cancellation. Only a
// report that ends the wait counts; the two others give the empty message.
asio::awaitable<StartupMessage> awaitReport(net::ContextPtr context, platform::PipeReader& output,
                                            std::chrono::nanoseconds wait) {
  std::variant<StartupMessage, bool> first =
      co_await (ReadStartupReport(output) || net::Pause(std::move(context), wait));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return StartupMessage{};
}

// Wipes every text of `texts` (crypto::Wipe) and empties the list.
void wipeAll(std::vector<std::string>& texts) {
  for (std::string& text : texts) crypto::Wipe(text);
  texts.clear();
}

// The launcher's copies of the tunnel code, wiped by Wipe() and at the latest on destruction.
class CodeCopies {
 public:
  CodeCopies(std::string& code, std::vector<std::string>& child_environment)
      : code_(code), child_environment_(child_environment) {}
  CodeCopies(const CodeCopies&) = delete;
  CodeCopies& operator=(const CodeCopies&) = delete;
  ~CodeCopies() { Wipe(); }
  void Wipe() {
    crypto::Wipe(code_);
    wipeAll(child_environment_);
  }

 private:
  std::string& code_;
  std::vector<std::string>& child_environment_;
};

// The closing lines go through the console writer: on a Windows console they are shown as
// UTF-16, so a log path with letters beyond ASCII reads right whatever the code page.
void writeStandardOutput(std::string_view text) {
  platform::WriteStandard(platform::StandardStream::kOutput, text);
}

}  // namespace

std::string EncodeStartupReport(const StartupMessage& message) {
  nlohmann::json object = nlohmann::json::object();
  if (!message.Address.empty()) object["address"] = message.Address;
  if (!message.Error.empty()) object["error"] = message.Error;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

StartupMessage DecodeStartupLine(std::string_view line) {
  const nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  StartupMessage message;
  for (const auto& [name, member] : value.items()) {
    std::string* field = equalsIgnoringCase(name, "address") ? &message.Address
                         : equalsIgnoringCase(name, "error") ? &message.Error
                                                             : nullptr;
    if (field == nullptr || member.is_null()) continue;
    if (!member.is_string()) return {};
    *field = member.get<std::string>();
  }
  return message;
}

std::string DefaultLogPath(std::string_view directory, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(duration_cast<nanoseconds>(now - day));
  char name[64];
  std::snprintf(name, sizeof name, "kx-%04d%02u%02u-%02d%02d%02d.%09lld.log",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return platform::JoinPath(directory, name);
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries,
                                          std::string_view code, std::string_view log_path) {
  std::vector<std::string> environment;
  environment.reserve(entries.size() + 3);
  for (const std::string& entry : entries) {
    const std::string_view name = entryName(entry);
    if (equalsIgnoringCase(name, kCodeVariable) ||
        equalsIgnoringCase(name, kBackgroundLogVariable) ||
        equalsIgnoringCase(name, kBackgroundChildVariable)) {
      continue;
    }
    environment.push_back(entry);
  }
  std::string code_entry;
  code_entry.reserve(kCodeVariable.size() + 1 + code.size());
  environment.push_back(std::move(code_entry.append(kCodeVariable).append("=").append(code)));
  environment.push_back(std::string(kBackgroundLogVariable) + "=" + std::string(log_path));
  environment.push_back(std::string(kBackgroundChildVariable) + "=1");
  return environment;
}

asio::awaitable<Result<void>> Background(net::ContextPtr context, Options options,
                                         LauncherSettings settings) {
  const client::Config& config = options.config;
  platform::ChildCommand command;
  // Whichever way the launcher leaves, and at the latest once the child has started, its copies
  // of the code are wiped: the record's and the child's environment's.
  CodeCopies code_copies(options.config.Code, command.environment);
  Result<void> answered = co_await client::Preflight(config, context);
  if (!answered) co_return answered;

  Result<LogChoice> log_choice = chooseLog(options.log, settings.temp_directory);
  if (!log_choice) co_return std::unexpected(std::move(log_choice.error()));
  const std::string& log_path = log_choice->path;
  // Held until the launcher returns; only the child writes to the file.
  Result<platform::AppendFile> log = platform::OpenAppendFile(log_path, log_choice->mode);
  if (!log) co_return Fail("cannot open background log");

  Result<std::string> executable =
      settings.executable.empty() ? platform::ExecutablePath() : settings.executable;
  if (!executable) co_return std::unexpected(std::move(executable.error()));
  command.executable = *executable;
  command.args = {"--server", config.Server, config.Protocol, config.Target};
  std::vector<std::string> own_environment = platform::EnvironmentEntries();
  command.environment = ChildEnvironment(own_environment, config.Code, log_path);
  // The user's KX_CODE entry, if any, is among the launcher's own entries.
  wipeAll(own_environment);
  Result<platform::Child> child = platform::StartChild(context->executor(), command, *log);
  // The child has its own copy now: the launcher's go, with what the calls left on the stack.
  code_copies.Wipe();
  platform::ClearUnusedStack();
  if (!child) co_return std::unexpected(std::move(child.error()));

  const StartupMessage message =
      co_await awaitReport(context, child->output(), settings.timing.report_wait);
  // Closing the read end ends a read that is still pending; the child's later writes fail.
  std::error_code ignored;
  child->output().close(ignored);

  if (!message.Address.empty()) {
    const std::int64_t pid = child->pid();
    if (Result<void> released = child->Release(); !released) co_return released;
    const client::OutputWriter out = settings.out ? settings.out : writeStandardOutput;
    // The address and the error come from the service through the child: escaped, they cannot
    // drive the terminal or forge a line of ours.
    out("Connected: " + EscapeControls(message.Address) +
        "\nBackground PID: " + std::to_string(pid) + "\nLog: " + log_path + "\n");
    co_return Result<void>{};
  }
  // A child that reported a failure is on its way out, its final error line not yet in the log:
  // it gets the grace period to write it and end before it is stopped.
  if (!message.Error.empty()) child->WaitForEnd(settings.timing.stop_grace);
  child->TerminateAndWait(settings.timing.stop_grace);
  if (!message.Error.empty()) {
    co_return Fail("background start failed: " + EscapeControls(message.Error) +
                   " (log: " + log_path + ")");
  }
  co_return Fail("background start failed; see " + log_path);
}

// Not a coroutine itself. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a
// by-value parameter from a default argument).
asio::awaitable<Result<void>> Background(net::ContextPtr context, Options options) {
  return Background(std::move(context), std::move(options), LauncherSettings{});
}

bool IsBackgroundChild() {
  return platform::GetEnvironment(kBackgroundChildVariable) == "1" &&
         !platform::GetEnvironment(kBackgroundLogVariable).value_or("").empty();
}

StartupReporter::StartupReporter(Writer write, std::function<void()> close)
    : write_(std::move(write)), close_(std::move(close)) {}

void StartupReporter::OnReady(const std::string& address) {
  if (reported_) return;
  write_(EncodeStartupReport({.Address = address, .Error = {}}));
  reported_ = true;
  close_();
}

void StartupReporter::OnExit(const Result<void>& result) {
  if (reported_ || result) return;
  write_(EncodeStartupReport({.Address = {}, .Error = result.error().message()}));
}

asio::awaitable<Result<void>> RunBackgroundChild(net::ContextPtr context, client::Config config,
                                                 client::Attempt once) {
  const std::string log_path = platform::GetEnvironment(kBackgroundLogVariable).value_or("");
  Result<platform::AppendFile> log =
      platform::OpenAppendFile(log_path, platform::OpenMode::kExisting);
  if (!log) co_return Fail("cannot open background log");
  StartupReporter reporter(platform::WriteStandardOutput, platform::CloseStandardOutput);

  // The code now lives only in the Config: its bytes are overwritten where other processes could
  // read them, then the variable goes (a failure to remove it changes nothing), and so does what
  // the calls that handled it left on the stack.
  (void)platform::ScrubEnvironment(kCodeVariable);
  platform::ClearUnusedStack();
  Result<void> result = co_await client::Run(
      context, [&log](std::string_view text) { log->Write(text); },
      [&reporter](const std::string& address) { reporter.OnReady(address); }, std::move(config),
      std::move(once));
  reporter.OnExit(result);
  log->Close();
  co_return result;
}

}  // namespace kx::cli
