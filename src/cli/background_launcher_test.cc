// The launcher with a real child process: a stand-in program that reports success or failure,
// ends without a report, stays silent or interrupts the launcher (background_test_child.cc).

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/background.h"
#include "platform/interrupts.h"
#include "platform/process.h"
#include "tests/support/async.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx::cli {
namespace {

namespace fs = std::filesystem;

using kx::testing::ReadFile;
using kx::testing::TempDir;

// What the stand-in child wrote about itself: its pid, its arguments and its environment.
struct ChildRecord {
  long pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

std::optional<ChildRecord> readRecord(const fs::path& path) {
  std::ifstream in(path);
  ChildRecord record;
  if (!(in >> record.pid)) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.starts_with("arg:")) record.args.push_back(line.substr(4));
    if (line.starts_with("env:")) record.environment.push_back(line.substr(4));
  }
  return record;
}

// True once `pid` no longer exists, that is after it has ended and been collected.
bool gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    EXPECT_EQ(::setenv(name, value.c_str(), 1), 0);
  }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// One launcher run against a listening loopback target, with the stand-in child in `mode`.
struct Launch {
  std::string mode{};
  std::string log{};  // --log
  std::string code{};
  std::chrono::nanoseconds report_wait = std::chrono::hours(1);
  bool bind_interrupts = false;
  bool target_listens = true;
};

struct Outcome {
  Result<void> result;
  std::string out;     // what the launcher wrote to its output
  std::string target;  // the target it was given
};

Outcome runLauncher(const Launch& launch, const TempDir& temp) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor target(io, {asio::ip::address_v4::loopback(), 0});
  const unsigned short port = target.local_endpoint().port();
  if (!launch.target_listens) target.close();

  Options options;
  options.config = {.Server = "http://127.0.0.1:1",
                    .Code = launch.code,
                    .Protocol = "tcp",
                    .Target = "127.0.0.1:" + std::to_string(port)};
  options.background = true;
  options.log = launch.log;

  Outcome outcome{Fail("the launcher did not finish"), {}, options.config.Target};
  LauncherSettings settings{
      .executable = KX_TEST_CHILD_BINARY,
      .temp_directory = temp.path.string(),
      .out = [&outcome](std::string_view text) { outcome.out += text; },
      .timing = {.report_wait = launch.report_wait, .stop_grace = std::chrono::milliseconds(5000)},
  };
  ScopedVariable mode("KX_TEST_CHILD", launch.mode);
  ScopedVariable record("KX_TEST_RECORD", (temp.path / "record").string());
  net::ContextPtr context = net::Context::Make(io.get_executor());
  kx::testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
    std::optional<platform::InterruptBinding> binding;
    if (launch.bind_interrupts) binding.emplace(context);
    outcome.result = co_await Background(context, options, settings);
  }());
  return outcome;
}

// The default log directory: the shared name followed by the user id, the user's own.
fs::path logDirectory(const TempDir& temp) {
  return temp.path / ("zelvarin-tunnel-" + std::to_string(::geteuid()));
}

std::string errorOf(const Result<void>& result) {
  return result ? std::string("no error") : result.error().message();
}

// The entries of the child's environment whose name is one of the launcher's three, in order.
std::vector<std::string> launcherEntries(const ChildRecord& record) {
  std::vector<std::string> entries;
  for (const std::string& entry : record.environment) {
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "KX_CODE" || name == "KX_BACKGROUND_LOG" || name == "KX_BACKGROUND_CHILD") {
      entries.push_back(entry);
    }
  }
  return entries;
}

TEST(BackgroundLauncher, ConnectsWithTheDefaultLogAndThePreparedChild) {
  TempDir temp;
  const std::string code = "kxc_" + std::string(43, 'B');  // made here, never printed
  ScopedVariable lower("kx_code", "user-value");
  ScopedVariable mixed("Kx_Background_Child", "0");
  const Outcome outcome = runLauncher({.mode = "connect", .log = {}, .code = code}, temp);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();

  const fs::path directory = logDirectory(temp);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(directory)) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = logs[0].string();
  const std::string name = logs[0].filename().string();
  EXPECT_TRUE(name.starts_with("kx-") && name.ends_with(".log") && name.size() == 32) << name;
  EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(log), "test child started\n");

  const std::optional<ChildRecord> record = readRecord(temp.path / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(outcome.out, "Connected: tcp://tunnel.test:4242\nBackground PID: " +
                             std::to_string(record->pid) + "\nLog: " + log + "\n");
  EXPECT_EQ(record->args,
            (std::vector<std::string>{"--server", "http://127.0.0.1:1", "tcp", outcome.target}));
  EXPECT_EQ(launcherEntries(*record),
            (std::vector<std::string>{"KX_CODE=" + code, "KX_BACKGROUND_LOG=" + log,
                                      "KX_BACKGROUND_CHILD=1"}));
  EXPECT_NE(
      std::find(record->environment.begin(), record->environment.end(), "KX_TEST_CHILD=connect"),
      record->environment.end());
}

// The address comes from the service: the user sees its control characters escaped, and no
// line the service forged.
TEST(BackgroundLauncher, EscapesTheServicesAddress) {
  TempDir temp;
  const std::string log = (temp.path / "child.log").string();
  const Outcome outcome = runLauncher({.mode = "hostile", .log = log}, temp);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
  const std::optional<ChildRecord> record = readRecord(temp.path / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(outcome.out,
            "Connected: tcp://a\\x1b]0;t\\x07\\u009b2J\\x0aConnected: forged\n"
            "Background PID: " +
                std::to_string(record->pid) + "\nLog: " + log + "\n");
}

// A relative --log is made absolute, an existing file is appended to, an empty code is passed on
// as an empty entry.
TEST(BackgroundLauncher, RelativeLogIsAbsoluteAndAppendedTo) {
  TempDir temp;
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(temp.path.c_str()), 0);
  const std::string absolute = (fs::current_path() / "child.log").string();
  std::ofstream(absolute) << "earlier line\n";
  const Outcome outcome = runLauncher({.mode = "connect", .log = "./sub/../child.log"}, temp);
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();

  EXPECT_TRUE(outcome.out.ends_with("\nLog: " + absolute + "\n")) << outcome.out;
  EXPECT_EQ(ReadFile(absolute), "earlier line\ntest child started\n");
  const std::optional<ChildRecord> record = readRecord(temp.path / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(launcherEntries(*record),
            (std::vector<std::string>{"KX_CODE=", "KX_BACKGROUND_LOG=" + absolute,
                                      "KX_BACKGROUND_CHILD=1"}));
  EXPECT_FALSE(fs::exists(logDirectory(temp)));
}

// Every way of not connecting stops the child and points to the log.
TEST(BackgroundLauncher, StopsAChildThatDoesNotConnect) {
  struct Case {
    std::string name;
    Launch launch;
    std::string reason;  // empty: "see <log>"
    bool recorded;       // the child recorded its pid before the launcher stopped waiting
    std::string log_after_start = "";  // what the child wrote to its log after starting
  };
  const std::vector<Case> cases = {
      // The failing child's last line, written after its report, still reaches the log.
      {"failure report",
       {.mode = "fail"},
       "invalid or unknown tunnel code",
       true,
       "invalid or unknown tunnel code\n"},
      // The service's words reach the user with their control characters escaped.
      {"failure report with controls",
       {.mode = "hostile-fail"},
       "refused\\x1b[2J\\x0d\\u0085",
       true},
      // With an hour to wait, only the end of the pipe can end the launcher's wait.
      {"ends without a report", {.mode = "exit"}, "", false},
      {"silent until the wait ends",
       {.mode = "silent", .report_wait = std::chrono::seconds(3)},
       "",
       true},
      {"interrupt while waiting", {.mode = "interrupt", .bind_interrupts = true}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string log = (temp.path / "child.log").string();
    Launch launch = c.launch;
    launch.log = log;
    const Outcome outcome = runLauncher(launch, temp);
    EXPECT_EQ(errorOf(outcome.result),
              c.reason.empty() ? "background start failed; see " + log
                               : "background start failed: " + c.reason + " (log: " + log + ")");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(ReadFile(log), "test child started\n" + c.log_after_start);
    if (c.recorded) {
      const std::optional<ChildRecord> record = readRecord(temp.path / "record");
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(gone(record->pid));
    }
  }
}

// The default directory lives in a directory that everybody can write to: one that is not
// plainly the user's own is refused before any file or child exists.
TEST(BackgroundLauncher, RefusesAnUnsafeLogDirectory) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& directory, const fs::path& elsewhere)> prepare;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const fs::path& directory, const fs::path& elsewhere) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), directory.c_str()), 0);
       }},
      {"writable by others",
       [](const fs::path& directory, const fs::path&) {
         ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
       }},
      {"writable by the group",
       [](const fs::path& directory, const fs::path&) {
         ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(directory.c_str(), 0720), 0);
       }},
      {"a file", [](const fs::path& directory,
                    const fs::path&) { std::ofstream(directory) << "not a directory\n"; }},
      {"another owner",
       [](const fs::path& directory, const fs::path&) {
         ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
         // Only the superuser can give a directory away; others make one they do not own.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
         } else {
           ASSERT_EQ(::rmdir(directory.c_str()), 0);
           ASSERT_EQ(::symlink("/", directory.c_str()), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path directory = logDirectory(temp);
    c.prepare(directory, temp.path / "elsewhere");
    const Outcome outcome = runLauncher({.mode = "connect"}, temp);
    EXPECT_EQ(errorOf(outcome.result), platform::UnsafeDirectoryMessage(directory.string()));
    EXPECT_FALSE(fs::exists(temp.path / "record"));
    if (fs::is_directory(fs::symlink_status(directory))) {
      EXPECT_TRUE(fs::is_empty(directory));
    }
  }
}

// Another user who takes the shared temporary directory's plain name first, or the name of
// another user id, stops nobody: the directory carries this user's id.
TEST(BackgroundLauncher, AnotherUsersDirectoryIsNoObstacle) {
  TempDir temp;
  ASSERT_EQ(::symlink("/", (temp.path / "zelvarin-tunnel").c_str()), 0);
  ASSERT_EQ(
      ::mkdir((temp.path / ("zelvarin-tunnel-" + std::to_string(::geteuid() + 1))).c_str(), 0777),
      0);
  const Outcome outcome = runLauncher({.mode = "connect"}, temp);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(logDirectory(temp))) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(outcome.out.ends_with("\nLog: " + logs[0].string() + "\n")) << outcome.out;
}

TEST(BackgroundLauncher, ReusesItsOwnPrivateDirectory) {
  TempDir temp;
  const fs::path directory = logDirectory(temp);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  std::ofstream(directory / "kx-older.log") << "older run\n";
  const Outcome outcome = runLauncher({.mode = "connect"}, temp);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 2);
  EXPECT_EQ(ReadFile(directory / "kx-older.log"), "older run\n");
}

TEST(BackgroundLauncher, ATargetThatDoesNotAnswerStopsBeforeAnythingIsCreated) {
  TempDir temp;
  const Outcome outcome = runLauncher({.mode = "connect", .target_listens = false}, temp);
  EXPECT_EQ(errorOf(outcome.result), "local service unavailable; check the target host and port");
  EXPECT_TRUE(fs::is_empty(temp.path));
}

}  // namespace
}  // namespace kx::cli
