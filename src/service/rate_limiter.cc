/*
 * Keeps a token count that is brought up to date only when asked: no timer runs, and Take() first
 * credits the whole intervals passed since last_refill_, then spends one token or counts a
 * refusal.
 */
#include "service/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace kx::service {

RateLimiter::RateLimiter(std::size_t burst, std::chrono::milliseconds interval,
                         Clock::time_point now)
    : burst_(std::max<std::size_t>(burst, 1)),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      tokens_(burst_),
      last_refill_(now) {}

bool RateLimiter::Take(Clock::time_point now) {
  if (now > last_refill_) {
    const auto earned = (now - last_refill_) / interval_;
    if (earned > 0) {
      // The earnings are capped at burst_ before the addition, so a very long quiet time cannot
      // overflow the sum.
      tokens_ = std::min(burst_, tokens_ + std::min(static_cast<std::size_t>(earned), burst_));
      // Only whole intervals are spent, so a steady trickle still earns its takes.
      last_refill_ = tokens_ == burst_ ? now : last_refill_ + earned * interval_;
    }
  }
  if (tokens_ == 0) {
    ++refused_;
    return false;
  }
  --tokens_;
  return true;
}

std::size_t RateLimiter::TakeRefused() { return std::exchange(refused_, 0); }

void RateLimiter::Refund() { tokens_ = std::min(burst_, tokens_ + 1); }

bool RateLimiter::Full(Clock::time_point now) const {
  if (tokens_ == burst_) return true;
  if (now <= last_refill_) return false;
  // Reckons the refill without storing it: with a burst of 3 and 1 token left, 2 whole intervals
  // must have passed.
  return static_cast<std::size_t>((now - last_refill_) / interval_) >= burst_ - tokens_;
}

}  // namespace kx::service
