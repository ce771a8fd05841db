#include "platform/interrupts.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <csignal>

#include "tests/support/async.h"

namespace kx::platform {
namespace {

// The handler currently installed for `signal_number`.
void (*installedHandler(int signal_number))(int) {
  struct sigaction action {};
  EXPECT_EQ(::sigaction(signal_number, nullptr, &action), 0);
  return action.sa_handler;
}

TEST(InterruptBindingTest, FirstSignalCancelsLaterOnesAreHarmlessReleaseRestoresDefault) {
  for (const int first : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(first);
    asio::io_context io(1);
    net::ContextPtr context = net::Context::Make(io.get_executor());
    InterruptBinding binding(context);
    EXPECT_NE(installedHandler(SIGINT), SIG_DFL);
    EXPECT_NE(installedHandler(SIGTERM), SIG_DFL);

    // With the default reaction in place, either signal would end this test binary.
    ASSERT_EQ(std::raise(first), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    while (!context->Cancelled()) io.run_one();

    binding.Release();
    EXPECT_EQ(installedHandler(SIGINT), SIG_DFL);
    EXPECT_EQ(installedHandler(SIGTERM), SIG_DFL);
    // Nothing of the binding is left pending; a second release is harmless.
    EXPECT_TRUE(kx::testing::NothingScheduled(io));
    binding.Release();
  }
}

}  // namespace
}  // namespace kx::platform
