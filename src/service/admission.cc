/*
 * Decides which new connections get in, and keeps accept loops from spinning or starving the
 * service when descriptors run short. Admit reduces the source address to its network, checks that
 * network's share, then the early drop, and counts the connection in a block that its ticket
 * reaches through a weak pointer; releasing or destroying the ticket undoes the count. The
 * descriptor helpers stack up: one sizes the reserve, one compares a descriptor number with it,
 * one probes for the lowest free number, and the last coroutine repeats that probe between sleeps.
 */
#include "service/admission.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace kx::service {

// The gate owns this and tickets hold it weakly, so a ticket that outlives the gate has nothing to
// count down. `total` equals the sum of `per_source`, where a network without connections has no
// entry.
struct ConnectionGate::Ticket::Counts {
  std::size_t total = 0;
  std::map<asio::ip::address, std::size_t> per_source;
};

asio::ip::address SourceNetwork(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  const auto v6 = address.to_v6();
  // Otherwise all mapped addresses would fall into the one /64 "::" and share a single allotment.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);  // keep the /64 prefix
  return asio::ip::address_v6(bytes);
}

bool EarlyDrop(const GateLimits& limits, std::size_t held, unsigned roll) {
  // Testing `full` first settles HardCap's begin == full before the division.
  if (held >= limits.full) return true;
  if (held < limits.begin) return false;
  // begin < full here, so the span is never zero.
  const std::size_t span = limits.full - limits.begin;
  // With begin 32, full 128, rate 30 and 80 held: 30 + 70 * 48 / 96 = 65, so rolls 0 to 64 drop.
  // The min keeps the subtraction from wrapping.
  const std::size_t rate = limits.rate_percent + (100 - std::min(limits.rate_percent, 100u)) *
                                                     (held - limits.begin) / span;
  return roll < rate;
}

ConnectionGate::ConnectionGate(GateLimits limits)
    : limits_(limits), counts_(std::make_shared<Ticket::Counts>()) {}

std::optional<ConnectionGate::Ticket> ConnectionGate::Admit(const asio::ip::address& source,
                                                            unsigned roll) {
  const auto network = SourceNetwork(source);
  // Both refusals come before any counting, so a dropped connection leaves no trace.
  if (held_from(network) >= limits_.per_source) return std::nullopt;
  if (EarlyDrop(limits_, counts_->total, roll)) return std::nullopt;
  ++counts_->total;
  ++counts_->per_source[network];
  return Ticket(counts_, network);
}

std::size_t ConnectionGate::held() const { return counts_->total; }

std::size_t ConnectionGate::held_from(const asio::ip::address& source) const {
  const auto it = counts_->per_source.find(SourceNetwork(source));
  return it == counts_->per_source.end() ? 0 : it->second;
}

ConnectionGate::Ticket::Ticket(std::weak_ptr<Counts> counts, asio::ip::address source)
    : counts_(std::move(counts)), source_(source) {}

// A moved-from optional stays engaged, so exchange empties it: `source_` marks a ticket that holds
// a place.
ConnectionGate::Ticket::Ticket(Ticket&& other) noexcept
    : counts_(std::move(other.counts_)), source_(std::exchange(other.source_, std::nullopt)) {}

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    counts_ = std::move(other.counts_);
    source_ = std::exchange(other.source_, std::nullopt);
  }
  return *this;
}

ConnectionGate::Ticket::~Ticket() { Release(); }

void ConnectionGate::Ticket::Release() {
  if (!source_) return;
  if (auto counts = counts_.lock()) {
    --counts->total;
    auto it = counts->per_source.find(*source_);
    // The lookup needs no end check: an engaged `source_` means Admit counted that network.
    if (--it->second == 0) counts->per_source.erase(it);
  }
  source_.reset();
}

bool IsResourceShortage(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> PauseAfterAcceptFailure(const asio::error_code& ec,
                                              std::chrono::milliseconds backoff) {
  if (!IsResourceShortage(ec)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<asio::ip::tcp::socket>> AcceptNext(
    asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds backoff) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    // Aborted means cancelled or closed during the accept, bad descriptor closed before it.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return std::nullopt;
    }
    co_await PauseAfterAcceptFailure(ec, backoff);
  }
}

std::size_t DescriptorReserve(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 4, 16, 4096);
}

bool InDescriptorReserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const auto max = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = DescriptorReserve(max);
  // The first test keeps max - reserve from wrapping. With a limit of 1024, descriptors from 768
  // up are in the reserve.
  return max <= reserve || static_cast<std::size_t>(fd) >= max - reserve;
}

bool DownToDescriptorReserve(int open) {
  const int lowest =
      open >= 0 ? ::fcntl(open, F_DUPFD_CLOEXEC, 0) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Only exhaustion counts; another failure, such as EBADF once `open` is closed, reports false
  // and so ends a waiter's loop.
  if (lowest < 0) return errno == EMFILE || errno == ENFILE;
  ::close(lowest);
  return InDescriptorReserve(lowest);
}

asio::awaitable<void> WaitOutsideDescriptorReserve(int open, std::chrono::milliseconds backoff) {
  if (!DownToDescriptorReserve(open)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(backoff);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  } while (DownToDescriptorReserve(open));
}

}  // namespace kx::service
