#include "relay/watchdog.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "tests/support/async.h"

namespace kx::relay {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using Clock = Watchdog::Clock;

// A limit set before the watch, then optionally moved or stopped while the watcher waits. The
// watch must report the limit passed only once the last limit set has passed, however the
// timer was armed before, and report a stop as no limit passed.
TEST(WatchdogTest, ReportsTheLastLimitSetAndAStop) {
  struct Case {
    const char* name;
    Clock::duration first;
    std::optional<Clock::duration> moved;
    bool stop;
    bool passed;
  };
  const Case cases[] = {
      {"passes", 1ms, std::nullopt, false, true},    {"moved later", 1ms, 30ms, false, true},
      {"moved earlier", 1h, 1ms, false, true},       {"stopped", 1h, std::nullopt, true, false},
      {"stopped after a move", 1h, 2h, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Watchdog watchdog(io.get_executor());
    Clock::time_point last = Clock::now() + c.first;
    watchdog.Set(last);
    bool passed = !c.passed;
    kx::testing::RunToEnd(io, [&]() -> asio::awaitable<int> {
      auto watch = [&]() -> asio::awaitable<void> { passed = co_await watchdog.Watch(); };
      auto change = [&]() -> asio::awaitable<void> {
        // Let the watcher arm its timer first.
        co_await asio::post(io, asio::use_awaitable);
        if (c.moved) {
          last = Clock::now() + *c.moved;
          watchdog.Set(last);
        }
        if (c.stop) watchdog.Stop();
      };
      co_await (watch() && change());
      co_return 0;
    }());
    EXPECT_EQ(passed, c.passed);
    if (c.passed) {
      EXPECT_GE(Clock::now(), last) << "reported before the limit";
    }
  }
}

}  // namespace
}  // namespace kx::relay
