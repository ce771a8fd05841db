/*
 * Decides whether a log line may be written, by token buckets that refill lazily from the time
 * passed to each call. LogPacer asks the source network's bucket first and the overall one second,
 * so a network that has spent its budget takes nothing from the others.
 */
#include "service/log_budget.h"

#include <algorithm>
#include <utility>

namespace kx::service {

// Both values are raised to at least 1: a zero refill would divide by zero in Take, and a zero
// burst would refuse every line.
TokenBucket::TokenBucket(std::size_t burst, std::chrono::milliseconds refill, Clock::time_point now)
    : burst_(std::max<std::size_t>(burst, 1)),
      refill_(std::max(refill, std::chrono::milliseconds(1))),
      tokens_(burst_),
      last_refill_(now) {}

bool TokenBucket::Take(Clock::time_point now) {
  if (now > last_refill_) {
    const auto earned = (now - last_refill_) / refill_;
    if (earned > 0) {
      // The earned count is capped before the addition, so a long pause cannot overflow the sum.
      // With a 1000 ms refill, 2500 ms earn 2 tokens and the remaining 500 ms stay credited,
      // unless the bucket is full.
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

std::size_t TokenBucket::TakeSuppressed() { return std::exchange(suppressed_, 0); }

void TokenBucket::Refund() { tokens_ = std::min(burst_, tokens_ + 1); }

// Computes the refill without applying it, so asking changes nothing.
bool TokenBucket::Full(Clock::time_point now) const {
  if (tokens_ == burst_) return true;
  if (now <= last_refill_) return false;
  return static_cast<std::size_t>((now - last_refill_) / refill_) >= burst_ - tokens_;
}

LogPacer::LogPacer(LogPacing pacing, Clock::time_point now)
    : pacing_(pacing), overall_(pacing.overall_burst, pacing.overall_refill, now) {}

bool LogPacer::Take(const asio::ip::address& network, Clock::time_point now) {
  return take(network, now, true);
}

bool LogPacer::TakeForCount(const asio::ip::address& network, Clock::time_point now) {
  return take(network, now, false);
}

bool LogPacer::take(const asio::ip::address& network, Clock::time_point now, bool count_refusal) {
  const std::size_t refused = count_refusal ? 1 : 0;
  auto it = sources_.find(network);
  if (it == sources_.end()) {
    // Sweeps only when the table is at its limit. Forgetting a full bucket loses no budget, as a
    // new one starts full.
    if (sources_.size() >= pacing_.sources) {
      // Networks whose budget is whole again need not be remembered.
      std::erase_if(sources_, [now](const auto& entry) { return entry.second.Full(now); });
    }
    if (sources_.size() >= pacing_.sources) {
      suppressed_ += refused;
      return false;
    }
    it = sources_.emplace(network, TokenBucket(pacing_.source_burst, pacing_.source_refill, now))
             .first;
  }
  if (!it->second.Take(now)) {
    suppressed_ += refused;
    return false;
  }
  if (!overall_.Take(now)) {
    // The network keeps its line for when the crowd has passed.
    it->second.Refund();
    suppressed_ += refused;
    return false;
  }
  return true;
}

std::size_t LogPacer::TakeSuppressed() { return std::exchange(suppressed_, 0); }

}  // namespace kx::service
