// kx writing to a reader that has gone: the write fails and kx ends normally, instead of being
// ended by SIGPIPE (as a "Connected:" line piped into a program that ended would otherwise do).

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/programs.h"
#include "tests/support/system.h"

namespace kx {
namespace {

TEST(KxClosedOutput, AWriteToAClosedPipeDoesNotEndKx) {
  if (testing::KxIsWindowsProgram()) GTEST_SKIP() << "SIGPIPE is a POSIX signal";
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // the reader has gone before kx writes its one line
  const pid_t pid = testing::Spawn(testing::Program::KxCommand({"version"}), -1, ends[1], -1, {});
  ::close(ends[1]);
  ASSERT_GT(pid, 0);
  // -1 would mean that kx did not exit normally (SIGPIPE ended it).
  EXPECT_EQ(testing::WaitFor(pid), 0);
}

}  // namespace
}  // namespace kx
