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

namespace kx::net {
namespace {

using Log = std::vector<std::string>;

Context::Hook logTo(Log& log, std::string entry) {
  return [&log, entry] { log.push_back(entry); };
}

TEST(Context, CancelPostsHooksParentsFirstOnce) {
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  auto child = root->Child();
  auto grandchild = child->Child();
  auto sibling = root->Child();
  auto r1 = root->OnCancel(logTo(log, "root 1"));
  auto g1 = grandchild->OnCancel(logTo(log, "grandchild"));
  auto c1 = child->OnCancel(logTo(log, "child"));
  auto r2 = root->OnCancel(logTo(log, "root 2"));
  auto s1 = sibling->OnCancel(logTo(log, "sibling"));

  root->Cancel();
  EXPECT_TRUE(log.empty()) << "hooks must not run inside Cancel()";
  for (const auto& c : {root, child, grandchild, sibling}) EXPECT_TRUE(c->Cancelled());
  root->Cancel();
  child->Cancel();
  io.run();
  EXPECT_EQ(log, (Log{"root 1", "root 2", "child", "grandchild", "sibling"}));
  EXPECT_FALSE(r1.Withdraw()) << "a started hook cannot be withdrawn";
}

TEST(Context, CancellingAChildLeavesItsParent) {
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  auto child = root->Child();
  auto r = root->OnCancel(logTo(log, "root"));
  auto c = child->OnCancel(logTo(log, "child"));
  child->Cancel();
  io.run();
  EXPECT_FALSE(root->Cancelled());
  EXPECT_EQ(log, Log{"child"});
}

TEST(Context, LateHooksAndChildrenOfACancelledContextStartAtOnce) {
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  root->Cancel();
  io.run();
  io.restart();
  auto late = root->OnCancel(logTo(log, "late hook"));
  auto child = root->Child();
  EXPECT_TRUE(child->Cancelled());
  auto on_child = child->OnCancel(logTo(log, "late child hook"));
  io.run();
  EXPECT_EQ(log, (Log{"late hook", "late child hook"}));
}

TEST(Context, WithdrawnHooksNeverRun) {
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  auto withdrawn = root->OnCancel(logTo(log, "withdrawn"));
  EXPECT_TRUE(withdrawn.Withdraw());
  EXPECT_FALSE(withdrawn.Withdraw());
  { auto dropped = root->OnCancel(logTo(log, "dropped")); }
  auto moved_from = root->OnCancel(logTo(log, "moved"));
  Context::HookRegistration moved = std::move(moved_from);
  EXPECT_FALSE(moved_from.Withdraw());
  auto replaced = root->OnCancel(logTo(log, "replaced"));
  replaced = root->OnCancel(logTo(log, "replacement"));
  auto kept = root->OnCancel(logTo(log, "kept"));
  root->Cancel();
  io.run();
  EXPECT_EQ(log, (Log{"moved", "replacement", "kept"}));
}

TEST(Context, ChildrenAndParentsKeepEachOtherNotAlive) {
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  std::weak_ptr<Context> gone;
  {
    auto child = root->Child();
    auto hook = child->OnCancel(logTo(log, "gone child"));
    gone = child;
  }
  EXPECT_TRUE(gone.expired()) << "a parent must not keep its children alive";
  auto survivor = Context::Make(io.get_executor());
  std::shared_ptr<Context> orphan;
  {
    auto parent = Context::Make(io.get_executor());
    orphan = parent->Child();
  }
  auto hook = orphan->OnCancel(logTo(log, "orphan"));
  root->Cancel();
  io.run();
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(orphan->Cancelled());
}

TEST(Context, AHookThatCancelsRunsNoOtherHookInside) {
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  auto other = Context::Make(io.get_executor());
  auto on_other = other->OnCancel(logTo(log, "other"));
  auto first = root->OnCancel([&] {
    log.push_back("first");
    other->Cancel();
    log.push_back("first done");
  });
  auto second = root->OnCancel(logTo(log, "second"));
  root->Cancel();
  io.run();
  EXPECT_EQ(log, (Log{"first", "first done", "second", "other"}));
}

TEST(Context, WaitEndsOnCancelOrAsALoser) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Log log;
  auto root = Context::Make(io.get_executor());
  auto child = root->Child();
  auto waiter = [&](std::shared_ptr<Context> ctx, std::string name) -> asio::awaitable<void> {
    co_await ctx->Wait();
    log.push_back(name + " " + (ctx->Cancelled() ? "cancelled" : "not cancelled"));
  };
  asio::co_spawn(io, waiter(root, "root"), asio::detached);
  asio::co_spawn(io, waiter(child, "child"), asio::detached);
  // Wait() loses a race against a timer that expires and must then end without a Cancel().
  auto other = Context::Make(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::seconds(0));
        auto winner = co_await (timer.async_wait(asio::use_awaitable) || other->Wait());
        log.push_back("race won by " + std::to_string(winner.index()));
        root->Cancel();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(log, (Log{"race won by 0", "root cancelled", "child cancelled"}));
  EXPECT_FALSE(other->Cancelled());

  // Waiting on a cancelled context returns at once.
  io.restart();
  asio::co_spawn(io, waiter(root, "again"), asio::detached);
  io.run();
  EXPECT_EQ(log.back(), "again cancelled");
}

}  // namespace
}  // namespace kx::net
