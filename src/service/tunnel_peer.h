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

namespace kx::service {

/// The attached tunnel client as a public TCP listener sees it: one channel per visitor, a byte
/// stream of type `Channel` on which the listener runs the relay itself (an ssh::Channel in the
/// service, a loopback socket in the listener's tests). Used on the io thread only.
template <class Channel>
class TcpVisitorPeer {
 public:
  virtual ~TcpVisitorPeer() = default;
  /// Opens the channel of a TCP visitor from `visitor` that reached public port `bound_port`.
  virtual asio::awaitable<Result<Channel>> OpenTcpVisitor(std::uint16_t bound_port,
                                                          asio::ip::tcp::endpoint visitor) = 0;
};

/// One UDP visitor flow toward the tunnel client: a stream of length-prefixed datagrams.
/// One reader and one writer at a time. Close() may come from anywhere, any number of times,
/// and ends a read or write in progress.
class FlowChannel {
 public:
  virtual ~FlowChannel() = default;
  /// Reads one datagram into `buffer`; the view of its payload, or the error that ends the flow.
  virtual asio::awaitable<Result<ByteView>> ReadDatagram(MutableByteView buffer) = 0;
  /// Writes one datagram as one frame.
  virtual asio::awaitable<Result<void>> WriteDatagram(ByteView payload) = 0;
  virtual void Close() = 0;
};

/// The attached tunnel client as a public UDP socket sees it: one flow channel per visitor.
/// Used on the io thread only.
class UdpFlowPeer {
 public:
  virtual ~UdpFlowPeer() = default;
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
