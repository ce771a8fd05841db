#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace kx::net {

/// A wake-up call for coroutines of one io thread: Wait() suspends until the next Notify().
///
/// Waiters re-check their condition after every wake-up, so a notification that finds nobody
/// waiting is simply dropped. Owned by the state whose changes it announces; it must outlive
/// its waiters (they hold that state alive). Every coroutine that parks until some state
/// changes waits on one of these rather than on a timer of its own.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  /// Suspends until the next Notify(). Returns false when the waiting coroutine itself was
  /// cancelled through its cancellation slot, so the caller can give up its place.
  asio::awaitable<bool> Wait() {
    std::error_code ignored;
    // The timer never expires; cancel() is the notification.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  /// Wakes every current waiter.
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace kx::net
