#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <map>

#include "service/rate_limiter.h"

namespace kx::service {

/// How the log lines that clients cause are paced.
struct LogPacing {
  /// Lines one source network (SourceNetwork) may cause at once, then one more per interval.
  std::size_t source_burst = 10;
  std::chrono::milliseconds source_refill{std::chrono::seconds(30)};
  /// Lines all clients together may cause at once, then one more per interval: what bounds the
  /// log however many networks loop.
  std::size_t overall_burst = 200;
  std::chrono::milliseconds overall_refill{std::chrono::seconds(1)};
  /// Source networks remembered at once (each whose budget is not full again); a new network
  /// past this many has its lines left out until some budget is full again.
  std::size_t sources = 4096;
};

/// Log lines paced per source network, with one overall budget beside: a client that
/// reconnects for every line spends its network's budget, not a new one each time, and a crowd
/// of networks spends the overall one. Lines left out are counted. Single-threaded.
class LogPacer {
 public:
  using Clock = RateLimiter::Clock;

  LogPacer(LogPacing pacing, Clock::time_point now);

  /// Whether a line caused from `network` may be written at `now`; a refused line is counted.
  bool Take(const asio::ip::address& network, Clock::time_point now);

  /// Whether the count of suppressed lines may be written on behalf of `network` (at the end of
  /// one of its connections): it spends the network's budget like any line of it, so a client
  /// that loops cannot make a count line per connection; a refusal is not counted.
  bool TakeForCount(const asio::ip::address& network, Clock::time_point now);

  /// The lines suppressed since the last call (0 if none); the count starts again.
  std::size_t TakeSuppressed();
  std::size_t suppressed() const { return suppressed_; }

  /// Source networks remembered now.
  std::size_t sources() const { return sources_.size(); }

 private:
  bool take(const asio::ip::address& network, Clock::time_point now, bool count_refusal);

  LogPacing pacing_;
  RateLimiter overall_;
  std::map<asio::ip::address, RateLimiter> sources_;
  std::size_t suppressed_ = 0;
};

}  // namespace kx::service
