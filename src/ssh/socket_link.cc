#include "ssh/socket_link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/bounded.h"
#include "net/event.h"

namespace kx::ssh {
namespace {

using asio::ip::tcp;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Everything a link and its writer coroutine share. The writer holds its own reference, so the
// state outlives the link until the writer has seen the close.
struct LinkState {
  LinkState(tcp::socket s, std::unique_ptr<Transport> t, std::size_t max_unsent)
      : socket(std::move(s)),
        core(std::move(t)),
        max_unsent_bytes(max_unsent),
        write_wake(socket.get_executor()),
        room(socket.get_executor()) {}

  // Ends the link with `e` unless it has ended already; queued output (a disconnect message)
  // is still written by the writer before the socket closes.
  void End(Error e) {
    if (ended) return;
    ended = true;
    error = std::move(e);
    WakeWriter();
    room.Notify();
  }

  void CloseNow() {
    if (!ended) {
      ended = true;
      error = Error::Plain("SSH connection closed");
    }
    closed = true;
    on_room = nullptr;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    write_wake.Notify();
    room.Notify();
  }

  void WakeWriter() { write_wake.Notify(); }

  // True while we stop reading the peer because it leaves too much of our output unsent: it
  // does not read what we wrote, or it does not answer a key exchange while it makes us answer
  // (the messages held until the exchange ends count too). Our own bulk senders stop at the
  // high-water mark, far below the bound, so a peer that completes its key exchange within a
  // round trip never meets it; one that does not is left holding no more than the bound, until
  // the keep-alive gives up on it.
  bool ReadingStopped() const { return core->queued_bytes() + in_flight > max_unsent_bytes; }

  tcp::socket socket;
  std::unique_ptr<Transport> core;
  // Output waiting to be written above which we stop reading the peer, in bytes: a peer that
  // makes us answer (unknown messages, requests) but never reads cannot grow our memory without
  // bound.
  std::size_t max_unsent_bytes;
  net::Event write_wake;
  net::Event room;
  std::function<void()> on_room;
  RawBytes write_buf;
  std::size_t in_flight = 0;
  bool ended = false;
  bool closed = false;
  Error error;
};

asio::awaitable<void> writeLoop(std::shared_ptr<LinkState> s) {
  while (!s->closed) {
    if (!s->core->HasOutput()) {
      if (s->ended) break;
      co_await s->write_wake.Wait();
      continue;
    }
    // All queued packets go out in one write; the core fills a fresh buffer meanwhile.
    s->core->TakeOutput(s->write_buf);
    s->in_flight = s->write_buf.size();
    auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(s->write_buf), kUseTuple);
    s->in_flight = 0;
    s->write_buf.clear();
    if (ec) {
      s->End(Error::Plain("SSH connection lost"));
      break;
    }
    s->room.Notify();
    // Writers that found no room add their packets now, so they go out in the next write.
    if (s->on_room) s->on_room();
  }
  s->CloseNow();
}

class SocketLink final : public MessageLink {
 public:
  explicit SocketLink(std::shared_ptr<LinkState> state) : state_(std::move(state)) {
    // The writer is owned by the link: it holds the state, and ends once the link is closed
    // (Close(), the destructor, or a failed write), after writing what was queued.
    asio::co_spawn(state_->socket.get_executor(), writeLoop(state_), asio::detached);
  }
  ~SocketLink() override { Close(); }

  Result<void> Send(std::initializer_list<ByteView> parts) override {
    LinkState& s = *state_;
    if (s.ended) return std::unexpected(s.error);
    auto r = s.core->Send(parts);
    if (!r) {
      s.End(r.error());
      return r;
    }
    s.WakeWriter();
    return {};
  }

  bool HasRoom() const override { return hasRoom(*state_); }

  void SetRoomHandler(std::function<void()> handler) override {
    if (!state_->closed) state_->on_room = std::move(handler);
  }

  asio::awaitable<Result<ByteView>> Receive() override {
    auto s = state_;
    while (true) {
      if (s->ended) co_return std::unexpected(s->error);
      auto m = s->core->Poll();
      if (s->core->HasOutput()) s->WakeWriter();
      if (!m) {
        s->End(m.error());
        co_return std::unexpected(s->error);
      }
      if (*m) co_return **m;
      while (!s->ended && s->ReadingStopped()) {
        if (!co_await s->room.Wait()) co_return Fail(ErrorKind::kCancelled, "cancelled");
      }
      if (s->ended) co_return std::unexpected(s->error);
      auto buf = s->core->ReadBuffer();
      auto [ec, n] =
          co_await s->socket.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
      if (ec) {
        s->End(Error::Plain(ec == asio::error::eof ? "SSH connection closed by peer"
                                                   : "SSH connection lost"));
        co_return std::unexpected(s->error);
      }
      s->core->Received(n);
    }
  }

  void Close() override { state_->CloseNow(); }

 private:
  static bool hasRoom(const LinkState& s) {
    return s.ended || s.core->queued_bytes() + s.in_flight <= kHighWaterBytes;
  }

  std::shared_ptr<LinkState> state_;
};

// Drives the core until it has authenticated, writing its output directly (no writer yet).
// Stops at the bounds' deadline, at the context's cancellation and at the awaiting coroutine's
// own cancellation; after each wait the first that came decides the error.
asio::awaitable<Result<std::shared_ptr<LinkState>>> handshake(tcp::socket socket,
                                                              TransportConfig config,
                                                              std::size_t max_unsent_bytes,
                                                              HandshakeBounds bounds) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto core = Transport::Create(std::move(config));
  if (!core) {
    socket.close(ignored);
    co_return std::unexpected(core.error());
  }
  auto s = std::make_shared<LinkState>(std::move(socket), std::move(*core), max_unsent_bytes);
  // The first of the deadline, the context's cancellation and the coroutine's own ends the
  // handshake: closing the socket completes the pending read or write. Once the handshake has
  // returned, the link is no longer theirs to close.
  // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a co_await among a
  // constructor's arguments).
  auto own = co_await asio::this_coro::cancellation_state;
  net::BoundedOperation interruption(
      s->socket.get_executor(), bounds.context, bounds.limit, own, [s](net::StopReason why) {
        if (s->ended) return;
        s->End(why == net::StopReason::kTimedOut
                   ? Error(ErrorKind::kTimedOut, "SSH handshake timed out")
                   : Error(ErrorKind::kCancelled, "SSH handshake cancelled"));
        s->CloseNow();
      });
  // Once the coroutine is cancelled no further operation may be awaited, so every wait is
  // followed by this check; a cancelled context counts at once, before its hook has run.
  auto stopped = [&] {
    interruption.Check();
    return s->ended;
  };
  auto finish = [&](Result<std::shared_ptr<LinkState>> result) {
    interruption.Finish();
    if (!result) s->CloseNow();
    return result;
  };

  RawBytes out;
  while (!stopped()) {
    auto m = s->core->Poll();
    if (s->core->HasOutput()) {
      // A failure leaves a disconnect message queued; it is sent on a best-effort basis.
      s->core->TakeOutput(out);
      auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(out), kUseTuple);
      if (stopped()) break;
      if (ec && m) co_return finish(Fail("connection lost during SSH handshake"));
    }
    if (!m) co_return finish(std::unexpected(m.error()));
    if (s->core->authenticated()) co_return finish(s);
    auto buf = s->core->ReadBuffer();
    auto [ec, n] =
        co_await s->socket.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (stopped()) break;
    if (ec) {
      co_return finish(Fail(ec == asio::error::eof ? "connection closed during SSH handshake"
                                                   : "connection lost during SSH handshake"));
    }
    s->core->Received(n);
  }
  co_return finish(std::unexpected(s->error));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<MessageLink>>> ClientHandshake(tcp::socket socket,
                                                                      ClientConfig config,
                                                                      HandshakeBounds bounds) {
  TransportConfig t;
  t.role = Role::kClient;
  if (config.algorithms) t.algorithms = std::move(*config.algorithms);
  t.rekey_bytes = config.rekey_bytes;
  t.user = std::move(config.user);
  t.password = std::move(config.password);
  t.pinned_host_key = std::move(config.host_key);
  auto s = co_await handshake(std::move(socket), std::move(t), kDefaultMaxUnsentBytes,
                              std::move(bounds));
  if (!s) co_return std::unexpected(s.error());
  co_return std::unique_ptr<MessageLink>(std::make_unique<SocketLink>(std::move(*s)));
}

asio::awaitable<Result<ServerSession>> ServerHandshake(tcp::socket socket, ServerConfig config,
                                                       HandshakeBounds bounds) {
  TransportConfig t;
  t.role = Role::kServer;
  if (config.algorithms) t.algorithms = std::move(*config.algorithms);
  t.rekey_bytes = config.rekey_bytes;
  t.host_keys = std::move(config.host_keys);
  t.check_password = std::move(config.check_password);
  t.auth_policy = std::move(config.auth_policy);
  auto s = co_await handshake(std::move(socket), std::move(t), config.max_unsent_bytes,
                              std::move(bounds));
  if (!s) co_return std::unexpected(s.error());
  ServerSession session;
  session.user = (*s)->core->user();
  session.link = std::make_unique<SocketLink>(std::move(*s));
  co_return session;
}

// The unbounded forms are not coroutines and pass the bounds as a value of their own. g++ 12:
// see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a by-value parameter from a default
// argument).
asio::awaitable<Result<std::unique_ptr<MessageLink>>> ClientHandshake(tcp::socket socket,
                                                                      ClientConfig config) {
  return ClientHandshake(std::move(socket), std::move(config), HandshakeBounds{});
}

asio::awaitable<Result<ServerSession>> ServerHandshake(tcp::socket socket, ServerConfig config) {
  return ServerHandshake(std::move(socket), std::move(config), HandshakeBounds{});
}

}  // namespace kx::ssh
