#pragma once

// The inside of kxd's Service (service.cc: start, stop, accept), and what its sessions
// (session.h) use of it. Not for use outside src/service.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "base/error.h"
#include "service/admission.h"
#include "service/https_names.h"
#include "service/log_budget.h"
#include "service/metadata_server.h"
#include "service/metrics.h"
#include "service/metrics_server.h"
#include "service/registry.h"
#include "service/service.h"
#include "ssh/host_key.h"

namespace kx::service {

class Session;

/// The service: its endpoints, its sessions and the registry of their codes and tunnels. Lives
/// as long as its accept loop or any session's coroutine does (they hold it); Service, the face
/// its owner sees, owns the accept loop, which owns the sessions' coroutines. Used on the io
/// thread only.
class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
 public:
  /// Binds the SSH endpoint on `ssh_address` and starts the metadata endpoint that names it.
  static Result<std::shared_ptr<ServiceCore>> Start(asio::any_io_executor executor,
                                                    ServiceConfig config,
                                                    ssh::PrivateHostKey host_key,
                                                    const asio::ip::address& ssh_address);

  /// Use Start().
  ServiceCore(asio::any_io_executor executor, ServiceConfig config, ssh::PrivateHostKey host_key,
              const asio::ip::address& public_bind);

  /// Accepts connections and runs a session for each until Stop(); then waits until every
  /// session's coroutine has ended. Its cancellation is passed on to the sessions' coroutines.
  asio::awaitable<void> Serve();

  /// Takes the limits, times and shares of `next` (and its TLS certificate and key, read again)
  /// for what starts from now on: new connections, new tunnels, new metadata requests. Its
  /// endpoints, host key, codes file and hooks are not taken. Fails, changing nothing, when the
  /// certificate or key cannot be loaded.
  Result<void> Reload(const ServiceConfig& next);

  /// Stops accepting, ends every session, stops the metadata endpoint. Idempotent.
  void Stop();

  std::string metadata_origin() const { return metadata_->origin(); }
  /// The names' routes; null unless http tunnels are served by name.
  NamedRoutes* routes() { return routes_.get(); }
  /// The shared HTTPS listener's bound port; 0 when there is none.
  std::uint16_t https_port() const { return https_ ? https_->port() : 0; }
  /// The plain HTTP listener's bound port; 0 when there is none.
  std::uint16_t plain_http_port() const { return plain_http_ ? plain_http_->port() : 0; }
  /// Waits until the shared HTTPS (and HTTP) listener's coroutines have ended (after Stop()).
  asio::awaitable<void> JoinNames();
  std::uint16_t ssh_port() const { return ssh_port_; }
  /// The metrics endpoint's bound port; 0 when there is none.
  /// The metrics endpoint's bound "host:port"; empty when there is none.
  std::string metrics_address() const;

  const ServiceConfig& config() const { return config_; }
  Registry& registry() { return registry_; }
  /// What the service counts, shared with its listeners and its endpoints' threads.
  Metrics& metrics() { return *metrics_; }
  const std::shared_ptr<Metrics>& shared_metrics() const { return metrics_; }
  const ssh::PrivateHostKey& host_key() const { return host_key_; }
  /// Where tunnels' public ports listen: the SSH endpoint's address.
  const asio::ip::address& public_bind() const { return public_bind_; }

  /// Writes a line that a session from `source` (its network) caused, within that network's
  /// log budget and the overall one: a client that attaches and detaches in a loop, or
  /// reconnects for each attach, must not fill the disk. The count of lines left out is
  /// written before the next line written, or by LogSuppressed().
  void Log(const asio::ip::address& source, const std::string& line);
  /// At the end of a session from `source`: writes the count of lines left out, if its
  /// network's budget allows.
  void LogSuppressed(const asio::ip::address& source);

 private:
  // A session for a connection from `client` on `socket`, within the shares; null when they
  // are full.
  std::shared_ptr<Session> admit(asio::ip::tcp::socket& socket,
                                 const asio::ip::tcp::endpoint& client);
  // A connection from a proxy (ServiceConfig::proxy_protocol): its header, then its session.
  asio::awaitable<void> serveProxied(asio::ip::tcp::socket socket, ConnectionGate::Ticket reading);
  asio::awaitable<void> runSession(std::shared_ptr<Session> session, asio::ip::tcp::socket socket,
                                   std::chrono::nanoseconds handshake_limit);
  void writeSuppressed();

  asio::any_io_executor executor_;
  ServiceConfig config_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  Registry registry_;
  ssh::PrivateHostKey host_key_;
  asio::ip::address public_bind_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t ssh_port_ = 0;
  std::unique_ptr<MetadataServer> metadata_;
  // http tunnels by name (with a domain): the names' routes and the shared HTTPS listener.
  std::shared_ptr<NamedRoutes> routes_;
  std::shared_ptr<HttpsFront> https_;
  std::shared_ptr<HttpsFront> plain_http_;  // with http_listen
  std::unique_ptr<MetricsServer> metrics_server_;
  std::string metrics_host_;
  std::set<std::shared_ptr<Session>> sessions_;
  ConnectionGate startups_;
  ConnectionGate connections_;
  ConnectionGate proxied_;  // connections from proxies whose header is being read
  std::minstd_rand random_{std::random_device{}()};  // early drops only: need not be secret
  bool stopped_ = false;
  LogPacer log_pacer_;
};

}  // namespace kx::service
