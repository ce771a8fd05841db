#include "service/log_budget.h"

#include <algorithm>
#include <utility>

namespace kx::service {

LogBudget::LogBudget(std::size_t burst, std::chrono::milliseconds refill, Clock::time_point now)
    : burst_(std::max<std::size_t>(burst, 1)),
      refill_(std::max(refill, std::chrono::milliseconds(1))),
      tokens_(burst_),
      last_refill_(now) {}

bool LogBudget::Take(Clock::time_point now) {
  if (now > last_refill_) {
    const auto earned = (now - last_refill_) / refill_;
    if (earned > 0) {
      tokens_ = std::min(burst_, tokens_ + std::min(static_cast<std::size_t>(earned), burst_));
      // Only whole intervals are spent, so a steady trickle still earns its lines.
      last_refill_ = tokens_ == burst_ ? now : last_refill_ + earned * refill_;
    }
  }
  if (tokens_ == 0) {
    ++suppressed_;
    return false;
  }
  --tokens_;
  return true;
}

std::size_t LogBudget::TakeSuppressed() { return std::exchange(suppressed_, 0); }

}  // namespace kx::service
