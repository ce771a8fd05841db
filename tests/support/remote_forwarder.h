// Test support shared by the forwarding tests and the throughput benchmark: byte relays between
// sockets and channels, and the server half of remote TCP forwarding.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ssh/connection.h"
#include "ssh/connection_messages.h"
#include "ssh/wire.h"
#include "tests/support/sockets.h"

namespace kx::testing {

using asio::ip::tcp;

inline void HalfClose(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
inline void HalfClose(ssh::Channel& channel) { (void)channel.ShutdownSend(); }

/// Copies `from` to `to` until `from` ends, then half-closes `to`. Returns the byte count.
template <class From, class To>
asio::awaitable<std::size_t> Copy(From& from, To& to, std::size_t buffer_size = 64 << 10) {
  std::vector<std::uint8_t> buffer(buffer_size);
  std::size_t total = 0;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
    if (n > 0) {
      auto [write_error, m] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
      total += m;
      if (write_error) break;
    }
    if (read_error) break;
  }
  HalfClose(to);
  co_return total;
}

/// Relays a socket and a channel both ways until both directions have ended, then closes both.
inline asio::awaitable<void> Relay(tcp::socket socket, ssh::Channel channel) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Copy(socket, channel) && Copy(channel, socket));
  std::error_code ignored;
  socket.close(ignored);
  (void)channel.Close();
}

/// The server half of remote TCP forwarding (RFC 4254 §7), for tests and benchmarks: answers
/// "tcpip-forward" by listening on 127.0.0.1 (whatever address was asked for: loopback only)
/// and opens one "forwarded-tcpip" channel per visitor, relayed both ways.
class RemoteForwarder : public std::enable_shared_from_this<RemoteForwarder> {
 public:
  explicit RemoteForwarder(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// The connection to open channels on; set before requests arrive.
  void Attach(ssh::Connection* connection) { connection_ = connection; }

  /// The handler for ConnectionOptions::global_requests.
  ssh::GlobalRequestHandler Handler() {
    std::weak_ptr<RemoteForwarder> weak = weak_from_this();
    return [weak](std::string_view name, ByteView data) -> asio::awaitable<ssh::GlobalReply> {
      auto self = weak.lock();
      if (!self) co_return ssh::GlobalReply{};
      co_return self->handle(name, data);
    };
  }

  /// Called with each port bound.
  void OnListen(std::function<void(std::uint16_t)> callback) { on_listen_ = std::move(callback); }

  /// Ports bound so far, in order.
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  int cancels() const { return cancels_; }

  void Stop() {
    for (auto& acceptor : acceptors_) {
      std::error_code ignored;
      acceptor->close(ignored);
    }
  }

 private:
  ssh::GlobalReply handle(std::string_view name, ByteView data) {
    auto request = ssh::DecodeForwardRequest(data);
    if (name == ssh::kTcpipForward && request) {
      auto acceptor = std::make_shared<tcp::acceptor>(
          executor_, tcp::endpoint(asio::ip::address_v4::loopback(),
                                   static_cast<std::uint16_t>(request->port)));
      std::uint16_t port = acceptor->local_endpoint().port();
      ports_.push_back(port);
      acceptors_.push_back(acceptor);
      asio::co_spawn(executor_,
                     accept(shared_from_this(), acceptor, std::string(request->address), port),
                     asio::detached);
      ssh::GlobalReply reply{true, {}};
      ssh::EncodeBoundPort(reply.data, port);
      if (on_listen_) on_listen_(port);
      return reply;
    }
    if (name == ssh::kCancelTcpipForward && request) {
      ++cancels_;
      for (auto& acceptor : acceptors_) {
        std::error_code ignored;
        if (acceptor->is_open() && acceptor->local_endpoint(ignored).port() == request->port) {
          acceptor->close(ignored);
          return ssh::GlobalReply{true, {}};
        }
      }
    }
    return ssh::GlobalReply{};
  }

  static asio::awaitable<void> accept(std::shared_ptr<RemoteForwarder> self,
                                      std::shared_ptr<tcp::acceptor> acceptor, std::string address,
                                      std::uint16_t port) {
    for (;;) {
      auto [ec, visitor] = co_await acceptor->async_accept(kUseTuple);
      if (ec) co_return;
      visitor.set_option(tcp::no_delay(true));
      asio::co_spawn(self->executor_, visit(self, std::move(visitor), address, port),
                     asio::detached);
    }
  }

  static asio::awaitable<void> visit(std::shared_ptr<RemoteForwarder> self, tcp::socket visitor,
                                     std::string address, std::uint16_t port) {
    std::error_code ec;
    auto remote = visitor.remote_endpoint(ec);
    if (ec || !self->connection_) co_return;
    Bytes extra;
    ssh::EncodeForwardedTcpip(extra, {address, port, remote.address().to_string(), remote.port()});
    auto channel = co_await self->connection_->OpenChannel(ssh::kForwardedTcpip, extra);
    if (!channel) co_return;
    co_await Relay(std::move(visitor), std::move(*channel));
  }

  asio::any_io_executor executor_;
  ssh::Connection* connection_ = nullptr;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::uint16_t> ports_;
  int cancels_ = 0;
  std::function<void(std::uint16_t)> on_listen_;
};

}  // namespace kx::testing
