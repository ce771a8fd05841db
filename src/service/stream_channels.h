#pragma once

#include <utility>

#include "net/error_code.h"
#include "relay/stream_relay.h"
#include "service/tunnel_peer.h"
#include "tunnel/datagram.h"

namespace kx::service {

/// VisitorChannel over any Asio-style byte stream: an SSH channel in the service, a socket in
/// tests. The relay runs on the concrete stream, so a visitor's bytes pass through no virtual
/// call.
template <class Stream>
class StreamVisitorChannel final : public VisitorChannel {
 public:
  explicit StreamVisitorChannel(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<void> Relay(asio::ip::tcp::socket& visitor, relay::PairIdle& idle) override {
    relay::PairBuffers buffers;
    co_await relay::RelayPair(visitor, stream_, buffers, relay::PairEnd::kCloseOnFailure, &idle);
  }

  void Close() override { relay::CloseStream(stream_); }

 private:
  Stream stream_;
};

/// FlowChannel over the same kind of stream, with the framing of tunnel/datagram.h.
template <class Stream>
class StreamFlowChannel final : public FlowChannel {
 public:
  explicit StreamFlowChannel(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<Result<ByteView>> ReadDatagram(MutableByteView buffer) override {
    auto payload = co_await tunnel::ReadDatagram(stream_, buffer);
    if (!payload) co_return std::unexpected(net::ErrorFromCode(payload.error()));
    co_return *payload;
  }

  asio::awaitable<Result<void>> WriteDatagram(ByteView payload) override {
    if (auto ec = co_await tunnel::WriteDatagram(stream_, payload)) {
      co_return std::unexpected(net::ErrorFromCode(ec));
    }
    co_return Result<void>();
  }

  void Close() override { relay::CloseStream(stream_); }

 private:
  Stream stream_;
};

}  // namespace kx::service
