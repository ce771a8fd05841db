/*
 * Tests how a parked coroutine comes back from Event::Wait(), on an io_context that the test steps
 * by hand. Each waiter writes its outcome to an optional: empty while it is still parked, true
 * after a notification, false after a cancellation. The tests alternate between changing the event
 * and running the context, since a waiter resumes only while the context runs.
 */
#include "net/event.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <vector>

#include "tests/support/async.h"

namespace kx::net {
namespace {

using kx::testing::RunUntilIdle;

// Parks one coroutine on `event` and records what its Wait() returned.
void park(asio::io_context& io, Event& event, std::optional<bool>& woke,
          asio::cancellation_slot slot = {}) {
  // The coroutine keeps references to `event` and `woke`, so both must outlive the wait.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await event.Wait(); },
      asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      }));
}

TEST(EventTest, NotifyWakesEveryCurrentWaiter) {
  asio::io_context io;
  Event event(io.get_executor());
  std::vector<std::optional<bool>> woke(3);
  for (auto& w : woke) park(io, event, w);
  // co_spawn only queues the coroutines; without this run Notify() would find nobody waiting.
  RunUntilIdle(io);
  for (const auto& w : woke) EXPECT_FALSE(w.has_value()) << "woke without a notification";
  event.Notify();
  RunUntilIdle(io);
  for (const auto& w : woke) EXPECT_EQ(w, std::optional<bool>(true));
}

TEST(EventTest, NotificationWithNobodyWaitingIsDropped) {
  asio::io_context io;
  Event event(io.get_executor());
  event.Notify();
  std::optional<bool> woke;
  park(io, event, woke);
  RunUntilIdle(io);
  EXPECT_FALSE(woke.has_value()) << "an earlier notification woke a later waiter";
  event.Notify();
  RunUntilIdle(io);
  EXPECT_EQ(woke, std::optional<bool>(true));
}

TEST(EventTest, CancelledWaiterLeavesAloneAndReportsIt) {
  asio::io_context io;
  Event event(io.get_executor());
  asio::cancellation_signal signal;
  std::optional<bool> cancelled;
  std::optional<bool> other;
  park(io, event, cancelled, signal.slot());
  park(io, event, other);
  RunUntilIdle(io);
  // A spawned coroutine accepts only terminal cancellation by default; a weaker type would not
  // reach the wait.
  signal.emit(asio::cancellation_type::terminal);
  RunUntilIdle(io);
  EXPECT_EQ(cancelled, std::optional<bool>(false));
  EXPECT_FALSE(other.has_value()) << "cancelling one waiter woke the others";
  event.Notify();
  RunUntilIdle(io);
  EXPECT_EQ(other, std::optional<bool>(true));
}

// A waiter that is both notified and cancelled before it runs again reports the cancellation,
// whichever came first, so a cancelled coroutine never goes on to wait again.
TEST(EventTest, CancellationWinsOverANotificationInTheSameTurn) {
  for (bool notify_first : {true, false}) {
    SCOPED_TRACE(notify_first ? "notified, then cancelled" : "cancelled, then notified");
    asio::io_context io;
    Event event(io.get_executor());
    asio::cancellation_signal signal;
    std::optional<bool> woke;
    park(io, event, woke, signal.slot());
    RunUntilIdle(io);
    // No run between the two calls, so the waiter sees both at once. Notified first, its wait has
    // already ended when the signal comes, yet the cancellation state still records it, and Wait()
    // decides by that state.
    if (notify_first) event.Notify();
    signal.emit(asio::cancellation_type::terminal);
    if (!notify_first) event.Notify();
    RunUntilIdle(io);
    EXPECT_EQ(woke, std::optional<bool>(false));
  }
}

}  // namespace
}  // namespace kx::net
