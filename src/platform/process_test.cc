#include "platform/process.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

// The background child reports on a pipe whose reader may have gone: the write fails and the
// process lives on, instead of ending by SIGPIPE.
TEST(WriteStandardOutput, FailsWithoutDyingWhenTheReaderHasGone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::close(ends[0]), 0);  // no reader from the start
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::dup2(ends[1], STDOUT_FILENO) < 0) std::_Exit(3);
    std::_Exit(WriteStandardOutput("{\"error\":\"lost\"}\n") ? 1 : 0);
  }
  ::close(ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Makes pidfd_open fail with ENOSYS in this process and its children, as on a kernel before 5.3
// or under a seccomp policy that does not know the call.
bool refusePidfdOpen() {
  std::array<sock_filter, 4> filter = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  sock_fprog program{.len = static_cast<unsigned short>(filter.size()), .filter = filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without pidfd_open the child still gets its grace period after SIGTERM: its last line, written
// a moment after the signal, reaches the log before SIGKILL could follow.
TEST(TerminateAndWait, GivesTheGracePeriodWithoutPidfd) {
  const kx::testing::TempDir directory;
  const std::string log_path = directory.File("child.log");

  enum Exit { kDone = 0, kNoSeccomp = 10, kPidfdStillThere, kNoLog, kNoStart, kNoSignal };
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (!refusePidfdOpen()) std::_Exit(kNoSeccomp);
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0 || errno != ENOSYS) {
      std::_Exit(kPidfdStillThere);
    }
    Result<AppendFile> log = OpenAppendFile(log_path, OpenMode::kCreate);
    if (!log) std::_Exit(kNoLog);
    asio::io_context io;
    // The trap is set before "ready" goes out; on SIGTERM the child takes a moment, then writes
    // its last line and ends.
    const std::string script =
        "trap 'kill $! 2>/dev/null; sleep 0.3; echo last line >&2; exit 0' TERM; "
        "sleep 60 & echo ready; wait";
    Result<Child> child = StartChild(
        io.get_executor(),
        {.executable = "/bin/sh", .args = {"-c", script}, .environment = {"PATH=/usr/bin:/bin"}},
        *log);
    if (!child) std::_Exit(kNoStart);
    std::array<char, 6> ready{};
    std::error_code read_error;
    asio::read(child->output(), asio::buffer(ready), read_error);
    if (read_error || std::string(ready.data(), ready.size()) != "ready\n") std::_Exit(kNoSignal);
    child->TerminateAndWait(std::chrono::seconds(30));
    std::_Exit(kDone);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), kDone);
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "last line\n");
}

}  // namespace
}  // namespace kx::platform
