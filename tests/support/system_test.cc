#include "tests/support/system.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kx::testing {
namespace {

TEST(RunCommandTest, ReportsStatusOutputAndTakesInput) {
  auto failed = RunCommand({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(failed.status, 3);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "out\nerr");

  auto echoed = RunCommand({"/bin/cat"}, "line one\nline two\n");
  EXPECT_TRUE(echoed.ok());
  EXPECT_EQ(echoed.output, "line one\nline two");

  // A command that ends without reading a large input fails the step; the test goes on.
  auto unread = RunCommand({"/bin/true"}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(unread.ok());

  EXPECT_EQ(RunCommand({"/nonexistent/program"}).status, -1);
}

TEST(EnsureLocalUserTest, AFailedStepNamesTheCommandAndNeverThePassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to edit the account database";
  const std::string password = RandomLetters(16);
  // useradd refuses this name, so nothing on the machine changes.
  const std::string failure = EnsureLocalUser("kx:bad name", password);
  EXPECT_NE(failure.find("/usr/sbin/useradd"), std::string::npos) << failure;
  EXPECT_NE(failure.find("exited with status"), std::string::npos) << failure;
  EXPECT_EQ(failure.find(password), std::string::npos);
}

}  // namespace
}  // namespace kx::testing
