#include "service/public_tcp.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/stream_relay.h"
#include "service/admission.h"

namespace kx::service {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct TcpPublicListener::Visitor {
  explicit Visitor(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::unique_ptr<VisitorChannel> channel;

  void Close() {
    relay::CloseStream(socket);
    if (channel) channel->Close();
  }
};

Result<std::shared_ptr<TcpPublicListener>> TcpPublicListener::Open(
    asio::any_io_executor executor, asio::ip::tcp::endpoint where,
    std::shared_ptr<TunnelPeer> peer) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen on public TCP port " + std::to_string(where.port()));
  auto self = std::make_shared<TcpPublicListener>(std::move(acceptor), std::move(peer));
  asio::co_spawn(executor, self->acceptLoop(), asio::detached);
  return self;
}

TcpPublicListener::TcpPublicListener(asio::ip::tcp::acceptor acceptor,
                                     std::shared_ptr<TunnelPeer> peer)
    : acceptor_(std::move(acceptor)), peer_(std::move(peer)) {
  port_ = acceptor_.local_endpoint().port();
}

void TcpPublicListener::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  // Copy: closing lets visitor coroutines finish and erase themselves.
  auto visitors = visitors_;
  for (const auto& visitor : visitors) visitor->Close();
}

asio::awaitable<void> TcpPublicListener::acceptLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (closed_) break;
    if (ec) {
      // A failed accept (say, out of descriptors) must not end the tunnel; the closed
      // acceptor is the only way out.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      co_await PauseAfterAcceptFailure(ec, kAcceptBackoff);
      continue;
    }
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto visitor = std::make_shared<Visitor>(std::move(socket));
    visitors_.insert(visitor);
    ++counts_.total;
    ++counts_.active;
    asio::co_spawn(acceptor_.get_executor(), serve(visitor), asio::detached);
  }
}

asio::awaitable<void> TcpPublicListener::serve(std::shared_ptr<Visitor> visitor) {
  auto self = shared_from_this();
  asio::error_code ec;
  const auto remote = visitor->socket.remote_endpoint(ec);
  if (!ec && !closed_) {
    auto channel = co_await peer_->OpenTcpVisitor(port_, remote);
    if (channel && !closed_) {
      visitor->channel = std::move(*channel);
      co_await visitor->channel->Relay(visitor->socket);
    } else if (channel) {
      (*channel)->Close();
    }
  }
  visitor->Close();
  visitors_.erase(visitor);
  --counts_.active;
}

}  // namespace kx::service
