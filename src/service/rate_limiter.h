#pragma once

#include <chrono>
#include <cstddef>

namespace kx::service {

/// A token bucket: up to `burst` takes at once, then one more each `interval`. Paces what
/// clients and visitors can make the service do however fast they loop: the log lines a
/// client causes (LogPacer) and the new UDP flows of a tunnel. Single-threaded.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts full. `burst` is at least 1, `interval` at least 1 ms.
  RateLimiter(std::size_t burst, std::chrono::milliseconds interval, Clock::time_point now);

  /// Whether one more may go at `now`; a refusal is counted (TakeRefused).
  bool Take(Clock::time_point now);

  /// The takes refused since the last call (0 if none); the count starts again.
  std::size_t TakeRefused();

  /// Gives back the last Take() (what it allowed did not happen after all).
  void Refund();

  /// Whether the whole burst is back at `now` (nothing to remember about this limiter).
  bool Full(Clock::time_point now) const;

 private:
  std::size_t burst_;
  std::chrono::milliseconds interval_;
  std::size_t tokens_;
  Clock::time_point last_refill_;
  std::size_t refused_ = 0;
};

}  // namespace kx::service
