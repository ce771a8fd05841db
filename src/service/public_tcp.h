#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <set>

#include "base/error.h"
#include "service/tunnel_peer.h"

namespace kx::service {

/// A tunnel's public TCP listener: every visitor connection becomes one channel of the peer,
/// and bytes flow both ways with half-close (EOF one way leaves the other way open). Close()
/// ends the listener and every visitor. Used on the io thread only; kept alive by its own
/// coroutines until they end.
class TcpPublicListener : public std::enable_shared_from_this<TcpPublicListener> {
 public:
  /// Binds `where` (port 0: any free port) and starts accepting.
  static Result<std::shared_ptr<TcpPublicListener>> Open(asio::any_io_executor executor,
                                                         asio::ip::tcp::endpoint where,
                                                         std::shared_ptr<TunnelPeer> peer);

  std::uint16_t port() const { return port_; }
  VisitorCounts counts() const { return counts_; }

  /// Stops accepting and closes every visitor's connection and channel. Idempotent.
  void Close();

  struct Visitor;
  TcpPublicListener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<TunnelPeer> peer);

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Visitor> visitor);

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<TunnelPeer> peer_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  VisitorCounts counts_;
  std::set<std::shared_ptr<Visitor>> visitors_;
};

}  // namespace kx::service
