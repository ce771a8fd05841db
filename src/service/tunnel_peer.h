#pragma once

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "relay/watchdog.h"

namespace kx::service {

/// One TCP visitor's channel toward the tunnel client (an SSH channel in the service).
/// Close() may come from anywhere, any number of times, and ends a relay in progress.
class VisitorChannel {
 public:
  virtual ~VisitorChannel() = default;
  /// Relays bytes both ways between `visitor` and the channel until both ways are over. The end
  /// of either side's data half-closes the other side (SSH_MSG_CHANNEL_EOF, RFC 4254 §5.3, or
  /// a shutdown of sending), leaving the other way open; a failure either way (a reset, a
  /// channel or connection gone) closes both the socket and the channel. `idle` hears of every
  /// byte moved (the caller closes a visitor whose idle limit passes).
  virtual asio::awaitable<void> Relay(asio::ip::tcp::socket& visitor, relay::PairIdle& idle) = 0;
  virtual void Close() = 0;
};

/// One UDP visitor flow toward the tunnel client: a stream of length-prefixed datagrams.
/// One reader and one writer at a time; Close() as for VisitorChannel.
class FlowChannel {
 public:
  virtual ~FlowChannel() = default;
  /// Reads one datagram into `buffer`; the view of its payload, or the error that ends the flow.
  virtual asio::awaitable<Result<ByteView>> ReadDatagram(MutableByteView buffer) = 0;
  /// Writes one datagram as one frame.
  virtual asio::awaitable<Result<void>> WriteDatagram(ByteView payload) = 0;
  virtual void Close() = 0;
};

/// The attached tunnel client as the public listeners see it: it opens one channel per visitor.
/// Used on the io thread only.
class TunnelPeer {
 public:
  virtual ~TunnelPeer() = default;
  /// Opens the channel of a TCP visitor from `visitor` that reached public port `bound_port`.
  virtual asio::awaitable<Result<std::unique_ptr<VisitorChannel>>> OpenTcpVisitor(
      std::uint16_t bound_port, asio::ip::tcp::endpoint visitor) = 0;
  /// Opens the channel of a new UDP flow from `visitor`. A refusal drops the visitor's datagrams
  /// for a while (see UdpPublicSocket), unless it sets `client_full`: the client had no free
  /// place for a flow (SSH_OPEN_RESOURCE_SHORTAGE, RFC 4254 §5.1), and asking again once a
  /// flow's channel has closed may succeed.
  virtual asio::awaitable<Result<std::unique_ptr<FlowChannel>>> OpenUdpFlow(
      asio::ip::udp::endpoint visitor, bool& client_full) = 0;
};

/// Counts of one public listener: visitors (TCP connections or UDP flows) served in all, and
/// in progress now.
struct VisitorCounts {
  std::uint64_t total = 0;
  std::uint64_t active = 0;
};

}  // namespace kx::service
