// kxd, the reference tunnel service: a metadata endpoint that tells clients where to connect,
// an SSH endpoint where they sign in with a code (or anonymously) and attach one tunnel each,
// and the tunnels' public listeners, whose visitors reach the client through channels of its
// connection. This file starts and stops the service and accepts its connections;
// session.cc follows one connection from handshake to end, tunnel_requests.cc answers its
// requests. Tests make the service misbehave on purpose only from outside, through
// ServiceConfig::sign_in_policy and ServiceConfig::wrap_handler.

#include "service/service.h"

#include <sys/stat.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "net/address.h"
#include "service/host_key.h"
#include "service/service_core.h"
#include "service/session.h"
#include "service/settings.h"
#include "tunnel/connection_info.h"

namespace kx::service {

namespace {

using asio::ip::tcp;

// The longest address reply clients accept.
constexpr std::size_t kAddressLimit = 1024;  // bytes

std::string bracketed(std::string_view host) {
  std::string out(host);
  return host.find(':') != std::string_view::npos ? "[" + out + "]" : out;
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

// The limit that refused a connection from `source` at `gate`: the connections' gate or the
// handshakes' one.
Limit refusedBy(const ConnectionGate& gate, const asio::ip::address& source, bool connections) {
  if (connections) {
    return gate.SourceFull(source) ? Limit::kConnectionsPerSource : Limit::kConnections;
  }
  return gate.SourceFull(source) ? Limit::kHandshakesPerSource : Limit::kHandshakes;
}

LogPacing logPacing(const ServiceConfig& config) {
  return LogPacing{.source_burst = config.log_burst,
                   .source_refill = config.timing.log_refill,
                   .overall_burst = config.log_overall_burst,
                   .overall_refill = config.timing.log_overall_refill,
                   .sources = config.log_sources};
}

// The shared HTTPS listener's bounds: its handshakes as the SSH endpoint's are bounded.
HttpsFrontLimits namesLimits(const ServiceConfig& config) {
  HttpsFrontLimits limits;
  limits.handshake = config.timing.handshake;
  limits.head_max = 8 << 10;
  limits.handshakes =
      HardCap(config.timing.tcp.visitors * 4, config.timing.tcp.visitors_per_source);
  return limits;
}

}  // namespace

ServiceCore::ServiceCore(asio::any_io_executor executor, ServiceConfig config,
                         ssh::PrivateHostKey host_key, const asio::ip::address& public_bind)
    : executor_(executor),
      config_(std::move(config)),
      registry_(config_.codes_path, config_.anonymous),
      host_key_(std::move(host_key)),
      public_bind_(public_bind),
      acceptor_(executor),
      startups_(config_.startups),
      connections_(config_.connections),
      // As many headers may be under way at once as handshakes, from all proxies together.
      proxied_(HardCap(config_.startups.full, config_.startups.full)),
      log_pacer_(logPacing(config_), LogPacer::Clock::now()) {}

Result<std::shared_ptr<ServiceCore>> ServiceCore::Start(asio::any_io_executor executor,
                                                        ServiceConfig config,
                                                        ssh::PrivateHostKey host_key,
                                                        const asio::ip::address& ssh_address) {
  const Bytes wire = host_key.public_blob();
  auto core =
      std::make_shared<ServiceCore>(executor, std::move(config), std::move(host_key), ssh_address);
  const ServiceConfig& cfg = core->config_;

  // First, so that a health check sees 503 until every other listener is bound.
  if (!cfg.metrics.empty()) {
    auto where = SplitEndpoint(cfg.metrics);
    if (!where) return Fail("invalid metrics address: " + cfg.metrics);
    MetricsOptions metrics;
    metrics.host = where->first;
    metrics.port = where->second;
    metrics.metrics = core->metrics_;
    metrics.codes_path = cfg.codes_path;
    auto server = MetricsServer::Start(std::move(metrics));
    if (!server) return std::unexpected(server.error());
    core->metrics_server_ = std::move(*server);
    core->metrics_host_ = where->first;
  }

  asio::error_code ec;
  const tcp::endpoint ssh_endpoint(ssh_address, cfg.ssh_port);
  core->acceptor_.open(ssh_endpoint.protocol(), ec);
  if (!ec) core->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor_.bind(ssh_endpoint, ec);
  if (!ec) core->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail("cannot listen for SSH on " + bracketed(cfg.ssh_host) + ":" +
                std::to_string(cfg.ssh_port));
  }

  core->ssh_port_ = core->acceptor_.local_endpoint().port();

  // Clients dial the SSH endpoint by the public host name, on the bound port.
  tunnel::ConnectionInfo info;
  info.Address = bracketed(cfg.public_host) + ":" + std::to_string(core->ssh_port_);
  info.HostKey = Base64Encode(wire);
  info.PublicDomain = cfg.public_host;
  MetadataOptions metadata;
  metadata.host = cfg.http_host;
  metadata.port = cfg.http_port;
  metadata.tls_cert = cfg.tls_cert;
  metadata.tls_key = cfg.tls_key;
  metadata.body = tunnel::EncodeConnectionInfo(info);
  metadata.limits = cfg.metadata;
  metadata.proxies = cfg.proxy_protocol;
  metadata.metrics = core->metrics_;
  auto server = MetadataServer::Start(std::move(metadata));
  if (!server) return std::unexpected(server.error());
  core->metadata_ = std::move(*server);

  if (!cfg.http_names.domain.empty()) {
    auto where = SplitEndpoint(cfg.http_names.https_listen);
    if (!where) return Fail("invalid https_listen address: " + cfg.http_names.https_listen);
    asio::error_code address_ec;
    const auto address = asio::ip::make_address(where->first, address_ec);
    if (address_ec) return Fail("https_listen needs an IP address: " + cfg.http_names.https_listen);
    std::weak_ptr<ServiceCore> weak = core;
    // A name no tunnel uses is a code's when a line of the codes file holds it.
    core->routes_ =
        std::make_shared<MemoryNameRoutes<NamedTunnelListener>>([weak](std::string_view name) {
          auto self = weak.lock();
          if (!self) return false;
          auto names = self->registry_.CodeNames();
          return names && names->contains(name);
        });
    auto front =
        HttpsFront::Open(executor, tcp::endpoint(address, where->second), core->routes_,
                         cfg.http_names.domain, cfg.http_names.tls_cert, cfg.http_names.tls_key,
                         namesLimits(cfg), cfg.proxy_protocol, core->metrics_);
    if (!front) return std::unexpected(front.error());
    core->https_ = std::move(*front);
    if (!cfg.http_names.http_listen.empty()) {
      auto plain_where = SplitEndpoint(cfg.http_names.http_listen);
      asio::error_code plain_ec;
      const auto plain_address =
          plain_where ? asio::ip::make_address(plain_where->first, plain_ec) : asio::ip::address();
      if (!plain_where || plain_ec) {
        return Fail("http_listen needs an IP address and port: " + cfg.http_names.http_listen);
      }
      auto plain = HttpsFront::OpenPlain(
          executor, tcp::endpoint(plain_address, plain_where->second), core->routes_,
          cfg.http_names.domain, cfg.http_names.redirect, core->https_->port(), namesLimits(cfg),
          cfg.proxy_protocol, core->metrics_);
      if (!plain) return std::unexpected(plain.error());
      core->plain_http_ = std::move(*plain);
    }
  }
  core->metrics_->listening = true;
  return core;
}

asio::awaitable<void> ServiceCore::JoinNames() {
  if (https_) co_await https_->Join();
  if (plain_http_) co_await plain_http_->Join();
}

Result<void> ServiceCore::Reload(const ServiceConfig& next) {
  if (stopped_) return Fail("the service is stopped");
  if (auto metadata = metadata_->Reload(next.metadata, next.tls_cert, next.tls_key); !metadata) {
    return metadata;
  }
  const bool pacing_changed = next.log_burst != config_.log_burst ||
                              next.log_overall_burst != config_.log_overall_burst ||
                              next.log_sources != config_.log_sources ||
                              next.timing.log_refill != config_.timing.log_refill ||
                              next.timing.log_overall_refill != config_.timing.log_overall_refill;
  if (https_) {
    auto names =
        https_->Reload(next.http_names.tls_cert, next.http_names.tls_key, namesLimits(next));
    if (!names) return names;
    config_.http_names.tls_cert = next.http_names.tls_cert;
    config_.http_names.tls_key = next.http_names.tls_key;
    config_.http_names.redirect = next.http_names.redirect;
    if (plain_http_) {
      plain_http_->SetRedirect(next.http_names.redirect);
      (void)plain_http_->Reload({}, {}, namesLimits(next));
    }
  }
  config_.tls_cert = next.tls_cert;
  config_.tls_key = next.tls_key;
  config_.metadata = next.metadata;
  config_.anonymous_ports = next.anonymous_ports;
  config_.startups = next.startups;
  config_.connections = next.connections;
  startups_.SetLimits(next.startups);
  connections_.SetLimits(next.connections);
  proxied_.SetLimits(HardCap(next.startups.full, next.startups.full));
  config_.timing = next.timing;
  config_.visitor_windows = next.visitor_windows;
  config_.connection_unsent = next.connection_unsent;
  config_.log_burst = next.log_burst;
  config_.log_overall_burst = next.log_overall_burst;
  config_.log_sources = next.log_sources;
  if (pacing_changed) {
    // New budgets start full; the count of lines left out so far is written first.
    if (config_.log) writeSuppressed();
    log_pacer_ = LogPacer(logPacing(config_), LogPacer::Clock::now());
  }
  return {};
}

void ServiceCore::Stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  auto all = std::move(sessions_);
  sessions_.clear();
  for (const auto& session : all) session->End();
  if (metadata_) metadata_->Stop();
  if (https_) https_->Close();
  if (plain_http_) plain_http_->Close();
  // The metrics endpoint serves on until the service is gone: what the stop leaves can still
  // be scraped, and health checks hear that the service no longer listens.
  metrics_->listening = false;
}

asio::awaitable<void> ServiceCore::Serve() {
  auto self = shared_from_this();
  // Cancelled by the service's stop, the loop still awaits its sessions (which the stop has
  // ended): the cancellation makes what it awaits fail rather than throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Owned by this frame, which outlives them: every session's coroutine.
  net::TaskGroup sessions(executor_);
  while (!stopped_) {
    // Down to the descriptors kept for attached tunnels, newcomers wait in the backlog.
    co_await WaitOutsideDescriptorReserve(acceptor_.native_handle(), config_.timing.accept_backoff);
    if (stopped_) break;
    auto accepted = co_await AcceptNext(acceptor_, config_.timing.accept_backoff);
    if (!accepted || stopped_) break;
    tcp::socket socket = std::move(*accepted);
    asio::error_code ignored;
    if (InDescriptorReserve(socket.native_handle())) {
      // The reserve was reached while the accept waited (visitors took descriptors).
      metrics_->Refused(Limit::kDescriptorReserve);
      socket.close(ignored);
      continue;
    }
    const auto remote = socket.remote_endpoint(ignored);
    if (AnyContains(config_.proxy_protocol, remote.address())) {
      // The shares count the client the header names, once it is read; meanwhile the
      // connection holds a place among the headers being read.
      auto reading = proxied_.Admit(remote.address(), 0);
      if (reading) sessions.Spawn(serveProxied(std::move(socket), std::move(*reading)));
      if (!reading) metrics_->Refused(Limit::kHandshakes);
      continue;  // a connection without a place closes here, before a single byte
    }
    auto session = admit(socket, remote);
    // Dropped before a single byte: the cheapest answer to a flood.
    if (session) sessions.Spawn(runSession(session, std::move(socket), config_.timing.handshake));
  }
  co_await sessions.Join();
}

std::shared_ptr<Session> ServiceCore::admit(tcp::socket& socket, const tcp::endpoint& client) {
  auto place = connections_.Admit(client.address(), random_() % 100);
  auto startup = place ? startups_.Admit(client.address(), random_() % 100) : std::nullopt;
  if (!startup) {
    metrics_->Refused(refusedBy(place ? startups_ : connections_, client.address(), !place));
    return nullptr;
  }
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The kernel's own probes find peers that vanished without a word (a NAT that forgot
  // the connection, a machine switched off).
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  auto session = std::make_shared<Session>(weak_from_this(), executor_, client, std::move(*startup),
                                           std::move(*place));
  sessions_.insert(session);
  metrics_->ssh_connections.Up();
  return session;
}

asio::awaitable<void> ServiceCore::serveProxied(tcp::socket socket,
                                                ConnectionGate::Ticket reading) {
  auto self = shared_from_this();
  // Cancelled by the service's stop, the read fails rather than throws.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit = config_.timing.handshake;
  asio::error_code ignored;
  const auto proxy = socket.remote_endpoint(ignored).address();
  // The header is the first of what must come before sign-in, within the same time limit.
  const auto client = co_await ReadProxyHeader(socket, limit);
  reading.Release();
  if (!client && client.error().kind() != ErrorKind::kCancelled) {
    // A proxy that sends no header (send-proxy forgotten) shows here, within its log budget.
    Log(proxy, "proxy " + proxy.to_string() + ": " + client.error().message());
  }
  const auto left = limit - (std::chrono::steady_clock::now() - start);
  if (!client || stopped_ || left <= left.zero()) co_return;
  auto session = admit(socket, *client);
  if (session) co_await runSession(session, std::move(socket), left);
}

asio::awaitable<void> ServiceCore::runSession(std::shared_ptr<Session> session, tcp::socket socket,
                                              std::chrono::nanoseconds handshake_limit) {
  auto self = shared_from_this();
  // Cancelled by the service's stop, which ends the session too, the session still runs to its
  // end: it awaits what it started. So the cancellation makes what it awaits fail rather than
  // throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await session->Run(std::move(socket), handshake_limit);
  sessions_.erase(session);
  metrics_->ssh_connections.Down();
}

std::string ServiceCore::metrics_address() const {
  if (!metrics_server_) return "";
  return bracketed(metrics_host_) + ":" + std::to_string(metrics_server_->port());
}

void ServiceCore::Log(const asio::ip::address& source, const std::string& line) {
  if (!config_.log) return;
  if (!log_pacer_.Take(source, LogPacer::Clock::now())) {
    metrics_->log_lines_suppressed.Add();
    return;
  }
  writeSuppressed();
  config_.log(line);
}

void ServiceCore::LogSuppressed(const asio::ip::address& source) {
  if (config_.log && log_pacer_.suppressed() > 0 &&
      log_pacer_.TakeForCount(source, LogPacer::Clock::now())) {
    writeSuppressed();
  }
}

void ServiceCore::writeSuppressed() {
  const std::size_t suppressed = log_pacer_.TakeSuppressed();
  if (suppressed > 0) config_.log(std::to_string(suppressed) + " log lines suppressed");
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

  auto ssh_address = resolveHost(executor, config.ssh_host);
  if (!ssh_address) return std::unexpected(ssh_address.error());
  auto core = ServiceCore::Start(executor, std::move(config),
                                 ssh::PrivateHostKey::FromEd25519(std::move(*key)), *ssh_address);
  if (!core) return std::unexpected(core.error());
  std::unique_ptr<Service> service(new Service(std::move(*core), executor));
  service->tasks_.Spawn(service->core_->Serve());
  return service;
}

Service::~Service() { Stop(); }

Service::Service(std::shared_ptr<ServiceCore> core, const asio::any_io_executor& executor)
    : core_(std::move(core)), tasks_(executor) {}

void Service::Stop() {
  core_->Stop();
  // Reaches what ending the sessions does not: a task of a session's handler, say.
  tasks_.Cancel();
}

Result<void> Service::Reload(const ServiceConfig& next) { return core_->Reload(next); }

asio::awaitable<void> Service::StopAndWait() {
  Stop();
  co_await tasks_.Join();
  co_await core_->JoinNames();
}

std::string Service::metadata_origin() const { return core_->metadata_origin(); }

std::uint16_t Service::ssh_port() const { return core_->ssh_port(); }

std::string Service::ssh_address() const {
  return bracketed(core_->config().ssh_host) + ":" + std::to_string(ssh_port());
}

std::string Service::metrics_address() const { return core_->metrics_address(); }

const Bytes& Service::host_key() const { return core_->host_key().public_blob(); }

std::uint16_t Service::https_port() const { return core_->https_port(); }

std::uint16_t Service::plain_http_port() const { return core_->plain_http_port(); }

std::string NamedAddress(std::string_view name, std::string_view domain, std::uint16_t port) {
  std::string address = "https://" + std::string(name) + "." + std::string(domain);
  return port == 443 ? address : address + ":" + std::to_string(port);
}

std::string PublicAddress(std::string_view protocol, std::string_view host, std::uint16_t port) {
  std::string address = bracketed(host) + ":" + std::to_string(port);
  return protocol == "http" ? "http://" + address : address;
}

}  // namespace kx::service
