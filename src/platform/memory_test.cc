#include "platform/memory.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>

#include "tests/support/async.h"

namespace kx::platform {
namespace {

// The delayed hand-back must not hold up a program that is shutting down: cancelling the
// context ends the wait at once, so the io_context runs out of work. Were the wait left
// pending, run() would not return for an hour and the test would time out.
TEST(MemoryTest, CancellingTheContextEndsTheDelayedReturnAtOnce) {
  asio::io_context io;
  auto context = net::Context::Make(io.get_executor());
  // The cancellation runs once the wait has begun; the wait must then end, long before its hour.
  kx::testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::post(io, [&] { context->Cancel(); });
    co_await ReturnFreeMemoryAfter(context, std::chrono::hours(1));
  }());
}

TEST(MemoryTest, ReturnsFreeMemoryOnceTheDelayHasPassed) {
  asio::io_context io;
  auto context = net::Context::Make(io.get_executor());
  kx::testing::RunToEnd(io, ReturnFreeMemoryAfter(context, std::chrono::milliseconds(1)));
  EXPECT_FALSE(context->Cancelled());
}

}  // namespace
}  // namespace kx::platform
