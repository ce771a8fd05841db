// kx against a system resolver that never answers (an LD_PRELOAD shim): the target's lookup
// hangs for good, and kx still ends after its own dial limit with its message, since the
// lookup holds neither the io thread nor the program's exit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/programs.h"

namespace kx {
namespace {

using testing::Program;

TEST(KxSlowLookup, TheDialLimitEndsKxWhileTheLookupHangs) {
  if (testing::KxIsWindowsProgram()) GTEST_SKIP() << "the shim is for the Linux program";
  // The shim comes before the sanitizer's runtime in the library list; that is fine here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  Program kx(Program::KxCommand({"--server", "http://127.0.0.1:1", "tcp", "slow.test:80"}),
             {.extra_env = {"LD_PRELOAD=" KX_SLOW_LOOKUP_SHIM, "ASAN_OPTIONS=" + asan_options}});
  ASSERT_TRUE(kx.started());
  const Program::Finished finished = kx.Finish();
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, "local service unavailable; check the target host and port\n");
}

}  // namespace
}  // namespace kx
