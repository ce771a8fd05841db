#include "net/task_group.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/event.h"
#include "tests/support/async.h"

namespace kx::net {
namespace {

using kx::testing::RunUntilIdle;

// One task of a test: it parks on `release` and records how its wait ended.
struct Probe {
  bool started = false;
  std::optional<bool> woke;  // what Event::Wait returned: true notified, false cancelled
  bool ended = false;
};

asio::awaitable<void> parked(Event& release, Probe& probe) {
  probe.started = true;
  probe.woke = co_await release.Wait();
  probe.ended = true;
}

// A task slow to end: its first wait is ended by its cancellation, which it records; it then
// waits for `release` once more before it ends.
asio::awaitable<void> slowToEnd(Event& release, Probe& probe) {
  probe.started = true;
  probe.woke = co_await release.Wait();
  co_await asio::this_coro::reset_cancellation_state();
  co_await release.Wait();
  probe.ended = true;
}

asio::awaitable<void> joinThenMark(TaskGroup& group, bool& done) {
  co_await group.Join();
  done = true;
}

// Awaits `wait` in a coroutine of its own and sets `done` once it returns.
void awaitThenMark(asio::io_context& io, asio::awaitable<void> wait, bool& done) {
  asio::co_spawn(
      io,
      [](asio::awaitable<void> wait, bool& done) -> asio::awaitable<void> {
        co_await std::move(wait);
        done = true;
      }(std::move(wait), done),
      asio::detached);
}

// How the group's owner ends its tasks, and what each way must leave behind: every task ended
// by the time the owner's wait returns, cancelled ones through their cancellation.
TEST(TaskGroupTest, OwnerEndsEveryTask) {
  enum class Ending { kReleaseThenWait, kCancelAndWait, kDestroy, kSpawnAfterCancel };
  struct Case {
    std::string name;
    Ending ending;
    bool cancelled;  // the tasks saw their cancellation rather than the release
  };
  const std::vector<Case> cases = {
      {"released tasks are awaited", Ending::kReleaseThenWait, false},
      {"cancel and wait", Ending::kCancelAndWait, true},
      {"destroying the group cancels", Ending::kDestroy, true},
      {"a task spawned after cancel is cancelled", Ending::kSpawnAfterCancel, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Event release(io.get_executor());
    std::vector<Probe> probes(3);
    auto group = std::make_unique<TaskGroup>(io.get_executor());
    if (c.ending == Ending::kSpawnAfterCancel) group->Cancel();
    for (auto& probe : probes) group->Spawn(parked(release, probe));
    RunUntilIdle(io);
    // Tasks spawned into a cancelled group have ended already; the others wait.
    EXPECT_EQ(group->running(), c.ending == Ending::kSpawnAfterCancel ? 0u : probes.size());

    bool waited = false;
    switch (c.ending) {
      case Ending::kReleaseThenWait:
        awaitThenMark(io, group->Wait(), waited);
        RunUntilIdle(io);
        EXPECT_FALSE(waited) << "the wait ended while tasks ran";
        release.Notify();
        break;
      case Ending::kCancelAndWait:
      case Ending::kSpawnAfterCancel:
        awaitThenMark(io, group->CancelAndWait(), waited);
        break;
      case Ending::kDestroy:
        group.reset();
        waited = true;
        break;
    }
    io.restart();  // the first poll may have run out of work, which stops the context
    RunUntilIdle(io);
    EXPECT_TRUE(waited);
    for (const Probe& probe : probes) {
      EXPECT_TRUE(probe.started);
      EXPECT_TRUE(probe.ended);
      EXPECT_EQ(probe.woke, std::optional<bool>(!c.cancelled));
    }
    if (group) {
      EXPECT_EQ(group->running(), 0u);
    }
  }
}

// An owner cancelled while it joins its tasks passes the cancellation on to them and still
// returns only once they have ended (Wait() would give up at once).
TEST(TaskGroupTest, JoinOutlastsTheOwnersCancellation) {
  asio::io_context io;
  Event release(io.get_executor());
  Probe probe;
  TaskGroup group(io.get_executor());
  group.Spawn(slowToEnd(release, probe));
  bool joined = false;
  asio::cancellation_signal owner;
  asio::co_spawn(io, joinThenMark(group, joined),
                 asio::bind_cancellation_slot(owner.slot(), asio::detached));
  RunUntilIdle(io);
  ASSERT_TRUE(probe.started);
  owner.emit(asio::cancellation_type::terminal);
  io.restart();
  RunUntilIdle(io);
  EXPECT_EQ(probe.woke, std::optional<bool>(false)) << "the cancellation must reach the task";
  EXPECT_FALSE(joined) << "the join ended while its task ran";
  release.Notify();
  io.restart();
  RunUntilIdle(io);
  EXPECT_TRUE(probe.ended);
  EXPECT_TRUE(joined);
}

// Waiting on a group with no task returns at once.
TEST(TaskGroupTest, EmptyGroupWaitsForNothing) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  bool waited = false;
  awaitThenMark(io, group.Wait(), waited);
  RunUntilIdle(io);
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace kx::net
