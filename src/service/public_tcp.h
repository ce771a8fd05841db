#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "net/task_group.h"
#include "service/metrics.h"
#include "service/proxy_header.h"
#include "service/tunnel_peer.h"
#include "ssh/channel.h"

namespace kx::service {

/// The TCP socket of a visitor's stream: the stream itself for a plain visitor (a stream of
/// another kind has its own overload).
inline asio::ip::tcp::socket& TcpOf(asio::ip::tcp::socket& socket) { return socket; }

/// Limits of a tunnel's public TCP port: what one visitor, or a crowd of them, can hold.
struct TcpLimits {
  /// A visitor whose channel offer the client has not answered within this time is closed; the
  /// offer still counts for its source and the tunnel until the client answers it (the late
  /// channel is closed at once), so a client that never answers cannot make visitors pile up.
  std::chrono::milliseconds offer_wait{std::chrono::seconds(10)};
  /// Visitors of one source network (see SourceNetwork), offers still unanswered included; more
  /// from it wait for a place (place_wait). One address cannot take every place the client
  /// has (kx: 128), yet a load tester or a proxy may open 50 at once.
  std::size_t visitors_per_source = 64;
  /// Visitors of the whole tunnel, counted the same way: each holds a descriptor.
  std::size_t visitors = 256;
  /// A visitor with no byte moved either way (it neither sends nor reads) for this long is
  /// closed, as a load balancer closes an idle connection.
  std::chrono::milliseconds idle{std::chrono::minutes(10)};
  /// The same once one direction is over (a half-closed visitor, or a target that finished
  /// its side): nothing more may come, so the visitor's place is not held for long.
  std::chrono::milliseconds half_closed_idle{std::chrono::minutes(2)};
  /// A visitor that arrives while its source's share or the tunnel's is full waits this long
  /// for a place (one that a visitor leaving frees) before it is closed: a client that closes
  /// and reopens its connections in bursts is served while the old ones' channels close.
  std::chrono::milliseconds place_wait{std::chrono::seconds(1)};
  /// Visitors waiting for a place, per source network and per tunnel; more are closed right
  /// after accept. Each holds a descriptor for at most place_wait.
  std::size_t waiting_per_source = 64;
  std::size_t waiting = 256;
};

/// A tunnel's public TCP listener: every visitor connection becomes one channel of the peer,
/// and bytes flow both ways with half-close (EOF one way leaves the other way open), relayed by
/// relay::RelayPair between the visitor's socket and the `Channel` itself, so they pass through
/// no virtual call. Close() ends the listener and every visitor, and Join() awaits their
/// coroutines; destroying the listener closes it. Its coroutines hold its state, never the
/// listener itself, which owns them. Used on the io thread only. The members are defined in
/// public_tcp_impl.h; public_tcp.cc instantiates the service's TcpPublicListener.
template <class Channel, class Stream = asio::ip::tcp::socket>
class BasicTcpPublicListener {
 public:
  using Peer = TcpVisitorPeer<Channel>;

  /// Binds `where` (port 0: any free port) and starts accepting. A visitor from one of
  /// `proxies` (a load balancer) is closed unless its connection begins with a PROXY protocol
  /// header within limits.offer_wait, and counts as the client that header names. Counts its
  /// visitors, their bytes and its refusals in `metrics` (unset: a count of its own).
  static Result<std::shared_ptr<BasicTcpPublicListener>> Open(
      asio::any_io_executor executor, asio::ip::tcp::endpoint where, std::shared_ptr<Peer> peer,
      TcpLimits limits = {}, std::vector<Network> proxies = {},
      std::shared_ptr<Metrics> metrics = {});
  /// A listener that accepts no connection itself: its visitors are streams that another
  /// listener accepted and hands over with Adopt() (a shared HTTPS listener that picks the
  /// tunnel by name). `port` is the public port that the visitors' channel offers name.
  static std::shared_ptr<BasicTcpPublicListener> OpenAdopting(asio::any_io_executor executor,
                                                              std::uint16_t port,
                                                              std::shared_ptr<Peer> peer,
                                                              TcpLimits limits,
                                                              std::shared_ptr<Metrics> metrics);
  /// Takes on a visitor from `client` as if it had been accepted here: its place, its offer,
  /// its relay and idle limits. After Close(), the stream is dropped.
  void Adopt(Stream stream, const asio::ip::tcp::endpoint& client);

  /// Close().
  ~BasicTcpPublicListener();
  BasicTcpPublicListener(const BasicTcpPublicListener&) = delete;
  BasicTcpPublicListener& operator=(const BasicTcpPublicListener&) = delete;

  std::uint16_t port() const;
  VisitorCounts counts() const;

  /// Stops accepting, closes every visitor's connection and channel and cancels every
  /// coroutine of the listener (a visitor whose channel the peer has not given yet included).
  /// Idempotent.
  void Close();

  /// Waits until every coroutine of the listener has ended: after Close(), as soon as they have
  /// seen it. The waiter's own cancellation does not cut the wait short. The caller keeps the
  /// listener alive until this returns.
  asio::awaitable<void> Join();

  struct State;
  explicit BasicTcpPublicListener(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  net::TaskGroup tasks_;  // the accept loop, which owns the visitors' coroutines
};

/// The service's listener: its visitors' channels are SSH channels of the tunnel's connection.
using TcpPublicListener = BasicTcpPublicListener<ssh::Channel>;
extern template class BasicTcpPublicListener<ssh::Channel>;

}  // namespace kx::service
