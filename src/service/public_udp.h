#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/error.h"
#include "service/admission.h"
#include "service/tunnel_peer.h"

namespace kx::service {

/// Limits of a tunnel's public UDP socket.
struct UdpLimits {
  /// A flow with no datagram either way for this long ends, and so does the refusal of a
  /// visitor whose channel the client refused (its next datagram asks again).
  std::chrono::milliseconds flow_idle{std::chrono::seconds(120)};
  /// Datagrams of one flow waiting for its channel; more are dropped, as a network would.
  std::size_t flow_queue = 64;
  /// A flow whose channel offer the client has not answered within this time is forgotten:
  /// its queued datagrams are dropped, and the visitor's next datagram starts a new flow.
  std::chrono::milliseconds offer_wait{std::chrono::seconds(10)};
  /// Flows of one source network (see SourceNetwork), refused ones and offers still unanswered
  /// included; datagrams that would start more are dropped. One visitor cannot take every flow the
  /// client serves.
  std::size_t flows_per_source = 16;
  /// Flows of the whole tunnel, counted the same way.
  std::size_t flows = 1024;
};

/// A tunnel's public UDP socket: each visitor address becomes one flow, one channel of the
/// peer carrying framed datagrams both ways. Idle flows end; a visitor whose channel the client
/// refused has its datagrams dropped. Used on the io thread only.
class UdpPublicSocket : public std::enable_shared_from_this<UdpPublicSocket> {
 public:
  /// Binds `where` (port 0: any free port) and starts receiving.
  static Result<std::shared_ptr<UdpPublicSocket>> Open(asio::any_io_executor executor,
                                                       asio::ip::udp::endpoint where,
                                                       std::shared_ptr<TunnelPeer> peer,
                                                       UdpLimits limits = {});

  std::uint16_t port() const { return port_; }
  VisitorCounts counts() const { return counts_; }

  /// Closes the socket and every flow. Idempotent.
  void Close();

  struct Flow;
  UdpPublicSocket(asio::ip::udp::socket socket, std::shared_ptr<TunnelPeer> peer, UdpLimits limits);

 private:
  asio::awaitable<void> receiveLoop();
  asio::awaitable<void> runFlow(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowWriter(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowReader(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowWatchdog(std::shared_ptr<Flow> flow);
  void endFlow(const std::shared_ptr<Flow>& flow);
  void forgetUnanswered(const std::shared_ptr<Flow>& flow);

  asio::ip::udp::socket socket_;
  std::shared_ptr<TunnelPeer> peer_;
  UdpLimits limits_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  VisitorCounts counts_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> flows_;
  // Flows per tunnel and per source network, from the first datagram until the flow's
  // coroutine ends (which for a forgotten offer is when the client answers it at last, or the
  // connection ends).
  ConnectionGate places_;
};

}  // namespace kx::service
