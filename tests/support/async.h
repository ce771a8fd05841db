// Test support for coroutines: running one to its end, starting one as a task, running what a
// step has made ready, checking that nothing is left scheduled, and an assertion that ends a
// coroutine.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kx::testing {

/// How long RunToEnd waits for a coroutine unless told otherwise: a guard against a hang, far
/// above what any test needs.
inline constexpr std::chrono::seconds kRunLimit{60};

/// Runs `task` on `io` until it finishes, then stops whatever else still runs there (sockets,
/// connections and listeners the test keeps have coroutines waiting; the test is done with
/// them). Returns the task's value; an exception from the task is thrown again here. When the
/// task has not finished after `limit`, or `io` ran out of work first (the task waits for
/// something nothing will do), the test fails and this throws.
///
/// `io` may be used again afterwards, by another RunToEnd too.
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> task,
           std::chrono::steady_clock::duration limit = kRunLimit) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // Shared with the completion handler: a task that outlives a failed run must not write into
  // this frame when whatever runs `io` later lets it finish.
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(
      io,
      [](asio::awaitable<T> task, std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          outcome->value.emplace();
        } else {
          outcome->value.emplace(co_await std::move(task));
        }
      }(std::move(task), outcome),
      [outcome, &io](std::exception_ptr failure) {
        outcome->failure = failure;
        outcome->done = true;
        io.stop();
      });
  const auto start = std::chrono::steady_clock::now();
  io.restart();
  io.run_for(limit);
  if (!outcome->done) {
    const bool idle = std::chrono::steady_clock::now() - start < limit;
    const std::string what =
        idle ? "the coroutine waits for something that nothing will do (no work left to run)"
             : "the coroutine did not finish within " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                   " ms";
    ADD_FAILURE() << what;
    throw std::runtime_error(what);
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

/// Starts `body` (a coroutine lambda) as a task of its own on `io`. The lambda is moved into the
/// task's frame, so what it captures by value lives as long as the task; what it captures by
/// reference must outlive it. An exception from the task is thrown from the call that runs `io`.
template <class Body>
void StartTask(asio::io_context& io, Body body) {
  asio::co_spawn(
      io, [](Body body) -> asio::awaitable<void> { co_await body(); }(std::move(body)),
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
}

/// Runs every handler of `io` that is ready, and those they make ready in turn, until all that
/// is left waits on something from outside (a timer, a socket, a peer's next message): the
/// state a step of a test leaves, for the test to look at. Returns how many handlers ran.
inline std::size_t RunUntilIdle(asio::io_context& io) {
  io.restart();
  std::size_t total = 0;
  while (const std::size_t ran = io.poll()) total += ran;
  return total;
}

/// True when nothing is left scheduled on `io` once what is ready has run: no handler, no
/// pending operation (a timer, a socket), no work that another thread has promised to post.
/// For tests that show that something, once ended, leaves nothing behind.
inline bool NothingScheduled(asio::io_context& io) {
  RunUntilIdle(io);
  // poll() stops an io_context that has no outstanding work left.
  return io.stopped();
}

}  // namespace kx::testing

/// ASSERT_* cannot leave a coroutine; this ends it with co_return instead.
#define KX_CO_ASSERT(c)                          \
  if (!(c)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #c; \
    co_return;                                   \
  }
