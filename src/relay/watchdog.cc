#include "relay/watchdog.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kx::relay {

Watchdog::Watchdog(const asio::any_io_executor& executor)
    : timer_(executor, Clock::time_point::max()) {}

void Watchdog::Set(Clock::time_point limit) {
  limit_ = limit;
  // Moving the expiry cancels the pending wait; the watcher wakes and arms the new limit.
  if (limit < timer_.expiry()) timer_.expires_at(limit);
}

asio::awaitable<bool> Watchdog::Watch() {
  while (!stopped_) {
    if (Clock::now() >= limit_) co_return true;
    timer_.expires_at(limit_);
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

void Watchdog::Stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace kx::relay
