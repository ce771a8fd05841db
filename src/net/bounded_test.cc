#include "net/bounded.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/event.h"
#include "tests/support/async.h"
#include "tests/support/context_fixture.h"

namespace kx::net {
namespace {

using namespace std::chrono_literals;
using BoundedOperationTest = kx::testing::ContextTest;
using Log = BoundedOperationTest::Log;

std::string Name(StopReason why) {
  switch (why) {
    case StopReason::kNone:
      return "none";
    case StopReason::kTimedOut:
      return "timed out";
    case StopReason::kCancelled:
      return "cancelled";
  }
  return "?";
}

// An operation as the production ones are written: it waits on `wake`, which its stop target
// notifies, and checks its bounds after every wait. It logs each call of the stop target and
// what Check() said when the operation left.
asio::awaitable<void> operation(ContextPtr context, std::optional<std::chrono::nanoseconds> limit,
                                Log& log, std::string name) {
  auto executor = co_await asio::this_coro::executor;
  Event wake(executor);
  // Fetched on a line of its own. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md
  // (a co_await among a constructor's arguments).
  auto own = co_await asio::this_coro::cancellation_state;
  BoundedOperation bounds(executor, context, limit, own, [&](StopReason why) {
    log.push_back(name + " stop: " + Name(why));
    wake.Notify();
  });
  StopReason why;
  while ((why = bounds.Check()) == StopReason::kNone) co_await wake.Wait();
  log.push_back(name + " left: " + Name(why));
}

// Each way an operation is bounded, and what its stop target and its Check() see: the first
// reason stops it, a deadline never follows a cancellation, and each reason stops it once.
TEST(BoundedOperation, EachBoundStopsTheOperationOnce) {
  struct Case {
    std::string name;
    std::optional<std::chrono::nanoseconds> limit;
    bool cancel_context_first;  // before the operation starts
    bool cancel_context_later;  // once it waits
    bool race_it;               // it loses an `||` against a timer of no time
    Log expected;
  };
  const std::vector<Case> cases = {
      {"deadline", 1ms, false, false, false, {"op stop: timed out", "op left: timed out"}},
      {"context cancelled while it waits",
       std::chrono::hours(1),
       false,
       true,
       false,
       {"op stop: cancelled", "op left: cancelled"}},
      {"no deadline, context cancelled",
       std::nullopt,
       false,
       true,
       false,
       {"op stop: cancelled", "op left: cancelled"}},
      // Check() sees the cancelled context before the hook runs; the hook then stops nothing.
      {"context cancelled before it starts",
       std::chrono::hours(1),
       true,
       false,
       false,
       {"op stop: cancelled", "op left: cancelled"}},
      {"its own coroutine cancelled",
       std::chrono::hours(1),
       false,
       false,
       true,
       {"op stop: cancelled", "op left: cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Log log;
    auto context = Context::Make(io.get_executor());
    if (c.cancel_context_first) context->Cancel();
    // An operation that failed to stop would not end.
    kx::testing::RunToEnd(
        io,
        [&]() -> asio::awaitable<void> {
          // Runs once the operation waits.
          if (c.cancel_context_later) asio::post(io, [&] { context->Cancel(); });
          if (c.race_it) {
            using asio::experimental::awaitable_operators::operator||;
            asio::steady_timer now(io, 0s);
            co_await (now.async_wait(asio::use_awaitable) ||
                      operation(context, c.limit, log, "op"));
          } else {
            co_await operation(context, c.limit, log, "op");
          }
        }(),
        30s);
    EXPECT_EQ(log, c.expected);
  }
}

// A cancellation after the deadline still counts: an operation that goes on waiting after its
// deadline (an HTTPS transfer collecting what it has) must still leave when cancelled.
TEST_F(BoundedOperationTest, CancellationAfterTheDeadlineStillStops) {
  auto context = Context::Make(io_.get_executor());
  std::optional<BoundedOperation> bounds;
  bounds.emplace(io_.get_executor(), context, 0ns, asio::cancellation_state(),
                 [&](StopReason why) { log_.push_back(Name(why)); });
  RunHooks();
  EXPECT_EQ(bounds->Check(), StopReason::kTimedOut);
  context->Cancel();
  EXPECT_EQ(bounds->Check(), StopReason::kCancelled);
  RunHooks();
  EXPECT_EQ(log_, (Log{"timed out", "cancelled"}));
}

// The stop targets run from the context's hooks: after Cancel() has returned, in the order the
// operations registered, and before work posted after the cancellation.
TEST_F(BoundedOperationTest, HooksRunAfterCancelInRegistrationOrder) {
  auto context = Context::Make(io_.get_executor());
  asio::co_spawn(io_, operation(context, std::nullopt, log_, "first"), asio::detached);
  asio::co_spawn(io_, operation(context, std::nullopt, log_, "second"), asio::detached);
  asio::post(io_, [&] {
    context->Cancel();
    log_.push_back("cancel returned");
    asio::post(io_, [&] { log_.push_back("posted after cancel"); });
  });
  RunHooks();
  EXPECT_EQ(log_, (Log{"cancel returned", "first stop: cancelled", "second stop: cancelled",
                       "posted after cancel", "first left: cancelled", "second left: cancelled"}));
}

// Finished bounds stop nothing, and what the stop target held is released at once rather than
// when the deadline or the context ends.
TEST_F(BoundedOperationTest, FinishReleasesTheTargetAndDisarmsBoth) {
  auto context = Context::Make(io_.get_executor());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  int calls = 0;
  {
    BoundedOperation bounds(io_.get_executor(), context, 0ns, asio::cancellation_state(),
                            [held = std::move(held), &calls](StopReason) { ++calls; });
    bounds.Finish();
    EXPECT_TRUE(watch.expired()) << "the stop target must be released by Finish()";
    context->Cancel();
    EXPECT_EQ(bounds.Check(), StopReason::kNone) << "finished bounds report nothing";
    RunHooks();
  }
  EXPECT_EQ(calls, 0);
}

// Pause: the whole delay, or less on either cancellation.
TEST(Pause, EndsAtTheDelayOrOnCancellation) {
  enum class End { kDelay, kContext, kOwn };
  for (End end : {End::kDelay, End::kContext, End::kOwn}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context io;
    auto context = Context::Make(io.get_executor());
    const auto delay = end == End::kDelay ? std::chrono::nanoseconds(1ms) : std::chrono::hours(1);
    // An hour's pause that failed to end would not end.
    const bool whole = kx::testing::RunToEnd(
        io,
        [&]() -> asio::awaitable<bool> {
          // Runs once the pause waits.
          if (end == End::kContext) asio::post(io, [&] { context->Cancel(); });
          if (end == End::kOwn) {
            using asio::experimental::awaitable_operators::operator||;
            asio::steady_timer now(io, 0s);
            auto first = co_await (now.async_wait(asio::use_awaitable) || Pause(context, delay));
            EXPECT_EQ(first.index(), 0u);
            co_return false;
          }
          co_return co_await Pause(context, delay);
        }(),
        30s);
    EXPECT_EQ(whole, end == End::kDelay);
  }
}

}  // namespace
}  // namespace kx::net
