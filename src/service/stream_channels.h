#pragma once

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "service/tunnel_peer.h"
#include "tunnel/datagram.h"

namespace kx::service {

/// VisitorChannel over any byte stream with async_read_some / async_write_some (an SSH
/// channel in the service, a socket in tests) and members ShutdownSend() and Close().
template <class Stream>
class StreamVisitorChannel final : public VisitorChannel {
 public:
  explicit StreamVisitorChannel(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<asio::error_code, std::size_t>> ReadSome(
      MutableByteView buffer) override {
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair{asio::error_code(ec), std::size_t(n)};
  }

  asio::awaitable<asio::error_code> WriteAll(ByteView data) override {
    while (!data.empty()) {
      auto [ec, n] =
          co_await stream_.async_write_some(asio::buffer(data.data(), data.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return asio::error_code(ec);
      if (n == 0) co_return asio::error_code(asio::error::broken_pipe);
      data = data.subspan(n);
    }
    co_return asio::error_code();
  }

  void ShutdownSend() override { stream_.ShutdownSend(); }
  void Close() override { stream_.Close(); }

  Stream& stream() { return stream_; }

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
    if (!payload) co_return Fail(payload.error().message());
    co_return *payload;
  }

  asio::awaitable<Result<void>> WriteDatagram(ByteView payload) override {
    if (auto ec = co_await tunnel::WriteDatagram(stream_, payload)) co_return Fail(ec.message());
    co_return Result<void>();
  }

  void Close() override { stream_.Close(); }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
};

}  // namespace kx::service
