// Test support for tests written as one coroutine: running it to its end under a time limit,
// and an assertion that ends it.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>

namespace kx::testing {

/// Runs the coroutine `test(io)` on a fresh io_context until it returns, then stops whatever
/// else still runs there. Fails the test when it has not returned after `limit`; an exception
/// from it is thrown again here.
template <class F>
void RunTest(F test, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, test(io), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kx::testing

/// ASSERT_* cannot leave a coroutine; this ends it with co_return instead.
#define KX_CO_ASSERT(c)                          \
  if (!(c)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #c; \
    co_return;                                   \
  }
