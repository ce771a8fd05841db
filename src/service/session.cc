// One SSH connection of kxd from its handshake to its end: sign-in against the codes, the
// limits on how long a connection may go without a tunnel, the keep-alive probe, the takeover
// of a silent holder's tunnel by a newcomer with the same code, and the end, which cancels and
// awaits everything the session started.

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "service/service_core.h"
#include "ssh/algorithms.h"
#include "ssh/forwarding.h"
#include "ssh/socket_link.h"

namespace kx::service {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Keep-alive probes a connection may leave unanswered; at the next probe it is closed.
constexpr int kMaxUnanswered = 2;

// Key exchanges kxd offers: every one we implement except the finite-field groups, whose
// 4096- and 2048-bit arithmetic a client can ask for without doing any of its own (a canned
// public value) and which would hold up the io thread, and with it every attached tunnel, for
// tens of milliseconds per connection. The elliptic-curve exchanges cost well under one.
ssh::Algorithms serverAlgorithms() {
  ssh::Algorithms algorithms = ssh::DefaultAlgorithms();
  std::erase_if(algorithms.kex,
                [](const std::string& name) { return name.starts_with("diffie-hellman-"); });
  return algorithms;
}

// A request of the connection, through its handler while the session exists.
asio::awaitable<ssh::GlobalReply> answerRequest(std::weak_ptr<Session> weak, std::string_view name,
                                                ByteView data) {
  auto session = weak.lock();
  if (!session || !session->handler) co_return Refusal();
  auto handler = session->handler;
  co_return co_await handler->OnGlobalRequest(*session, name, data);
}

}  // namespace

void Session::End() {
  if (auto service = core.lock()) service->End(*this);
}

asio::awaitable<void> Session::Ended() {
  while (!ended) {
    const bool woken = co_await parked.Wait();
    if (!woken) break;
  }
}

void Session::Spawn(asio::awaitable<void> task) { tasks.Spawn(std::move(task)); }

// A connection that holds no tunnel when the time is up is closed: signed-in connections
// that attach nothing would otherwise hold descriptors and memory for free.
void ServiceCore::ArmAttachDeadline(const std::shared_ptr<Session>& session) {
  session->deadline.expires_after(config.timing.attach);
  session->deadline.async_wait(
      [weak_core = weak_from_this(), weak = std::weak_ptr(session)](asio::error_code ec) {
        auto core = weak_core.lock();
        auto s = weak.lock();
        if (!ec && core && s && !s->tcp && !s->udp) core->End(*s);
      });
}

// Asks for a keep-alive reply every probe interval; a connection that has left kMaxUnanswered
// probes without a reply is gone (a NAT that forgot it, a network that changed) and is closed,
// which frees its code for the client's next connection. A task of the session: it ends when
// the session does.
asio::awaitable<void> ServiceCore::Probe(std::shared_ptr<Session> session) {
  auto self = shared_from_this();
  asio::steady_timer next(executor);
  while (!session->ended) {
    next.expires_after(config.timing.probe_interval);
    auto [ec] = co_await next.async_wait(kTuple);
    if (ec || session->ended) co_return;
    if (session->unanswered >= kMaxUnanswered) {
      End(*session);
      co_return;
    }
    ++session->unanswered;
    session->tasks.Spawn([](std::shared_ptr<Session> s) -> asio::awaitable<void> {
      // Cancelled, the request fails like any other once the session closes its connection.
      co_await asio::this_coro::throw_if_cancelled(false);
      // Any reply, success or failure, shows the client is there.
      if (co_await s->connection->GlobalRequest(ssh::kKeepAliveRequest, true)) s->unanswered = 0;
    }(session));
  }
}

// Whether `session` replies to a keep-alive request within the takeover wait.
asio::awaitable<bool> ServiceCore::Answers(std::shared_ptr<Session> session) {
  auto self = shared_from_this();
  auto waiter = std::make_shared<asio::steady_timer>(executor, config.timing.takeover_wait);
  auto answered = std::make_shared<bool>(false);
  // A task of the holder: its end ends the request, and with it the wait.
  session->tasks.Spawn([](std::shared_ptr<Session> holder, std::shared_ptr<asio::steady_timer> done,
                          std::shared_ptr<bool> replied) -> asio::awaitable<void> {
    // Cancelled, the request fails like any other once the holder closes its connection.
    co_await asio::this_coro::throw_if_cancelled(false);
    *replied =
        (co_await holder->connection->GlobalRequest(ssh::kKeepAliveRequest, true)).has_value();
    done->cancel();
  }(session, waiter, answered));
  co_await waiter->async_wait(kTuple);
  co_return *answered;
}

// A code signs in again while a connection holds its tunnel: after a silent network loss the
// holder may be a ghost. One that does not answer at once is closed, so that the newcomer's
// attach gets the tunnel; one that answers keeps it.
asio::awaitable<void> ServiceCore::ReclaimFromSilentHolder(const Session& newcomer) {
  if (!newcomer.grant->code_hash) co_return;
  const auto it = holders.find(*newcomer.grant->code_hash);
  if (it == holders.end()) co_return;
  auto holder = it->second.lock();
  // A connection that asks again for its own code's tunnel is refused as before; asking it
  // for a reply here, on its own reader, could never be answered.
  if (!holder || holder.get() == &newcomer || holder->ended) co_return;
  if (co_await Answers(holder)) co_return;
  End(*holder);
}

void ServiceCore::End(Session& session) {
  if (session.ended) return;
  session.ended = true;
  if (session.handshaking) session.handshake->Cancel();
  session.deadline.cancel();
  session.parked.Notify();
  session.tasks.Cancel();
  Detach(session);
  if (session.connection) session.connection->Close();
}

asio::awaitable<void> ServiceCore::Serve(std::shared_ptr<Session> session, tcp::socket socket) {
  auto self = shared_from_this();
  // The callbacks below live as long as the session's timers or its SSH connection, which
  // the core owns through the session: they hold core and session weakly, so that no cycle
  // outlives a stop.
  std::weak_ptr<ServiceCore> weak_core = self;
  std::weak_ptr<Session> weak = session;

  ssh::ServerConfig server;
  server.host_keys.push_back(host_key);
  server.algorithms = serverAlgorithms();
  server.auth_policy = config.sign_in_policy;
  server.max_unsent_bytes = config.connection_unsent;
  server.check_password = [weak_core, weak](std::string_view user, ByteView password) {
    auto core = weak_core.lock();
    auto session = weak.lock();
    if (!core || !session) return false;
    auto grant = core->registry.Authenticate(user, AsText(password));
    if (!grant) return false;
    session->grant = grant;
    return true;
  };
  // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a named value).
  ssh::HandshakeBounds bounds{session->handshake, config.timing.handshake};
  auto established = co_await ssh::ServerHandshake(std::move(socket), std::move(server), bounds);
  session->handshaking = false;
  session->startup.reset();

  if (established && session->grant && !session->ended) {
    ssh::ConnectionOptions options;
    options.role = ssh::Role::kServer;
    options.windows = config.visitor_windows;
    options.global_requests = [weak](std::string_view name, ByteView data) {
      return answerRequest(weak, name, data);
    };
    session->connection =
        std::make_shared<ssh::Connection>(executor, std::move(established->link), options);
    session->handler = MakeOwnHandler(weak_core, weak, session->connection);
    if (config.wrap_handler) session->handler = config.wrap_handler(session->handler);
    session->handler->OnSignedIn(*session);
    ArmAttachDeadline(session);
    session->tasks.Spawn(Probe(session));
    co_await session->connection->Wait();
  }
  End(*session);
  // Nothing of the session outlives it.
  co_await session->tasks.Wait();
  LogSuppressed(*session);
  sessions.erase(session);
}

}  // namespace kx::service
