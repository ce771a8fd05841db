#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace
}  // namespace kx::platform
