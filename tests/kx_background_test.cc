// kx --background end to end: the built kx program as a user runs it, against kxd, with its
// child left serving or stopped. Codes are made at run time and reach kx only through its
// environment. The same tests run against kx.exe under Wine.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/connection_info_strict.h"
#include "tests/support/programs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"
#include "tunnel/connection_info.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Kxd;
using testing::Program;

// The log "kx.log" in the launcher's working directory `dir`: given to kx as a relative path,
// and the absolute path the program prints for it.
struct RelativeLog {
  explicit RelativeLog(const fs::path& dir)
      : file(dir / "kx.log"),
        printed(testing::KxIsWindowsProgram() ? testing::WindowsPath(file) : file.string()) {}
  fs::path file;
  std::string printed;
};

// Ends the process `pid`, which is not ours: by a signal on Linux, by Wine's taskkill for a
// Windows process id. True when it was there to be ended.
bool stopProcess(long pid) {
  if (testing::KxIsWindowsProgram()) {
    return testing::RunCommand(
               {testing::KxEmulator(), "taskkill", "/F", "/PID", std::to_string(pid)})
        .ok();
  }
  const testing::Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (handle.get() < 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
  pollfd ended{handle.get(), POLLIN, 0};
  return ::poll(&ended, 1, 60000) == 1;
}

// Stops the process `pid` at the end of a scope, unless `pid` was set to 0 first.
struct StopAtEnd {
  long pid;
  ~StopAtEnd() {
    if (pid != 0) stopProcess(pid);
  }
};

TEST(KxBackground, TheChildServesVisitorsAfterTheLauncherReturns) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  const std::string code = kxd.NewCode("http");
  ASSERT_FALSE(code.empty());
  testing::LoopbackServer site(testing::HttpHandler("served from the background\n"));
  const RelativeLog log(dir.path);

  Program launcher(Program::KxCommand({"--background", "--log", "kx.log", "--server", kxd.origin,
                                       "http", site.address()}),
                   {.extra_env = {"KX_CODE=" + code}, .directory = dir.path});
  const std::string connected = launcher.Line().value_or("");
  const std::string pid_line = launcher.Line().value_or("");
  EXPECT_EQ(launcher.Line(), "Log: " + log.printed);
  const pid_t launcher_pid = launcher.pid();
  EXPECT_EQ(launcher.Wait(), 0);

  const std::string address = testing::ConnectedAddress(connected);
  ASSERT_FALSE(address.empty()) << connected;
  ASSERT_TRUE(pid_line.starts_with("Background PID: ")) << pid_line;
  const long pid = std::stol(pid_line.substr(16));
  // A check that fails below must not leave the detached child serving after the test.
  StopAtEnd guard{pid};
  // Windows process ids are Wine's own, not comparable with the launcher's Linux one.
  if (!testing::KxIsWindowsProgram()) {
    EXPECT_NE(pid, launcher_pid);
  }

  // The launcher is gone; its child serves.
  const std::optional<std::string> response = testing::HttpGet(address, "/");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(testing::HttpBody(*response), "served from the background\n");

  const std::string written = testing::ReadFile(log.file);
  EXPECT_NE(written.find("Connected: "), std::string::npos) << written;
  EXPECT_EQ(written.find(code), std::string::npos);
  EXPECT_EQ(written.find(code.substr(4)), std::string::npos);

  // The printed id is the child's: ending it ends the tunnel.
  guard.pid = 0;
  ASSERT_TRUE(stopProcess(pid));
  EXPECT_TRUE(kxd.WaitForLine("tunnel detached: http"));
}

TEST(KxBackground, AnInterruptWhileWaitingTerminatesTheChild) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  // kxd's own record with the SSH address of a listener that accepts and never answers: the
  // child's handshake waits there, and so does the launcher.
  testing::LoopbackServer silent_ssh(testing::SilentHandler());
  const std::optional<std::string> record =
      testing::HttpGet(kxd.origin.substr(7), "/api/connection");
  ASSERT_TRUE(record.has_value());
  Result<tunnel::ConnectionInfo> info =
      kx::testing::DecodeConnectionInfoStrict(testing::HttpBody(*record).value_or(""));
  ASSERT_TRUE(info) << info.error().message();
  info->Address = silent_ssh.address();
  testing::LoopbackServer metadata(testing::HttpHandler(tunnel::EncodeConnectionInfo(*info)));
  testing::LoopbackServer target(testing::EchoHandler());
  const RelativeLog log(dir.path);

  Program launcher(Program::KxCommand({"--background", "--log", "kx.log", "--server",
                                       "http://" + metadata.address(), "tcp", target.address()}),
                   {.directory = dir.path});
  ASSERT_TRUE(silent_ssh.WaitForAccepted(1));
  ASSERT_TRUE(launcher.Signal(SIGINT));
  const Program::Finished finished = launcher.Finish();
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, "background start failed; see " + log.printed + "\n");
  // The child's connection ends with the child.
  EXPECT_TRUE(silent_ssh.WaitForFinished(1));
}

TEST(KxBackground, AFailedStartNamesTheReasonAndTheLog) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  testing::LoopbackServer target(testing::EchoHandler());
  const std::string code = testing::UnissuedCode();
  // On Linux the log goes to its default place under TMPDIR; Wine's programs take their
  // temporary directory from the prefix, so kx.exe is given the log's place instead. kx.exe
  // must not get TMPDIR: Wine finds its running server under TMPDIR, and with another one it
  // starts a second server on the same prefix, which stalls every Wine program beside it.
  std::vector<std::string> args = {"--background", "--server", kxd.origin, "tcp", target.address()};
  std::vector<std::string> env = {"KX_CODE=" + code};
  if (testing::KxIsWindowsProgram()) {
    args.insert(args.begin(), {"--log", "kx.log"});
  } else {
    env.push_back("TMPDIR=" + dir.path.string());
  }
  Program launcher(Program::KxCommand(args), {.extra_env = env, .directory = dir.path});
  const Program::Finished finished = launcher.Finish();
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");

  fs::path log_file = dir.path / "kx.log";
  std::string printed = RelativeLog(dir.path).printed;
  if (!testing::KxIsWindowsProgram()) {
    std::vector<fs::path> logs;
    for (const auto& entry :
         fs::directory_iterator(dir.path / ("zelvarin-tunnel-" + std::to_string(::geteuid())))) {
      logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u);
    log_file = logs[0];
    printed = logs[0].string();
  }
  const std::string reason = "tunnel code is incorrect, paused, or belongs to a different protocol";
  EXPECT_EQ(finished.err, "background start failed: " + reason + " (log: " + printed + ")\n");
  const std::string written = testing::ReadFile(log_file);
  EXPECT_TRUE(written.ends_with(reason + "\n")) << written;
  EXPECT_EQ(written.find(code), std::string::npos);
  EXPECT_EQ(written.find(code.substr(4)), std::string::npos);
}

// The log cannot be opened, in the launcher (a --log below a file, which no user can create) and
// in a child (KX_BACKGROUND_LOG naming a file that does not exist, which the child never makes):
// "cannot open background log", status 1, and nothing on standard output, so no report.
TEST(KxBackground, ALogThatCannotBeOpenedEndsTheRun) {
  testing::TempDir dir;
  testing::LoopbackServer target(testing::EchoHandler());
  const fs::path file = dir.path / "a-file";
  { std::ofstream(file) << "not a directory\n"; }
  const fs::path missing = dir.path / "missing.log";
  auto shown = [](const fs::path& path) {
    return testing::KxIsWindowsProgram() ? testing::WindowsPath(path) : path.string();
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"launcher",
       {"--background", "--log", shown(file / "kx.log"), "--server", "http://127.0.0.1:1", "tcp",
        target.address()},
       {}},
      {"child",
       {"--server", "http://127.0.0.1:1", "tcp", target.address()},
       {"KX_BACKGROUND_CHILD=1", "KX_BACKGROUND_LOG=" + shown(missing)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program kx(Program::KxCommand(c.args), {.extra_env = c.env});
    const Program::Finished finished = kx.Finish();
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "cannot open background log\n");
    EXPECT_FALSE(fs::exists(missing));
  }
}

}  // namespace
}  // namespace kx
