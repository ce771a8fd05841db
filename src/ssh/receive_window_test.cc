#include "ssh/receive_window.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kx::ssh {
namespace {

using Clock = ReceiveWindow::Clock;
using std::chrono::milliseconds;

// Small numbers keep the tables readable: windows start at 8 bytes and grow to 32 at most, the
// connection's budget for growth is 40 bytes, a half window taken in 10 ms or more but
// less than 100 ms comes from a reader that keeps up with a long path, and on a short path a
// reader that has taken 16 bytes has proven that it keeps up. A window that grows does not
// jump to another's size (the connection remembers it no longer than the same instant).
WindowLimits smallLimits() {
  return {.initial = 8,
          .max = 32,
          .budget = 40,
          .quick = milliseconds(100),
          .long_path = milliseconds(10),
          .short_path_after = 16,
          .growth_factor = 2,
          .peak_memory = milliseconds(0)};
}

// As over a far path: windows grow fourfold up to 128 bytes, from a budget of 160, and a half
// window taken within 16 round trips counts as quick.
WindowLimits farLimits() {
  WindowLimits limits = smallLimits();
  limits.growth_factor = 4;
  limits.max = 128;
  limits.budget = 160;
  limits.recovery_round_trips = 16;
  return limits;
}

// One step on one of two windows of the same connection, `later_ms` after the step before:
// either the window is released, or `receive` bytes arrive and the reader takes `consume`,
// leaving `held` unread. Then the expectations: the adjust granted (0 for none), both windows'
// sizes, what the peer may still send on the first, and the connection's budget left.
struct Step {
  int window;  // 0 or 1
  bool release;
  std::size_t receive, consume, held;
  int later_ms;
  std::uint32_t grant;
  std::uint32_t size0, size1, left0;
  std::uint64_t budget_left;
};

TEST(ReceiveWindowTest, GrowsOnlyForAReaderThatKeepsUpAndSharesOneBudget) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::optional<milliseconds> round_trip;  // the connection's, when it has measured one
  } cases[] = {
      {"a reader that keeps up with a fast sender doubles its window per half window, up to max",
       {
           {0, false, 4, 4, 0, 20, 12, 16, 8, 16, 32},  // 8 -> 16: grants the 4 read and 8 more
           {0, false, 8, 8, 0, 20, 24, 32, 8, 32, 16},
           {0, false, 16, 16, 0, 20, 16, 32, 8, 32, 16},  // at max: an ordinary adjust
       },
       std::nullopt},
      {"no adjust until half the window is read, however long it takes",
       {
           {0, false, 8, 3, 5, 20, 0, 8, 8, 0, 40},
           {0, false, 0, 0, 5, 1000, 0, 8, 8, 0, 40},
       },
       std::nullopt},
      {"a reader that stops reading never grows: the peer runs out of window",
       {
           {0, false, 8, 0, 8, 20, 0, 8, 8, 0, 40},
           {0, false, 0, 0, 8, 5000, 0, 8, 8, 0, 40},
       },
       std::nullopt},
      {"a reader that never empties what arrived does not grow",
       {
           {0, false, 8, 4, 4, 20, 4, 8, 8, 4, 40},
       },
       std::nullopt},
      {"half a window taken slowly does not grow it, nor one taken as fast as a short path "
       "brings it; in between, it does",
       {
           {0, false, 4, 4, 0, 100, 4, 8, 8, 8, 40},
           {0, false, 4, 4, 0, 9, 4, 8, 8, 8, 40},
           {0, false, 4, 4, 0, 10, 12, 16, 8, 16, 32},
       },
       std::nullopt},
      {"a measured short round trip keeps the window however the half window came",
       {
           {0, false, 4, 4, 0, 20, 4, 8, 8, 8, 40},
       },
       milliseconds(1)},
      {"on a short path a reader that takes everything grows only once it has taken "
       "short_path_after bytes (a socket's kernel buffers take the first ones at once), and then "
       "only while it keeps up",
       {
           {0, false, 4, 4, 0, 1, 4, 8, 8, 8, 40},
           {0, false, 4, 4, 0, 1, 4, 8, 8, 8, 40},
           {0, false, 4, 4, 0, 1, 4, 8, 8, 8, 40},        // 12 taken: a kernel buffer filling
           {0, false, 4, 4, 0, 1, 12, 16, 8, 16, 32},     // 16 taken: 8 -> 16
           {0, false, 8, 8, 0, 1, 24, 32, 8, 32, 16},     // 16 -> 32
           {0, false, 32, 16, 16, 1, 16, 32, 8, 16, 16},  // behind: grants what was read
       },
       milliseconds(1)},
      {"a measured long round trip grows it, however fast the half window came",
       {
           {0, false, 4, 4, 0, 1, 12, 16, 8, 16, 32},
       },
       milliseconds(50)},
      {"a reader that falls behind for long halves its window, gives the growth back, grants "
       "only what fits, and grows again once it keeps up",
       {
           {0, false, 4, 4, 0, 20, 12, 16, 8, 16, 32},
           {0, false, 8, 8, 0, 20, 24, 32, 8, 32, 16},
           {0, false, 32, 8, 24, 20, 0, 32, 8, 0, 16},    // a quarter read, the rest waits
           {0, false, 0, 8, 16, 20, 16, 32, 8, 16, 16},   // lagging, but quickly: keeps 32
           {0, false, 16, 16, 16, 100, 0, 16, 8, 0, 32},  // lagging slowly: 32 -> 16, and
                                                          // 16 held fill it: no grant
           {0, false, 0, 8, 8, 100, 0, 8, 8, 0, 40},      // 16 -> 8, never below the start
           {0, false, 0, 8, 0, 20, 16, 16, 8, 16, 32},    // caught up: 8 -> 16
       },
       std::nullopt},
      {"one connection's windows share the budget; growth released goes to another window",
       {
           {0, false, 4, 4, 0, 20, 12, 16, 8, 16, 32},
           {0, false, 8, 8, 0, 20, 24, 32, 8, 32, 16},
           {1, false, 4, 4, 0, 20, 12, 32, 16, 32, 8},
           {1, false, 8, 8, 0, 20, 16, 32, 24, 32, 0},  // wants 16 more, gets the 8 left
           {0, true, 0, 0, 0, 20, 0, 8, 24, 32, 24},    // closing: 24 back; granted stays granted
           {1, false, 12, 12, 0, 20, 20, 8, 32, 32, 16},
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowLimits limits = smallLimits();
    WindowBudget budget(limits.budget);
    Clock::time_point now{};
    std::vector<std::unique_ptr<ReceiveWindow>> windows;
    windows.push_back(std::make_unique<ReceiveWindow>(limits, budget, now));
    windows.push_back(std::make_unique<ReceiveWindow>(limits, budget, now));
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      now += milliseconds(step.later_ms);
      ReceiveWindow& w = *windows[step.window];
      if (step.release) {
        w.Release();
        w.Release();  // a second release gives nothing back twice
      } else {
        ASSERT_TRUE(w.Receive(step.receive));
        std::optional<Clock::duration> round_trip;
        if (c.round_trip) round_trip = *c.round_trip;
        EXPECT_EQ(w.Consume(step.consume, step.held, now, round_trip), step.grant);
      }
      EXPECT_EQ(windows[0]->size(), step.size0);
      EXPECT_EQ(windows[1]->size(), step.size1);
      EXPECT_EQ(windows[0]->left(), step.left0);
      EXPECT_EQ(budget.left(), step.budget_left);
    }
    windows.clear();
    EXPECT_EQ(budget.left(), limits.budget);  // every window gives its growth back at its end
  }
}

// Over a measured long round trip a window grows fourfold per half window, also when the half
// window took past `quick` but within `recovery_round_trips` round trips (a path that lost
// packets delivers it in bursts), never when it took longer still, nor without a measured
// round trip; and a reader that waited for the data (it caught up) keeps its window however
// long the path stalls.
TEST(ReceiveWindowTest, GrowsFourfoldOverALongPathThroughLossRecoveries) {
  WindowLimits limits = farLimits();
  const std::optional<Clock::duration> far = milliseconds(20);  // quick for growth: < 320 ms
  // Each window keeps a clock of its own here, so each is on a connection of its own.
  WindowBudget budget(limits.budget);
  WindowBudget other(limits.budget);
  const Clock::time_point start{};
  ReceiveWindow w(limits, budget, start);
  ReceiveWindow unmeasured(limits, other, start);
  // `bytes` arrive and the reader takes them all, `later_ms` after the window's step before.
  std::map<const ReceiveWindow*, Clock::time_point> now{{&w, start}, {&unmeasured, start}};
  auto takeAll = [&](ReceiveWindow& window, std::size_t bytes, int later_ms,
                     std::optional<Clock::duration> round_trip) {
    EXPECT_TRUE(window.Receive(bytes));
    return window.Consume(bytes, 0, now[&window] += milliseconds(later_ms), round_trip);
  };
  const struct {
    ReceiveWindow* window;
    std::size_t bytes;
    int later_ms;
    std::optional<Clock::duration> round_trip;
    std::uint32_t grant, size;
    std::uint64_t budget_left;
  } steps[] = {
      {&w, 4, 30, far, 28, 32, 136},     // 8 -> 32: grants the 4 read and 24 more
      {&w, 16, 400, far, 16, 32, 136},   // 20 round trips: too slow to grow
      {&w, 16, 300, far, 112, 128, 40},  // 15 round trips: 32 -> 128, at max
      {&w, 64, 5000, far, 64, 128, 40},  // a 5 s stall the reader waited through: kept
      {&unmeasured, 4, 30, std::nullopt, 28, 32, 136},
      {&unmeasured, 16, 300, std::nullopt, 16, 32, 136},  // past quick, no round trip: kept
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(takeAll(*step.window, step.bytes, step.later_ms, step.round_trip), step.grant);
    EXPECT_EQ(step.window->size(), step.size);
    EXPECT_EQ((step.window == &w ? budget : other).left(), step.budget_left);
  }
}

// A window that grows jumps at once to the largest window another channel of the connection
// held within `peak_memory`, still from the budget; but only a reader that took its first half
// window quickly and waited for more grows at all, so a reader that never reads, or reads
// slowly, holds `initial` as before; and once the memory is old, growth is fourfold again.
TEST(ReceiveWindowTest, AGrowingWindowJumpsToTheLargestItsConnectionHeldLately) {
  WindowLimits limits = farLimits();
  limits.peak_memory = milliseconds(1000);
  const std::optional<Clock::duration> far = milliseconds(20);  // quick for growth: < 320 ms
  WindowBudget budget(limits.budget);
  Clock::time_point now{};
  // `bytes` arrive and the reader takes `consume` of them, `later_ms` after the step before.
  auto take = [&](ReceiveWindow& w, std::size_t bytes, std::size_t consume, int later_ms) {
    EXPECT_TRUE(w.Receive(bytes));
    return w.Consume(consume, bytes - consume, now += milliseconds(later_ms), far);
  };
  auto first = std::make_unique<ReceiveWindow>(limits, budget, now);
  EXPECT_EQ(take(*first, 4, 4, 30), 28u);     // 8 -> 32
  EXPECT_EQ(take(*first, 16, 16, 30), 112u);  // 32 -> 128
  EXPECT_EQ(first->size(), 128u);
  EXPECT_EQ(take(*first, 64, 64, 30), 64u);  // at max: ordinary adjusts keep the memory fresh
  first.reset();
  EXPECT_EQ(budget.left(), limits.budget);

  // A reader that never reads takes nothing and grows nothing.
  ReceiveWindow stalled(limits, budget, now);
  EXPECT_EQ(take(stalled, 8, 0, 30), 0u);
  EXPECT_EQ(take(stalled, 0, 0, 300), 0u);
  EXPECT_EQ(stalled.size(), 8u);
  // A reader whose first half window took longer than 16 round trips does not grow.
  ReceiveWindow slow(limits, budget, now);
  EXPECT_EQ(take(slow, 4, 4, 400), 4u);
  EXPECT_EQ(slow.size(), 8u);
  EXPECT_EQ(budget.left(), limits.budget);
  // A reader that keeps up jumps at its first adjust straight to 128, not fourfold to 32.
  auto quick = std::make_unique<ReceiveWindow>(limits, budget, now);
  EXPECT_EQ(take(*quick, 4, 4, 30), 124u);
  EXPECT_EQ(quick->size(), 128u);
  EXPECT_EQ(budget.left(), 40u);
  // The budget bounds a jump as it bounds any growth: the next gets what is left.
  ReceiveWindow next(limits, budget, now);
  EXPECT_EQ(take(next, 4, 4, 30), 44u);
  EXPECT_EQ(next.size(), 48u);
  EXPECT_EQ(budget.left(), 0u);
  next.Release();
  quick.reset();
  // Once no window has held 128 for longer than the memory, growth is fourfold again.
  now += milliseconds(1001);
  ReceiveWindow later(limits, budget, now);
  EXPECT_EQ(take(later, 4, 4, 30), 28u);
  EXPECT_EQ(later.size(), 32u);
}

// A window that grew, filled and then halved for a slow reader keeps its growth taken from the
// budget while the memory that held its data is still held, so that no other window of the
// connection grows on it meanwhile: the budget bounds what all of them pin together. The growth
// goes back as the memory is freed.
TEST(ReceiveWindowTest, GrowthStaysTakenWhileTheMemoryItLetInIsHeld) {
  const WindowLimits limits = smallLimits();
  WindowBudget budget(limits.budget);
  Clock::time_point now{};
  // `bytes` arrive and the reader takes them at once, 20 ms after the step before, its buffer
  // then `holding` bytes large; returns the grant.
  auto takeAll = [&](ReceiveWindow& w, std::size_t bytes, std::size_t holding) {
    EXPECT_TRUE(w.Receive(bytes));
    return w.Consume(bytes, 0, now += milliseconds(20), std::nullopt, holding);
  };
  ReceiveWindow first(limits, budget, now);
  // A fast reader: 8 -> 16 -> 32, its buffer growing with it.
  EXPECT_EQ(takeAll(first, 4, 16), 12u);
  EXPECT_EQ(takeAll(first, 8, 32), 24u);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(budget.left(), 16u);
  // It stops: 32 bytes wait in a buffer of 32. Then it reads half of them, slowly: the window
  // halves, but the buffer still holds its 32 bytes of memory.
  ASSERT_TRUE(first.Receive(32));
  EXPECT_EQ(first.Consume(0, 32, now += milliseconds(20), std::nullopt, 32), 0u);
  EXPECT_EQ(first.Consume(16, 16, now += milliseconds(300), std::nullopt, 32), 0u);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(budget.left(), 16u);
  // A second reader keeps up: it grows by what the budget has left, no more.
  ReceiveWindow second(limits, budget, now);
  EXPECT_EQ(takeAll(second, 4, 16), 12u);
  EXPECT_EQ(takeAll(second, 8, 16), 16u);
  EXPECT_EQ(second.size(), 24u);
  EXPECT_EQ(budget.left(), 0u);
  // The first one's buffer shrinks to its window: the growth beyond that comes back; when it
  // closes with nothing held, the rest does.
  first.Settle(16, 16);
  EXPECT_EQ(budget.left(), 16u);
  first.Release(0, 0);
  EXPECT_EQ(budget.left(), 24u);
  second.Release(8, 16);  // closing with 8 bytes still to read in 16 of memory
  EXPECT_EQ(budget.left(), 32u);
  second.Settle(0, 0);
  EXPECT_EQ(budget.left(), limits.budget);
}

// The peer may send exactly what was granted: a byte more is refused and changes nothing; a
// released window grants nothing more, however much is read.
TEST(ReceiveWindowTest, RefusesDataBeyondTheGrantAndGrantsNothingOnceReleased) {
  const WindowLimits limits = smallLimits();
  WindowBudget budget(limits.budget);
  ReceiveWindow w(limits, budget, Clock::time_point{});
  EXPECT_FALSE(w.Receive(9));
  EXPECT_EQ(w.left(), 8u);
  EXPECT_TRUE(w.Receive(8));
  EXPECT_FALSE(w.Receive(1));
  w.Release();
  EXPECT_EQ(w.Consume(8, 0, Clock::time_point{}), 0u);
  EXPECT_EQ(w.left(), 0u);
}

}  // namespace
}  // namespace kx::ssh
