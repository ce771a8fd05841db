#include "service/service.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <random>
#include <set>

#include "base/encoding.h"
#include "net/context.h"
#include "net/event.h"
#include "net/task_group.h"
#include "service/host_key.h"
#include "service/log_budget.h"
#include "service/metadata_server.h"
#include "service/public_tcp.h"
#include "service/registry.h"
#include "service/stream_channels.h"
#include "ssh/algorithms.h"
#include "ssh/connection.h"
#include "ssh/forwarding.h"
#include "ssh/socket_link.h"
#include "ssh/wire.h"
#include "tunnel/connection_info.h"
#include "tunnel/names.h"

namespace kx::service {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Keep-alive probes a connection may leave unanswered; at the next probe it is closed.
constexpr int kMaxUnanswered = 2;
// The longest address reply clients accept.
constexpr std::size_t kAddressLimit = 1024;  // bytes

std::string bracketed(std::string_view host) {
  std::string out(host);
  return host.find(':') != std::string_view::npos ? "[" + out + "]" : out;
}

// The visitor's IP as a literal; IPv4 visitors of a dual-stack socket in their IPv4 form.
std::string ipText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

Result<asio::ip::address> resolveHost(asio::any_io_executor executor, const std::string& host) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  tcp::resolver resolver(executor);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return Fail("cannot resolve " + host);
  return results.begin()->endpoint().address();
}

ssh::GlobalReply refuse() { return ssh::GlobalReply{false, {}}; }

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

// Opens one channel per visitor on the tunnel's SSH connection, through its handler.
class SshPeer final : public TunnelPeer {
 public:
  SshPeer(std::shared_ptr<SessionHandler> handler, std::string connected_address)
      : handler_(std::move(handler)), connected_address_(std::move(connected_address)) {}

  asio::awaitable<Result<std::unique_ptr<VisitorChannel>>> OpenTcpVisitor(
      std::uint16_t bound_port, tcp::endpoint visitor) override {
    Bytes extra;
    const std::string originator = ipText(visitor.address());
    ssh::EncodeForwardedTcpip(extra, {connected_address_, bound_port, originator, visitor.port()});
    auto channel = co_await handler_->OpenChannel(ssh::kForwardedTcpip, extra);
    if (!channel) co_return std::unexpected(channel.error());
    co_return std::make_unique<StreamVisitorChannel<ssh::Channel>>(std::move(*channel));
  }

  asio::awaitable<Result<std::unique_ptr<FlowChannel>>> OpenUdpFlow(udp::endpoint visitor,
                                                                    bool& client_full) override {
    // The originator, laid out as in "forwarded-tcpip"; the client need not read it.
    Bytes extra;
    const std::string originator = ipText(visitor.address());
    ssh::EncodeOriginator(extra, {originator, visitor.port()});
    auto channel = co_await handler_->OpenChannel(tunnel::kUdpChannelType, extra);
    if (!channel) {
      // RFC 4254 §5.1: the client has no free place for a flow ("too many visitors").
      client_full = channel.error().kind() == ErrorKind::kChannelRefused &&
                    channel.error().peer_code() == ssh::kOpenResourceShortage;
      co_return std::unexpected(channel.error());
    }
    co_return std::make_unique<StreamFlowChannel<ssh::Channel>>(std::move(*channel));
  }

 private:
  std::shared_ptr<SessionHandler> handler_;
  std::string connected_address_;
};

}  // namespace

struct ServiceCore;

/// One SSH connection from its accept to its end, with the tunnel it attached.
struct Session final : SessionControl, std::enable_shared_from_this<Session> {
  Session(std::weak_ptr<ServiceCore> service, asio::any_io_executor executor,
          asio::ip::address source_network)
      : core(std::move(service)),
        executor(executor),
        handshake(net::Context::Make(executor)),
        deadline(executor),
        parked(executor),
        tasks(executor),
        source(source_network) {}

  void End() override;
  asio::awaitable<void> Ended() override;
  void Spawn(asio::awaitable<void> task) override;

  std::weak_ptr<ServiceCore> core;
  asio::any_io_executor executor;

  net::ContextPtr handshake;  // cancelled to end the handshake
  bool handshaking = true;
  std::optional<ConnectionGate::Ticket> startup;  // a place among unauthenticated connections
  ConnectionGate::Ticket place;                   // a place among all connections
  bool ended = false;
  asio::steady_timer deadline;  // attach limit
  net::Event parked;            // Ended() waits here
  // Everything the session runs besides its own coroutine (the probe and its keep-alive
  // requests, tasks of its handler): cancelled by End(), awaited before the session lets go.
  net::TaskGroup tasks;
  int unanswered = 0;  // keep-alive probes without a reply
  std::optional<Grant> grant;
  std::shared_ptr<ssh::Connection> connection;
  std::shared_ptr<SessionHandler> handler;  // kxd's own, or a decorator around it
  std::optional<Registry::Claim> claim;
  std::shared_ptr<TcpPublicListener> tcp;
  std::shared_ptr<UdpPublicSocket> udp;
  std::string public_address;
  asio::ip::address source;  // the client's network, whose log budget its lines spend
};

asio::awaitable<ssh::GlobalReply> OnGlobalRequestOf(std::weak_ptr<ServiceCore> weak_core,
                                                    std::weak_ptr<Session> weak,
                                                    std::string_view name, ByteView data);

struct ServiceCore : std::enable_shared_from_this<ServiceCore> {
  ServiceCore(asio::any_io_executor ex, ServiceConfig cfg, ssh::PrivateHostKey key)
      : executor(ex),
        config(std::move(cfg)),
        registry(config.codes_path, config.anonymous),
        host_key(std::move(key)),
        acceptor(ex),
        startups(config.startups),
        connections(config.connections),
        log_pacer(LogPacing{.source_burst = config.log_burst,
                            .source_refill = config.timing.log_refill,
                            .overall_burst = config.log_overall_burst,
                            .overall_refill = config.timing.log_overall_refill},
                  LogPacer::Clock::now()) {}

  asio::any_io_executor executor;
  ServiceConfig config;
  Registry registry;
  ssh::PrivateHostKey host_key;
  tcp::acceptor acceptor;
  asio::ip::address public_bind;
  std::uint16_t ssh_port = 0;
  std::unique_ptr<MetadataServer> metadata;
  std::set<std::shared_ptr<Session>> sessions;
  // The connection that holds each code's tunnel.
  std::map<std::array<std::uint8_t, 32>, std::weak_ptr<Session>> holders;
  ConnectionGate startups;
  ConnectionGate connections;
  std::minstd_rand random{std::random_device{}()};  // early drops only: need not be secret
  bool stopped = false;
  LogPacer log_pacer;

  // Writes a line that `session` caused, within its network's log budget and the overall one:
  // a client that attaches and detaches in a loop, or reconnects for each attach, must not fill
  // the disk. The count of lines left out is written before the next line written, or when a
  // connection ends if its network's budget allows.
  void Log(const Session& session, const std::string& line) {
    if (!config.log || !log_pacer.Take(session.source, LogPacer::Clock::now())) return;
    writeSuppressed();
    config.log(line);
  }
  void LogSuppressed(const Session& session) {
    if (config.log && log_pacer.suppressed() > 0 &&
        log_pacer.TakeForCount(session.source, LogPacer::Clock::now())) {
      writeSuppressed();
    }
  }
  void writeSuppressed() {
    const std::size_t suppressed = log_pacer.TakeSuppressed();
    if (suppressed > 0) config.log(std::to_string(suppressed) + " log lines suppressed");
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Session> session, tcp::socket socket);
  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(std::weak_ptr<Session> weak,
                                                    std::string_view name, ByteView data);
  ssh::GlobalReply Attach(Session& session, bool tcp_tunnel, std::string_view bind_address,
                          bool reply_port);
  void Detach(Session& session);
  void ArmAttachDeadline(const std::shared_ptr<Session>& session);
  asio::awaitable<void> Probe(std::shared_ptr<Session> session);
  asio::awaitable<bool> Answers(std::shared_ptr<Session> session);
  asio::awaitable<void> ReclaimFromSilentHolder(const Session& newcomer);
  void End(Session& session);
  void Stop();
};

namespace {

// kxd's own handler of a signed-in connection: the service's answers, and channels opened on
// the connection itself.
class OwnHandler final : public SessionHandler {
 public:
  OwnHandler(std::weak_ptr<ServiceCore> core, std::weak_ptr<Session> session,
             std::shared_ptr<ssh::Connection> connection)
      : core_(std::move(core)), session_(std::move(session)), connection_(std::move(connection)) {}

  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(SessionControl&, std::string_view name,
                                                    ByteView data) override {
    co_return co_await OnGlobalRequestOf(core_, session_, name, data);
  }
  asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                    ByteView extra) override {
    co_return co_await connection_->OpenChannel(type, extra);
  }

 private:
  std::weak_ptr<ServiceCore> core_;
  std::weak_ptr<Session> session_;
  std::shared_ptr<ssh::Connection> connection_;
};

// A request of the connection, through its handler while the session exists.
asio::awaitable<ssh::GlobalReply> answerRequest(std::weak_ptr<Session> weak, std::string_view name,
                                                ByteView data) {
  auto session = weak.lock();
  if (!session || !session->handler) co_return refuse();
  auto handler = session->handler;
  co_return co_await handler->OnGlobalRequest(*session, name, data);
}

}  // namespace

void ServiceCore::Detach(Session& session) {
  VisitorCounts counts;
  if (session.tcp) {
    counts = session.tcp->counts();
    session.tcp->Close();
    session.tcp.reset();
  } else if (session.udp) {
    counts = session.udp->counts();
    session.udp->Close();
    session.udp.reset();
  } else {
    return;
  }
  session.claim.reset();
  if (session.grant->code_hash) holders.erase(*session.grant->code_hash);
  Log(session, "tunnel detached: " + std::string(ProtocolName(session.grant->protocol)) + " " +
                   session.public_address + ", visitors served " + std::to_string(counts.total));
}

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
// which frees its code for the client's next connection.
// A task of the session: it ends when the session does.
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

void ServiceCore::Stop() {
  if (stopped) return;
  stopped = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  auto all = std::move(sessions);
  sessions.clear();
  for (const auto& session : all) End(*session);
  if (metadata) metadata->Stop();
}

asio::awaitable<void> ServiceCore::AcceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (stopped) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      co_await PauseAfterAcceptFailure(ec, config.timing.accept_backoff);
      continue;
    }
    asio::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    auto place = connections.Admit(remote.address(), random() % 100);
    auto startup = place ? startups.Admit(remote.address(), random() % 100) : std::nullopt;
    if (!startup) {
      // Dropped before a single byte: the cheapest answer to a flood.
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    // The kernel's own probes find peers that vanished without a word (a NAT that forgot
    // the connection, a machine switched off).
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    auto session =
        std::make_shared<Session>(weak_from_this(), executor, SourceNetwork(remote.address()));
    session->startup = std::move(*startup);
    session->place = std::move(*place);
    sessions.insert(session);
    asio::co_spawn(executor, Serve(session, std::move(socket)), asio::detached);
  }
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
  // A named value: g++ 12 destroys a braced temporary inside co_await twice.
  ssh::HandshakeBounds bounds{session->handshake, config.timing.handshake};
  auto established = co_await ssh::ServerHandshake(std::move(socket), std::move(server), bounds);
  session->handshaking = false;
  session->startup.reset();

  if (established && session->grant && !session->ended) {
    ssh::ConnectionOptions options;
    options.role = ssh::Role::kServer;
    options.receive_window = config.visitor_buffer;
    options.global_requests = [weak](std::string_view name, ByteView data) {
      return answerRequest(weak, name, data);
    };
    session->connection =
        std::make_shared<ssh::Connection>(executor, std::move(established->link), options);
    session->handler = std::make_shared<OwnHandler>(weak_core, weak, session->connection);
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

ssh::GlobalReply ServiceCore::Attach(Session& session, bool tcp_tunnel,
                                     std::string_view bind_address, bool reply_port) {
  if (session.tcp || session.udp) return refuse();
  if (!registry.StillValid(*session.grant)) return refuse();
  auto claim = registry.Attach(*session.grant);
  if (!claim) return refuse();
  // "forwarded-tcpip" offers name the address the client asked to bind (RFC 4254 §7.2), which
  // is how clients match an offer to their forward ("0.0.0.0" from kx, "localhost" from
  // OpenSSH's default).
  auto peer = std::make_shared<SshPeer>(session.handler, std::string(bind_address));
  // A code's tunnel binds the code's own port. An anonymous one takes a free port of the
  // anonymous range that no code line holds, paused or not, so that it can never receive a
  // code's visitors.
  std::set<std::uint16_t> code_ports;
  PortRange range{session.grant->port, session.grant->port};
  if (!session.grant->code_hash) {
    auto held = registry.CodePorts();
    if (!held) return refuse();
    code_ports = std::move(*held);
    range = config.anonymous_ports;
  }
  const auto port = PickPort(range, code_ports, [&](std::uint16_t candidate) {
    if (tcp_tunnel) {
      auto listener = TcpPublicListener::Open(executor, tcp::endpoint(public_bind, candidate), peer,
                                              config.timing.tcp);
      if (listener) session.tcp = *listener;
      return listener.has_value();
    }
    auto socket = UdpPublicSocket::Open(executor, udp::endpoint(public_bind, candidate), peer,
                                        config.timing.udp);
    if (socket) session.udp = *socket;
    return socket.has_value();
  });
  if (!port) return refuse();
  session.claim = std::move(*claim);
  if (session.grant->code_hash) holders[*session.grant->code_hash] = session.weak_from_this();
  const std::string_view protocol = ProtocolName(session.grant->protocol);
  session.public_address = PublicAddress(protocol, config.public_host, *port);
  Log(session, "tunnel attached: " + std::string(protocol) + " " + session.public_address);

  ssh::GlobalReply reply{true, {}};
  // RFC 4254 §7.1: the bound port is in the reply only when the client asked for port 0.
  if (reply_port) ssh::EncodeBoundPort(reply.data, *port);
  return reply;
}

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

// Answers through the core while it exists; a refusal once it is gone.
asio::awaitable<ssh::GlobalReply> OnGlobalRequestOf(std::weak_ptr<ServiceCore> weak_core,
                                                    std::weak_ptr<Session> weak,
                                                    std::string_view name, ByteView data) {
  auto core = weak_core.lock();
  if (!core) co_return refuse();
  co_return co_await core->OnGlobalRequest(std::move(weak), name, data);
}

asio::awaitable<ssh::GlobalReply> ServiceCore::OnGlobalRequest(std::weak_ptr<Session> weak,
                                                               std::string_view name,
                                                               ByteView data) {
  auto self = shared_from_this();
  auto session = weak.lock();
  if (!session || session->ended || !session->grant) co_return refuse();
  const bool udp_user = session->grant->protocol == Protocol::kUdp;

  if (name == ssh::kTcpipForward) {
    // Bytes after the layout are tolerated, as they always were.
    auto request = ssh::DecodeForwardRequest(data, ssh::Trailing::kIgnored);
    if (udp_user || !request) co_return refuse();
    co_await ReclaimFromSilentHolder(*session);
    if (session->ended) co_return refuse();
    co_return Attach(*session, true, request->address, request->port == 0);
  }
  if (name == tunnel::kUdpForwardRequest) {
    if (!udp_user) co_return refuse();
    co_await ReclaimFromSilentHolder(*session);
    if (session->ended) co_return refuse();
    co_return Attach(*session, false, "", false);
  }
  if (name == ssh::kCancelTcpipForward) {
    if (!session->tcp) co_return refuse();
    Detach(*session);
    ArmAttachDeadline(session);
    co_return ssh::GlobalReply{true, {}};
  }
  if (name == ssh::kKeepAliveRequest) co_return ssh::GlobalReply{true, {}};
  if (name == tunnel::kTunnelInfoRequest) {
    if (!session->tcp && !session->udp) co_return refuse();
    const auto bytes = AsBytes(session->public_address);
    co_return ssh::GlobalReply{true, Bytes(bytes.begin(), bytes.end())};
  }
  co_return refuse();
}

Result<std::unique_ptr<Service>> Service::Start(asio::any_io_executor executor,
                                                ServiceConfig config) {
  // The longest reply to the address request is that of an http tunnel on a five-digit port;
  // clients take at most kAddressLimit bytes.
  if (PublicAddress("http", config.public_host, 65535).size() > kAddressLimit) {
    return Fail("public host name too long");
  }
  // Anyone who can write the codes file can add codes of their own; one who can read it learns
  // which codes exist (only their hashes), which is worth a warning.
  struct stat codes_stat {};
  if (::stat(config.codes_path.c_str(), &codes_stat) == 0) {
    if ((codes_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail("codes file " + config.codes_path +
                  " is writable by others; make it private (chmod 600)");
    }
    if ((codes_stat.st_mode & (S_IRGRP | S_IROTH)) != 0 && config.log) {
      config.log("warning: codes file " + config.codes_path +
                 " is readable by others; make it private (chmod 600)");
    }
  }
  auto key = LoadOrCreateHostKey(config.host_key_path);
  if (!key) return std::unexpected(key.error());
  const Bytes wire = HostKeyWireForm(*key);

  auto ssh_address = resolveHost(executor, config.ssh_host);
  if (!ssh_address) return std::unexpected(ssh_address.error());
  auto core = std::make_shared<ServiceCore>(executor, std::move(config),
                                            ssh::PrivateHostKey::FromEd25519(std::move(*key)));
  core->public_bind = *ssh_address;

  asio::error_code ec;
  const tcp::endpoint ssh_endpoint(*ssh_address, core->config.ssh_port);
  core->acceptor.open(ssh_endpoint.protocol(), ec);
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(ssh_endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail("cannot listen for SSH on " + bracketed(core->config.ssh_host) + ":" +
                std::to_string(core->config.ssh_port));
  }

  core->ssh_port = core->acceptor.local_endpoint().port();

  // Clients dial the SSH endpoint by the public host name, on the bound port.
  tunnel::ConnectionInfo info;
  info.Address = bracketed(core->config.public_host) + ":" + std::to_string(core->ssh_port);
  info.HostKey = Base64Encode(wire);
  info.PublicDomain = core->config.public_host;
  MetadataOptions metadata;
  metadata.host = core->config.http_host;
  metadata.port = core->config.http_port;
  metadata.tls_cert = core->config.tls_cert;
  metadata.tls_key = core->config.tls_key;
  metadata.body = tunnel::EncodeConnectionInfo(info);
  auto server = MetadataServer::Start(std::move(metadata));
  if (!server) return std::unexpected(server.error());
  core->metadata = std::move(*server);

  asio::co_spawn(executor, core->AcceptLoop(), asio::detached);
  return std::unique_ptr<Service>(new Service(std::move(core)));
}

Service::~Service() { Stop(); }

void Service::Stop() { core_->Stop(); }

std::string Service::metadata_origin() const { return core_->metadata->origin(); }

std::uint16_t Service::ssh_port() const { return core_->ssh_port; }

std::string Service::ssh_address() const {
  return bracketed(core_->config.ssh_host) + ":" + std::to_string(ssh_port());
}

const Bytes& Service::host_key() const { return core_->host_key.public_blob(); }

std::string PublicAddress(std::string_view protocol, std::string_view host, std::uint16_t port) {
  std::string address = bracketed(host) + ":" + std::to_string(port);
  return protocol == "http" ? "http://" + address : address;
}

}  // namespace kx::service
