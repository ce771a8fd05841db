#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <tuple>

#include "base/error.h"
#include "net/task_group.h"
#include "service/metrics.h"
#include "service/tunnel_peer.h"

namespace kx::service {

/// Limits of a tunnel's public UDP socket. Flows are kept the way a connection-tracking NAT
/// keeps them: a flow that has carried traffic both ways lives long, one that has not (nothing
/// came back, or one exchange, as a DNS query and its answer) lives short, and when a new flow
/// needs a place the flow that matters least gives it up.
struct UdpLimits {
  /// An established flow (kEstablished datagrams each way) with no datagram either way for
  /// this long ends; so does the refusal of a visitor whose channel the client refused (its
  /// next datagram asks again).
  std::chrono::milliseconds flow_idle{std::chrono::seconds(120)};
  /// A flow that is not established yet ends after this long without a datagram, as
  /// connection trackers end an unreplied or single-exchange UDP flow after about 30 s.
  std::chrono::milliseconds new_flow_idle{std::chrono::seconds(30)};
  /// Datagrams of one flow waiting for its channel; more are dropped, as a network would.
  std::size_t flow_queue = 64;
  /// A flow whose channel the client has not given within this time (waiting for a place
  /// included) is forgotten: its queued datagrams are dropped, and the visitor's next datagram
  /// starts a new flow.
  std::chrono::milliseconds offer_wait{std::chrono::seconds(10)};
  /// Flows of one source network (see SourceNetwork) at once, refused ones included; a new
  /// flow past this ends the source's own flow that matters least.
  std::size_t flows_per_source = 16;
  /// Flows of the tunnel at once, counted the same way (those waiting for a channel included);
  /// a new flow past this ends the tunnel's flow that matters least.
  std::size_t flows = 1024;
  /// Channels of the tunnel at the client at once: open, offered, or closing until the client's
  /// close arrives. Never more than the client takes (kx: 128 flows per tunnel); a new flow
  /// past this ends the channel of the flow that matters least and is offered once that close
  /// has completed, so the client's "too many visitors" refusal is the exception, and then the
  /// offer is made again after the next close completes.
  std::size_t channels = 128;
  /// New flows of the tunnel: this many at once, then one more per interval; datagrams that
  /// would start more are dropped. A storm of fresh (perhaps forged) sources churns at most this
  /// fast.
  std::size_t new_flow_burst = 256;
  std::chrono::milliseconds new_flow_interval{4};  // 250 new flows per second
};

/// Datagrams each way after which a flow is established (see UdpLimits).
inline constexpr std::uint32_t kEstablished = 2;

/// The order in which flows give up their place: never answered first, then not yet
/// established, then the least recently used. True when `a` matters less than `b`.
struct FlowStanding {
  std::uint32_t from_visitor = 0;  // datagrams
  std::uint32_t from_target = 0;   // datagrams
  std::chrono::steady_clock::time_point last_used;

  bool established() const { return from_visitor >= kEstablished && from_target >= kEstablished; }
  friend bool MattersLess(const FlowStanding& a, const FlowStanding& b) {
    const auto rank = [](const FlowStanding& f) {
      return std::tuple(f.from_target > 0, f.established(), f.last_used);
    };
    return rank(a) < rank(b);
  }
};

/// A tunnel's public UDP socket: each visitor address becomes one flow, one channel of the
/// peer carrying framed datagrams both ways. Idle flows end (see UdpLimits); a visitor whose
/// channel the client refused has its datagrams dropped. Close() ends the socket and every
/// flow, and Join() awaits their coroutines; destroying the socket closes it. Its coroutines
/// hold its state, never the socket itself, which owns them. Used on the io thread only.
class UdpPublicSocket {
 public:
  /// Binds `where` (port 0: any free port) and starts receiving; counts its flows, their
  /// bytes, evictions and refusals in `metrics` (unset: a count of its own).
  static Result<std::shared_ptr<UdpPublicSocket>> Open(asio::any_io_executor executor,
                                                       asio::ip::udp::endpoint where,
                                                       std::shared_ptr<UdpFlowPeer> peer,
                                                       UdpLimits limits = {},
                                                       std::shared_ptr<Metrics> metrics = {});

  /// Close().
  ~UdpPublicSocket();
  UdpPublicSocket(const UdpPublicSocket&) = delete;
  UdpPublicSocket& operator=(const UdpPublicSocket&) = delete;

  std::uint16_t port() const;
  VisitorCounts counts() const;

  /// Closes the socket and every flow and cancels every coroutine of the socket (a flow whose
  /// channel the peer has not given yet included). Idempotent.
  void Close();

  /// Waits until every coroutine of the socket has ended: after Close(), as soon as they have
  /// seen it. The waiter's own cancellation does not cut the wait short. The caller keeps the
  /// socket alive until this returns.
  asio::awaitable<void> Join();

  class State;
  explicit UdpPublicSocket(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  net::TaskGroup tasks_;  // the receive loop, which owns the flows' coroutines
};

}  // namespace kx::service
