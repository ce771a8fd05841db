#pragma once

#include <utility>

#include "net/error_code.h"
#include "relay/stream_relay.h"
#include "service/tunnel_peer.h"
#include "tunnel/datagram.h"

namespace kx::service {

/// FlowChannel over any Asio-style byte stream (an SSH channel in the service, a socket in
/// tests), with the framing of tunnel/datagram.h.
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
