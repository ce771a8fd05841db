/*
 * Decides whether a log line may be written by drawing first on the source network's budget, then
 * on the shared one, and tallies refusals until TakeSuppressed collects them.
 */
#include "service/log_budget.h"

#include <utility>

namespace kx::service {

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
    // The sweep walks the whole map, so it runs only when an unknown network finds it full.
    if (sources_.size() >= pacing_.sources) {
      // Networks whose budget is whole again need not be remembered.
      std::erase_if(sources_, [now](const auto& entry) { return entry.second.Full(now); });
    }
    if (sources_.size() >= pacing_.sources) {
      suppressed_ += refused;
      return false;
    }
    it = sources_.emplace(network, RateLimiter(pacing_.source_burst, pacing_.source_refill, now))
             .first;
  }
  // Asked before the overall budget, so a network that has run dry takes nothing from what the
  // others share.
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

// Call once TakeForCount has granted the line: reading zeroes the count, so a refusal afterwards
// would lose it.
std::size_t LogPacer::TakeSuppressed() { return std::exchange(suppressed_, 0); }

}  // namespace kx::service
