#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace kx::relay {

/// A time limit that a datagram flow moves with every datagram, kept by one timer that moving
/// the limit later never touches: the watcher (Watch()) wakes at the old expiry, finds the
/// limit moved and sleeps again. So a busy flow costs no timer operation per datagram; only a
/// limit earlier than the timer's expiry re-arms the timer.
///
/// One watcher at a time; used on the io thread only.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts with no limit (Clock::time_point::max()).
  explicit Watchdog(const asio::any_io_executor& executor);

  /// Sets the limit, earlier or later than before.
  void Set(Clock::time_point limit);

  Clock::time_point limit() const { return limit_; }

  /// Waits until the limit passes (true) or until Stop() (false); a limit set meanwhile
  /// counts. After Stop() it returns false at once.
  asio::awaitable<bool> Watch();

  /// Ends the watch for good. Idempotent.
  void Stop();

 private:
  asio::steady_timer timer_;
  Clock::time_point limit_ = Clock::time_point::max();
  bool stopped_ = false;
};

}  // namespace kx::relay
