// The scene of the relay tests: a tunnel client and a tunnel service as two SSH connections
// joined in memory, the attempt's context, and local targets on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/forward.h"
#include "net/context.h"
#include "ssh/connection.h"
#include "ssh/connection_messages.h"
#include "ssh/memory_link.h"
#include "tests/support/async.h"
#include "tests/support/sockets.h"

namespace kx::testing {

/// What one side of a stream saw: the bytes, and whether and how it ended.
struct Seen {
  Bytes bytes;
  bool ended = false;
  std::error_code ec;
};

/// Reads `stream` into `seen` until it ends.
template <class Stream>
asio::awaitable<void> ReadToEnd(Stream& stream, Seen& seen) {
  std::uint8_t buffer[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseTuple);
    seen.bytes.insert(seen.bytes.end(), buffer, buffer + n);
    if (ec) {
      seen.ec = ec;
      break;
    }
  }
  seen.ended = true;
}

/// Writes all of `data` to `stream`.
template <class Stream>
asio::awaitable<std::error_code> WriteAll(Stream& stream, ByteView data) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), kUseTuple);
  co_return ec;
}

/// A local TCP target on 127.0.0.1 (port 0): serves every connection with `serve`, counting
/// them. The accept loop holds the state, so it may outlive the object.
class TcpTarget {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

  TcpTarget(asio::io_context& io, Serve serve) : state_(std::make_shared<State>(io)) {
    state_->serve = std::move(serve);
    asio::co_spawn(io, acceptLoop(state_), asio::detached);
  }
  ~TcpTarget() { Close(); }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }
  int accepted() const { return state_->accepted; }
  void Close() {
    std::error_code ignored;
    state_->acceptor.close(ignored);
  }

 private:
  struct State {
    explicit State(asio::io_context& io)
        : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    asio::ip::tcp::acceptor acceptor;
    Serve serve;
    int accepted = 0;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      ++state->accepted;
      asio::co_spawn(state->acceptor.get_executor(), state->serve(std::move(socket)),
                     asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

/// Echoes every byte until the end of the stream, then ends its own sending direction.
inline asio::awaitable<void> Echo(asio::ip::tcp::socket socket) {
  std::uint8_t buffer[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
    if (n > 0 && co_await WriteAll(socket, ByteView(buffer, n))) co_return;
    if (ec) break;
  }
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

/// A reproducible byte pattern, so every byte can be checked.
inline Bytes Pattern(std::size_t size, std::size_t seed = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 8));
  return out;
}

/// One attempt's scene: a tunnel client and a tunnel service as two SSH connections joined in
/// memory, and the attempt's context. Every object that a task may touch lives in the fixture,
/// so tasks still pending at the end never outlive what they use.
class RelayTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  /// Connects client and service; the service grants every "tcpip-forward" with port 8080
  /// (RFC 4254 §7.1).
  void Connect(ssh::ConnectionOptions client_options = {}) {
    auto [a, b] = ssh::MemoryLink::Pair(io_.get_executor());
    ssh::ConnectionOptions service_options;
    service_options.role = ssh::Role::kServer;
    service_options.global_requests = [](std::string_view,
                                         ByteView) -> asio::awaitable<ssh::GlobalReply> {
      co_return ssh::GlobalReply{true, Bytes{0, 0, 0x1f, 0x90}};
    };
    client_options.role = ssh::Role::kClient;
    client_.emplace(io_.get_executor(), std::move(a), client_options);
    service_.emplace(io_.get_executor(), std::move(b), service_options);
  }

  /// Runs `body` (a coroutine lambda whose captures outlive it) as a task of its own.
  template <class Body>
  void Spawn(Body body) {
    StartTask(io_, std::move(body));
  }

  /// Runs the io context until `done()` holds; false after `limit` without it.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto give_up = Clock::now() + limit;
    io_.restart();
    while (!done()) {
      if (Clock::now() >= give_up) return false;
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  /// A place for what one stream sees; it lives as long as the fixture.
  Seen& NewSeen() { return seen_.emplace_back(); }

  /// Opens a channel of `type` from the service, as its public side does for each visitor;
  /// null when the client refused it.
  ssh::Channel* OpenVisitor(std::string_view type) {
    Bytes extra;
    if (type == "forwarded-tcpip")
      ssh::EncodeForwardedTcpip(extra, {"0.0.0.0", 8080, "192.0.2.7", 40000});
    auto answered = std::make_shared<bool>(false);
    ssh::Channel* channel = &visitors_.emplace_back();
    Spawn([this, type, extra, channel, answered]() -> asio::awaitable<void> {
      auto opened = co_await service_->OpenChannel(type, extra);
      if (opened) *channel = std::move(*opened);
      *answered = true;
    });
    EXPECT_TRUE(RunUntil([&] { return *answered; }));
    return *channel ? channel : nullptr;
  }

  /// Reads `channel` to its end in a task of its own.
  Seen& ReadAll(ssh::Channel& channel) {
    Seen& seen = NewSeen();
    Spawn([&channel, &seen]() -> asio::awaitable<void> { co_await ReadToEnd(channel, seen); });
    return seen;
  }

  /// Closes the service's side of `channel` and waits until the client's close has arrived
  /// too, which the relay sends only once the pair or flow is done.
  bool AwaitClosed(ssh::Channel& channel) {
    (void)channel.Close();
    Seen& seen = ReadAll(channel);
    return RunUntil([&] { return seen.ended; });
  }

  /// Ends the attempt as the tunnel connection does: cancels its context and closes the SSH
  /// connection; then starts afresh with a new context and no connection.
  virtual void EndAttempt() {
    context_->Cancel();
    if (client_) client_->Close();
    if (service_) service_->Close();
    RunUntilIdle(io_);
    client_.reset();
    service_.reset();
    context_ = net::Context::Make(io_.get_executor());
  }

  void TearDown() override {
    EndAttempt();
    for (auto& target : targets_) target->Close();
    RunUntilIdle(io_);
  }

  asio::io_context io_;
  std::deque<Seen> seen_;
  net::ContextPtr context_ = net::Context::Make(io_.get_executor());
  std::optional<ssh::Connection> client_;
  std::optional<ssh::Connection> service_;
  std::deque<ssh::Channel> visitors_;
  std::deque<std::unique_ptr<TcpTarget>> targets_;
};

}  // namespace kx::testing
