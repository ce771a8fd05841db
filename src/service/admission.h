#pragma once

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

namespace kx::service {

/// How many connections of one kind a gate lets in at once, overall and per source network
/// (SourceNetwork).
/// Between `begin` and `full`, new connections are dropped at random, with a chance that rises
/// linearly from `rate_percent` at `begin` to 100 % at `full` (early drop: a flood is thinned
/// out before the service is full, so a legitimate client still gets in now and then).
struct GateLimits {
  /// Connections held at which random dropping starts.
  std::size_t begin = 32;
  /// Chance of a drop at `begin`, in percent (0..100).
  unsigned rate_percent = 30;
  /// Connections held at which every new one is dropped.
  std::size_t full = 128;
  /// Connections one source network may hold at once; more from it are dropped.
  std::size_t per_source = 8;
};

/// The network a source address counts for in every per-source share: an IPv4 address itself
/// (/32), an IPv6 address's /64 (one host, or one home, owns a whole /64, so counting its
/// addresses one by one would give it 2^64 shares), and an IPv4-mapped IPv6 address as the IPv4
/// address it is.
asio::ip::address SourceNetwork(const asio::ip::address& address);

/// A gate without early drop: at most `total` at once, and `per_source` of one source.
constexpr GateLimits HardCap(std::size_t total, std::size_t per_source) {
  return GateLimits{.begin = total, .rate_percent = 0, .full = total, .per_source = per_source};
}

/// True when a new connection must be dropped while `held` are held, given `roll`, a uniformly
/// random number in 0..99.
bool EarlyDrop(const GateLimits& limits, std::size_t held, unsigned roll);

/// Counts the connections it let in, overall and per source network. Single-threaded.
class ConnectionGate {
 public:
  explicit ConnectionGate(GateLimits limits);

  /// A place in the gate; leaving it (destruction or Release) frees the place.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();
    void Release();

   private:
    friend class ConnectionGate;
    struct Counts;
    Ticket(std::weak_ptr<Counts> counts, asio::ip::address source);
    std::weak_ptr<Counts> counts_;
    std::optional<asio::ip::address> source_;
  };

  /// A ticket for a connection from `source`, or nullopt when it must be dropped. `roll` is a
  /// uniformly random number in 0..99 (see EarlyDrop).
  std::optional<Ticket> Admit(const asio::ip::address& source, unsigned roll);

  /// The limits of connections admitted from now on (a reload); those held keep their places.
  void SetLimits(const GateLimits& limits) { limits_ = limits; }

  /// Connections held now, overall and from `source`'s network.
  std::size_t held() const;
  std::size_t held_from(const asio::ip::address& source) const;
  /// Whether `source`'s network holds its whole share now: then Admit refuses it for that share
  /// rather than for the overall limit.
  bool SourceFull(const asio::ip::address& source) const {
    return held_from(source) >= limits_.per_source;
  }

 private:
  GateLimits limits_;
  std::shared_ptr<Ticket::Counts> counts_;
};

/// True for accept failures that mean "out of descriptors or memory for now": retrying at once
/// would fail again and spin, so the acceptor waits a moment instead.
bool IsResourceShortage(const asio::error_code& ec);

/// How long an acceptor waits after a resource shortage before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

/// Called after a failed accept: waits `backoff` when the failure is a resource shortage, so
/// that a listener out of descriptors sleeps instead of spinning on a backlog it cannot take.
asio::awaitable<void> PauseAfterAcceptFailure(const asio::error_code& ec,
                                              std::chrono::milliseconds backoff);

/// The next connection `acceptor` takes; nullopt once the acceptor is closed (or the accept was
/// cancelled). Another failed accept is tried again, after `backoff` when it was a resource
/// shortage (PauseAfterAcceptFailure), so that one failure never ends a listener.
asio::awaitable<std::optional<asio::ip::tcp::socket>> AcceptNext(asio::ip::tcp::acceptor& acceptor,
                                                                 std::chrono::milliseconds backoff);

/// The descriptors kept for what the service owes the tunnels already attached and the holders
/// of codes: their visitors, their public ports, the codes file. Strangers never take them:
/// while the process is down to the reserve, new SSH and metadata connections wait in their
/// listen backlog and anonymous tunnels get no public port. A quarter of the process's limit
/// of open descriptors, between 16 and 4096.
std::size_t DescriptorReserve(std::size_t limit);

/// True when `fd` lies in the reserve: within DescriptorReserve of the process's limit. The
/// system gives out the lowest free descriptor, so a new one numbered this high means that at
/// most the reserve is left.
bool InDescriptorReserve(int fd);

/// True when the next descriptor the process opens would lie in the reserve, or none is left.
/// `open` is any descriptor the process holds (it is duplicated to find the lowest free one);
/// without one, /dev/null is opened instead.
bool DownToDescriptorReserve(int open = -1);

/// Waits, `backoff` at a time, until the process is no longer down to its descriptor reserve;
/// at once when it is not. An acceptor of strangers' connections calls it before each accept,
/// with its own descriptor as `open`. Returns early when cancelled.
asio::awaitable<void> WaitOutsideDescriptorReserve(int open, std::chrono::milliseconds backoff);

}  // namespace kx::service
