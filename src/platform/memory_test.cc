#include "platform/memory.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>

namespace kx::platform {
namespace {

// The delayed hand-back must not hold up a program that is shutting down: cancelling the
// context ends the wait at once, so the io_context runs out of work. Were the wait left
// pending, run() would not return for an hour and the test would time out.
TEST(MemoryTest, CancellingTheContextEndsTheDelayedReturnAtOnce) {
  asio::io_context io;
  auto context = net::Context::Make(io.get_executor());
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ReturnFreeMemoryAfter(context, std::chrono::hours(1));
        ended = true;
      },
      asio::detached);
  asio::post(io, [&] { context->Cancel(); });
  io.run();
  EXPECT_TRUE(ended);
}

TEST(MemoryTest, ReturnsFreeMemoryOnceTheDelayHasPassed) {
  asio::io_context io;
  auto context = net::Context::Make(io.get_executor());
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ReturnFreeMemoryAfter(context, std::chrono::milliseconds(1));
        ended = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(context->Cancelled());
}

}  // namespace
}  // namespace kx::platform
