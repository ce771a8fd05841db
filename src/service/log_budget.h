#pragma once

#include <chrono>
#include <cstddef>

namespace kx::service {

/// A token bucket of log lines: up to `burst` lines at once, then one more each `refill`.
/// Bounds what one client can make the service write, however fast it loops.
class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts full. `burst` is in lines, at least 1.
  LogBudget(std::size_t burst, std::chrono::milliseconds refill, Clock::time_point now);

  /// Whether a line may be written at `now`; a refused line is counted as suppressed.
  bool Take(Clock::time_point now);

  /// The lines suppressed since the last call (0 if none); the count starts again.
  std::size_t TakeSuppressed();

 private:
  std::size_t burst_;
  std::chrono::milliseconds refill_;
  std::size_t tokens_;
  Clock::time_point last_refill_;
  std::size_t suppressed_ = 0;
};

}  // namespace kx::service
