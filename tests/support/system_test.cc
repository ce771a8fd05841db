#include "tests/support/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/temp_dir.h"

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

// A lock is held from construction until its last owner goes; a moved-from lock releases
// nothing.
TEST(FileLockTest, HeldUntilItsOwnerGoesAcrossAMove) {
  TempDir dir;
  const std::string path = dir.path / "lock";
  const int probe = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(probe, 0);
  // Another open file description: flock conflicts with it as with another process.
  auto heldElsewhere = [&] {
    if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
      flock(probe, LOCK_UN);
      return false;
    }
    return errno == EWOULDBLOCK;
  };
  std::optional<FileLock> first(std::in_place, path);
  ASSERT_EQ(first->error(), "");
  EXPECT_TRUE(heldElsewhere());
  std::optional<FileLock> second(std::in_place, std::move(*first));
  first.reset();
  EXPECT_TRUE(heldElsewhere());
  second.reset();
  EXPECT_FALSE(heldElsewhere());
  close(probe);

  FileLock missing(dir.path / "no" / "such" / "directory");
  EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();
}

TEST(LeaseLocalUserTest, AFailedStepNamesTheCommandAndNeverThePassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to edit the account database";
  const std::string password = RandomLetters(16);
  // useradd refuses this name, so nothing on the machine changes.
  const auto lease = LeaseLocalUser("kx:bad name", password);
  ASSERT_FALSE(lease);
  const std::string& failure = lease.error();
  EXPECT_NE(failure.find("/usr/sbin/useradd"), std::string::npos) << failure;
  EXPECT_NE(failure.find("exited with status"), std::string::npos) << failure;
  EXPECT_EQ(failure.find(password), std::string::npos);
}

}  // namespace
}  // namespace kx::testing
