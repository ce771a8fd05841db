/*
 * Exercises cancellation contexts on an io context that the tests drive by hand. Hooks and
 * coroutines append names to a shared log, and its order after RunHooks() shows what ran and when.
 * Between Cancel() and RunHooks() posted hooks are still pending, which lets a test tell posting
 * from running. Registrations are kept in named variables because destroying one withdraws its
 * hook.
 */
#include "net/context.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "tests/support/context_fixture.h"

namespace kx::net {
namespace {

using kx::testing::ContextTest;
using Log = ContextTest::Log;

// The order follows the tree, not the time of registration across contexts: a context posts its
// own hooks by ascending id, then cancels its children in creation order, depth first. So
// "grandchild" is registered before "child" but logged after it, and still ahead of "sibling".
TEST_F(ContextTest, CancelPostsHooksParentsFirstOnce) {
  auto root = Context::Make(io_.get_executor());
  auto child = root->Child();
  auto grandchild = child->Child();
  auto sibling = root->Child();
  auto r1 = root->OnCancel(LogTo("root 1"));
  auto g1 = grandchild->OnCancel(LogTo("grandchild"));
  auto c1 = child->OnCancel(LogTo("child"));
  auto r2 = root->OnCancel(LogTo("root 2"));
  auto s1 = sibling->OnCancel(LogTo("sibling"));

  root->Cancel();
  EXPECT_TRUE(log_.empty()) << "hooks must not run inside Cancel()";
  for (const auto& c : {root, child, grandchild, sibling}) EXPECT_TRUE(c->Cancelled());
  root->Cancel();
  child->Cancel();
  RunHooks();
  EXPECT_EQ(log_, (Log{"root 1", "root 2", "child", "grandchild", "sibling"}));
  // Cancel() has moved the hooks out of the map, so the id is no longer found there.
  EXPECT_FALSE(r1.Withdraw()) << "a started hook cannot be withdrawn";
}

// Cancellation travels only downwards; the root's hook stays registered and is withdrawn when the
// test ends.
TEST_F(ContextTest, CancellingAChildLeavesItsParent) {
  auto root = Context::Make(io_.get_executor());
  auto child = root->Child();
  auto r = root->OnCancel(LogTo("root"));
  auto c = child->OnCancel(LogTo("child"));
  child->Cancel();
  RunHooks();
  EXPECT_FALSE(root->Cancelled());
  EXPECT_EQ(log_, Log{"child"});
}

TEST_F(ContextTest, LateHooksAndChildrenOfACancelledContextStartAtOnce) {
  auto root = Context::Make(io_.get_executor());
  root->Cancel();
  RunHooks();
  // On a cancelled context the hook is posted straight away and the registration returned is
  // empty, so holding or dropping it makes no difference.
  auto late = root->OnCancel(LogTo("late hook"));
  auto child = root->Child();
  EXPECT_TRUE(child->Cancelled());
  auto on_child = child->OnCancel(LogTo("late child hook"));
  RunHooks();
  EXPECT_EQ(log_, (Log{"late hook", "late child hook"}));
}

TEST_F(ContextTest, WithdrawnHooksNeverRun) {
  auto root = Context::Make(io_.get_executor());
  auto withdrawn = root->OnCancel(LogTo("withdrawn"));
  EXPECT_TRUE(withdrawn.Withdraw());
  EXPECT_FALSE(withdrawn.Withdraw());
  { auto dropped = root->OnCancel(LogTo("dropped")); }
  auto moved_from = root->OnCancel(LogTo("moved"));
  Context::HookRegistration moved = std::move(moved_from);
  // Moving leaves id 0 behind, so the old object can't withdraw the hook that the new one owns.
  EXPECT_FALSE(moved_from.Withdraw());
  auto replaced = root->OnCancel(LogTo("replaced"));
  // The right side registers first, then the assignment withdraws the hook held before. The
  // replacement has an id of its own, higher than that of "moved" and lower than that of "kept",
  // hence its place in the log.
  replaced = root->OnCancel(LogTo("replacement"));
  auto kept = root->OnCancel(LogTo("kept"));
  root->Cancel();
  RunHooks();
  EXPECT_EQ(log_, (Log{"moved", "replacement", "kept"}));
}

TEST_F(ContextTest, ChildrenAndParentsKeepEachOtherNotAlive) {
  auto root = Context::Make(io_.get_executor());
  std::weak_ptr<Context> gone;
  {
    auto child = root->Child();
    auto hook = child->OnCancel(LogTo("gone child"));
    gone = child;
  }
  EXPECT_TRUE(gone.expired()) << "a parent must not keep its children alive";
  auto survivor = Context::Make(io_.get_executor());
  std::shared_ptr<Context> orphan;
  {
    auto parent = Context::Make(io_.get_executor());
    // The parent is destroyed at the end of this block without being cancelled, and that must not
    // cancel the child.
    orphan = parent->Child();
  }
  auto hook = orphan->OnCancel(LogTo("orphan"));
  root->Cancel();
  RunHooks();
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(orphan->Cancelled());
}

// "second" was already posted when the first hook cancels the other context, so "other" queues
// behind it. Were hooks called directly, "other" would appear between "first" and "first done".
TEST_F(ContextTest, AHookThatCancelsRunsNoOtherHookInside) {
  auto root = Context::Make(io_.get_executor());
  auto other = Context::Make(io_.get_executor());
  auto on_other = other->OnCancel(LogTo("other"));
  auto first = root->OnCancel([&] {
    log_.push_back("first");
    other->Cancel();
    log_.push_back("first done");
  });
  auto second = root->OnCancel(LogTo("second"));
  root->Cancel();
  RunHooks();
  EXPECT_EQ(log_, (Log{"first", "first done", "second", "other"}));
}

TEST_F(ContextTest, WaitEndsOnCancelOrAsALoser) {
  using namespace asio::experimental::awaitable_operators;
  auto root = Context::Make(io_.get_executor());
  auto child = root->Child();
  // The context and name are coroutine parameters, owned by the coroutine's frame. The log is
  // reached through the closure, which must therefore outlive the spawned coroutines.
  auto waiter = [&](std::shared_ptr<Context> ctx, std::string name) -> asio::awaitable<void> {
    co_await ctx->Wait();
    log_.push_back(name + " " + (ctx->Cancelled() ? "cancelled" : "not cancelled"));
  };
  asio::co_spawn(io_, waiter(root, "root"), asio::detached);
  asio::co_spawn(io_, waiter(child, "child"), asio::detached);
  // Wait() loses a race against a timer that expires and must then end without a Cancel().
  auto other = Context::Make(io_.get_executor());
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io_, std::chrono::seconds(0));
        // The operator cancels the loser and resumes only when both sides have ended, so a Wait()
        // that ignored its own cancellation would keep the race from finishing. Index 0 is the
        // timer.
        auto winner = co_await (timer.async_wait(asio::use_awaitable) || other->Wait());
        log_.push_back("race won by " + std::to_string(winner.index()));
        // Cancelled only after the race is logged; the waiter on the child wakes through the
        // root's cancellation.
        root->Cancel();
      },
      asio::detached);
  RunHooks();
  EXPECT_EQ(log_, (Log{"race won by 0", "root cancelled", "child cancelled"}));
  EXPECT_FALSE(other->Cancelled());

  // Waiting on a cancelled context returns at once.
  io_.restart();
  asio::co_spawn(io_, waiter(root, "again"), asio::detached);
  RunHooks();
  // Only the last entry is compared, because the log still holds those of the first run.
  EXPECT_EQ(log_.back(), "again cancelled");
}

}  // namespace
}  // namespace kx::net
