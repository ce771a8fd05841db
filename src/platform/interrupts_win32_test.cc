#include <windows.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/interrupts.h"
#include "tests/support/async.h"

namespace kx::platform {
namespace {

struct ConsoleEventCase {
  DWORD event;
  bool termination;  // held until the binding is released
};

// All five console events cancel the context once; a later event is consumed as well, so it does
// not end the process. Close, log-off and shutdown cannot be produced under Wine, so the handler
// is called directly, from a thread of its own as the system does.
TEST(ConsoleHandlerTest, EveryEventCancelsOnceTerminationsWaitForRelease) {
  const ConsoleEventCase cases[] = {
      {CTRL_C_EVENT, false},     {CTRL_BREAK_EVENT, false},   {CTRL_CLOSE_EVENT, true},
      {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true},
  };
  for (const ConsoleEventCase& c : cases) {
    SCOPED_TRACE(c.event);
    asio::io_context io(1);
    net::ContextPtr context = net::Context::Make(io.get_executor());
    int cancellations = 0;
    auto hook = context->OnCancel([&] { ++cancellations; });
    // A hold far beyond the test's length: only Release() can end it.
    InterruptBinding binding(context, {.termination_hold = std::chrono::hours(1)});

    std::future<bool> first =
        std::async(std::launch::async, [&] { return HandleConsoleEvent(c.event); });
    while (!context->Cancelled()) io.run_one();
    if (c.termination) {
      // Still held while the run goes on.
      EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    } else {
      // Let go at once, with the binding still in place.
      EXPECT_TRUE(first.get());
    }
    // A second event of either kind, while bound, is consumed without another cancellation.
    EXPECT_TRUE(HandleConsoleEvent(CTRL_C_EVENT));

    binding.Release();
    if (c.termination) {
      EXPECT_TRUE(first.get());
    }
    EXPECT_TRUE(kx::testing::NothingScheduled(io));
    EXPECT_EQ(cancellations, 1);
    // Unbound, every event goes to the system's default handling again.
    EXPECT_FALSE(HandleConsoleEvent(c.event));
  }
}

TEST(ConsoleHandlerTest, TerminationHoldIsBounded) {
  asio::io_context io(1);
  net::ContextPtr context = net::Context::Make(io.get_executor());
  InterruptBinding binding(context, {.termination_hold = std::chrono::milliseconds(1)});
  // Never released in time: the handler gives up after its hold and lets the system go on.
  EXPECT_TRUE(HandleConsoleEvent(CTRL_CLOSE_EVENT));
  while (!context->Cancelled()) io.run_one();
  binding.Release();
}

TEST(ConsoleHandlerTest, OtherEventsAreNotConsumed) {
  asio::io_context io(1);
  net::ContextPtr context = net::Context::Make(io.get_executor());
  InterruptBinding binding(context);
  // 3 and 4 are not console control events; they are left to the next handler.
  for (const DWORD event : {3UL, 4UL, 7UL}) EXPECT_FALSE(HandleConsoleEvent(event));
  binding.Release();
  EXPECT_TRUE(kx::testing::NothingScheduled(io));
  EXPECT_FALSE(context->Cancelled());
}

}  // namespace
}  // namespace kx::platform
