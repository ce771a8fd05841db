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

/// The idle limits of a relayed pair of streams, kept by a Watchdog: the limit passes when no
/// byte has moved either way for `both_open` while both directions flow, or for `half_closed`
/// once one direction is over (a half-closed peer waiting for an answer that never comes must
/// not hold its place for ever). Bytes that wait because a reader stopped reading do not count
/// as moving. Used on the io thread only.
class PairIdle {
 public:
  PairIdle(Watchdog& watchdog, std::chrono::milliseconds both_open,
           std::chrono::milliseconds half_closed)
      : watchdog_(watchdog), both_open_(both_open), half_closed_(half_closed) {
    Moved();
  }

  /// Bytes were read from one side or written to the other: the limit starts again.
  void Moved() {
    watchdog_.Set(Watchdog::Clock::now() + (directions_over_ > 0 ? half_closed_ : both_open_));
  }

  /// One direction of the pair is over; from now on the shorter limit holds.
  void DirectionOver() {
    ++directions_over_;
    Moved();
  }

 private:
  Watchdog& watchdog_;
  std::chrono::milliseconds both_open_;
  std::chrono::milliseconds half_closed_;
  int directions_over_ = 0;
};

}  // namespace kx::relay
