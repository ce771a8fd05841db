#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/compose.hpp>
#include <asio/steady_timer.hpp>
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
  ///
  /// Not a coroutine: the caller awaits the timer's wait directly, composed with the check of
  /// the operation's cancellation state, so a wait costs no coroutine frame of its own.
  asio::awaitable<bool> Wait() {
    return asio::async_compose<const asio::use_awaitable_t<>&, void(bool)>(
        [this, waiting = false](auto& self, std::error_code = {}) mutable {
          if (!waiting) {
            waiting = true;
            // The timer never expires; cancel() is the notification.
            timer_.async_wait(std::move(self));
            return;
          }
          // The coroutine's cancellation reaches the wait through `self`, whose state records it.
          self.complete(self.get_cancellation_state().cancelled() == asio::cancellation_type::none);
        },
        // No I/O object for a work guard: the pending wait keeps the io_context running.
        asio::use_awaitable);
  }

  /// Wakes every current waiter.
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace kx::net
