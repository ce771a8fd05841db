#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "net/event.h"
#include "net/task_group.h"
#include "service/admission.h"
#include "service/rate_limiter.h"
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
/// flow, and Join() awaits their coroutines. Used on the io thread only; kept alive by its own
/// coroutines until they end.
class UdpPublicSocket : public std::enable_shared_from_this<UdpPublicSocket> {
 public:
  /// Binds `where` (port 0: any free port) and starts receiving.
  static Result<std::shared_ptr<UdpPublicSocket>> Open(asio::any_io_executor executor,
                                                       asio::ip::udp::endpoint where,
                                                       std::shared_ptr<UdpFlowPeer> peer,
                                                       UdpLimits limits = {});

  std::uint16_t port() const { return port_; }
  VisitorCounts counts() const { return counts_; }

  /// Closes the socket and every flow and cancels every coroutine of the socket (a flow whose
  /// channel the peer has not given yet included). Idempotent.
  void Close();

  /// Waits until every coroutine of the socket has ended: after Close(), as soon as they have
  /// seen it. The waiter's own cancellation does not cut the wait short. The caller keeps the
  /// socket alive until this returns.
  asio::awaitable<void> Join();

  struct Flow;
  UdpPublicSocket(asio::ip::udp::socket socket, std::shared_ptr<UdpFlowPeer> peer,
                  UdpLimits limits);

 private:
  asio::awaitable<void> receiveLoop();
  asio::awaitable<void> runFlow(std::shared_ptr<Flow> flow);
  asio::awaitable<void> offerThenServe(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowWriter(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowReader(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowWatchdog(std::shared_ptr<Flow> flow);
  void endFlow(const std::shared_ptr<Flow>& flow);
  void forgetUnanswered(const std::shared_ptr<Flow>& flow);
  void touch(Flow& flow);
  // The flow that matters least (FlowStanding), among those of `network` when given, among
  // those holding an open channel when `holding_channel`; null when there is none.
  std::shared_ptr<Flow> leastImportant(const asio::ip::address* network, bool holding_channel);
  // Waits until the flow may take a channel place and takes it; false when the flow ended.
  asio::awaitable<bool> takeChannelPlace(std::shared_ptr<Flow> flow);
  void releaseChannelPlace(Flow& flow);

  asio::ip::udp::socket socket_;
  std::shared_ptr<UdpFlowPeer> peer_;
  UdpLimits limits_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  VisitorCounts counts_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> flows_;
  // Flows per tunnel and per source network, from the first datagram until the flow ends.
  ConnectionGate places_;
  RateLimiter new_flows_;
  // Channel places taken (open, offered or closing channels), of which the closes under way,
  // and flows waiting for one; room_ is notified when a place is given back.
  std::size_t channels_in_use_ = 0;
  std::size_t closing_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t closes_completed_ = 0;
  net::Event room_;
  net::TaskGroup tasks_;  // the receive loop and every flow's coroutine
};

}  // namespace kx::service
