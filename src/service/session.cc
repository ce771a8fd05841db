// One SSH connection of kxd from its handshake to its end: sign-in against the codes, the
// limits on how long a connection may go without a tunnel, the keep-alive probe (and with it
// the check that the attached tunnel's code still holds), the takeover of a silent holder's
// tunnel by a newcomer with the same code, and the end, which cancels and awaits everything the
// session started.

#include "service/session.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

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

}  // namespace

Session::Session(std::weak_ptr<ServiceCore> service, asio::any_io_executor executor,
                 tcp::endpoint client, ConnectionGate::Ticket startup, ConnectionGate::Ticket place)
    : service_(std::move(service)),
      executor_(executor),
      client_(client),
      source_(SourceNetwork(client.address())),
      startup_(std::move(startup)),
      place_(std::move(place)),
      handshake_(net::Context::Make(executor)),
      deadline_(executor),
      parked_(executor),
      tasks_(executor) {}

// A request of the connection, through its handler while the session exists.
asio::awaitable<ssh::GlobalReply> Session::handleRequest(std::weak_ptr<Session> weak,
                                                         std::string_view name, ByteView data) {
  auto session = weak.lock();
  if (!session || !session->handler_) co_return Refusal();
  auto handler = session->handler_;
  co_return co_await handler->OnGlobalRequest(*session, name, data);
}

void Session::End() {
  if (ended_) return;
  ended_ = true;
  if (handshaking_) handshake_->Cancel();
  deadline_.cancel();
  parked_.Notify();
  tasks_.Cancel();
  detach();
  if (connection_) connection_->Close();
}

asio::awaitable<void> Session::Ended() {
  while (!ended_) {
    const bool woken = co_await parked_.Wait();
    if (!woken) break;
  }
}

void Session::Spawn(asio::awaitable<void> task) { tasks_.Spawn(std::move(task)); }

// A connection that holds no tunnel when the time is up is closed: signed-in connections
// that attach nothing would otherwise hold descriptors and memory for free.
void Session::armAttachDeadline(std::chrono::milliseconds limit) {
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto session = weak.lock();
    if (!ec && session && !session->tunnel_) session->End();
  });
}

// Asks for a keep-alive reply every probe interval; a connection that has left kMaxUnanswered
// probes without a reply is gone (a NAT that forgot it, a network that changed) and is closed,
// which frees its code for the client's next connection. A task of the session: it ends when
// the session does.
asio::awaitable<void> Session::probe(std::chrono::milliseconds interval) {
  asio::steady_timer next(executor_);
  while (!ended_) {
    next.expires_after(interval);
    auto [ec] = co_await next.async_wait(kTuple);
    if (ec || ended_) co_return;
    if (!codeStillHolds()) {
      End();
      co_return;
    }
    if (unanswered_ >= kMaxUnanswered) {
      End();
      co_return;
    }
    ++unanswered_;
    tasks_.Spawn([](Session* s) -> asio::awaitable<void> {
      // Cancelled, the request fails like any other once the session closes its connection.
      co_await asio::this_coro::throw_if_cancelled(false);
      // Any reply, success or failure, shows the client is there.
      if (co_await s->connection_->GlobalRequest(ssh::kKeepAliveRequest, true)) s->unanswered_ = 0;
    }(this));
  }
}

// At each probe the attached tunnel's code is read again: one paused, revoked or changed since
// the attach loses its tunnel, and the connection ends, so that the client's next sign-in meets
// the code as it is now. A codes file that cannot be read decides nothing: the tunnel stays,
// and the first such check of a spell leaves a line.
bool Session::codeStillHolds() {
  if (!tunnel_ || !grant_ || !grant_->code_hash) return true;
  auto service = service_.lock();
  if (!service) return true;
  const auto standing = service->registry().Check(*grant_);
  if (!standing) {
    if (!code_undecided_) {
      service->Log(source_, "code check undecided, tunnel kept: " + standing.error().message());
    }
    code_undecided_ = true;
    return true;
  }
  code_undecided_ = false;
  using Standing = Registry::Standing;
  if (*standing == Standing::kHolds) return true;
  // The start of the hash names the code for `kxd code list`; the code itself is never known.
  const std::string what = *standing == Standing::kPaused    ? "paused"
                           : *standing == Standing::kRevoked ? "revoked"
                                                             : "changed";
  service->Log(source_, "code " + Hex(*grant_->code_hash).substr(0, 12) + " " + what + ": tunnel " +
                            tunnel_->public_address + " closed");
  return false;
}

// Whether the session replies to a keep-alive request within `wait`.
asio::awaitable<bool> Session::answersKeepAlive(std::chrono::milliseconds wait) {
  auto self = shared_from_this();  // the caller's coroutine, not a task of this session
  struct Asking {
    Asking(const asio::any_io_executor& executor, std::chrono::milliseconds wait)
        : waiter(executor, wait) {}
    asio::steady_timer waiter;
    bool done = false;
    bool answered = false;
  };
  auto asking = std::make_shared<Asking>(executor_, wait);
  // A task of this session: its end ends the request, and with it the wait.
  tasks_.Spawn([](Session* holder, std::shared_ptr<Asking> asked) -> asio::awaitable<void> {
    // Cancelled, the request fails like any other once the holder closes its connection.
    co_await asio::this_coro::throw_if_cancelled(false);
    asked->answered =
        (co_await holder->connection_->GlobalRequest(ssh::kKeepAliveRequest, true)).has_value();
    asked->done = true;
    asked->waiter.cancel();
  }(this, asking));
  // A connection that has ended (its session may not know yet) fails the request before the
  // task first waits: then there is nothing to wait for.
  if (!asking->done) co_await asking->waiter.async_wait(kTuple);
  co_return asking->answered;
}

// A code signs in again while a connection holds its tunnel: after a silent network loss the
// holder may be a ghost. One that does not answer at once is closed, so that the newcomer's
// attach gets the tunnel; one that answers keeps it.
asio::awaitable<void> Session::reclaimFromSilentHolder(ServiceCore& service) {
  if (!grant_->code_hash) co_return;
  auto holder = service.registry().Holder(*grant_->code_hash);
  // A connection that asks again for its own code's tunnel is refused as before; asking it
  // for a reply here, on its own reader, could never be answered.
  if (!holder || holder.get() == this || holder->ended_) co_return;
  if (co_await holder->answersKeepAlive(service.config().timing.takeover_wait)) co_return;
  holder->End();
}

asio::awaitable<void> Session::Run(tcp::socket socket, std::chrono::nanoseconds handshake_limit) {
  auto self = shared_from_this();
  auto service = service_.lock();
  if (!service) co_return;
  const ServiceConfig& config = service->config();
  // The callbacks below live as long as the session's timers or its SSH connection, which
  // the session owns: they hold the session and the service weakly, so that no cycle outlives
  // a stop.
  std::weak_ptr<Session> weak = self;

  ssh::ServerConfig server;
  server.host_keys.push_back(service->host_key());
  server.algorithms = serverAlgorithms();
  server.auth_policy = config.sign_in_policy;
  server.max_unsent_bytes = config.connection_unsent;
  server.check_password = [weak_service = service_, weak](
                              std::string_view user, ByteView password) -> std::optional<bool> {
    auto core = weak_service.lock();
    auto session = weak.lock();
    if (!core || !session) return false;
    auto grant = core->registry().Authenticate(user, AsText(password));
    if (!grant) {
      // Not "wrong code": the connection ends with words that tell the client to try again.
      // The line names the file, never what the client sent.
      core->Log(session->source_, "sign-in undecided: " + grant.error().message());
      return std::nullopt;
    }
    if (!*grant) return false;
    session->grant_ = *grant;
    return true;
  };
  // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a named value).
  ssh::HandshakeBounds bounds{handshake_, handshake_limit};
  auto established = co_await ssh::ServerHandshake(std::move(socket), std::move(server), bounds);
  handshaking_ = false;
  startup_.reset();

  if (established && grant_ && !ended_) {
    ssh::ConnectionOptions options;
    options.role = ssh::Role::kServer;
    options.windows = config.visitor_windows;
    options.global_requests = [weak](std::string_view name, ByteView data) {
      return handleRequest(weak, name, data);
    };
    connection_ =
        std::make_shared<ssh::Connection>(executor_, std::move(established->link), options);
    handler_ = MakeOwnHandler(weak, connection_);
    if (config.wrap_handler) handler_ = config.wrap_handler(handler_);
    handler_->OnSignedIn(*this);
    armAttachDeadline(config.timing.attach);
    tasks_.Spawn(probe(config.timing.probe_interval));
    co_await connection_->Wait();
  }
  End();
  // Nothing of the session outlives it: its tasks and its closed tunnels' coroutines. Should
  // the service's stop cancel this coroutine meanwhile, the wait goes on.
  co_await tasks_.Join();
  service->LogSuppressed(source_);
}

}  // namespace kx::service
