#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/task_group.h"
#include "service/admission.h"
#include "service/metadata_server.h"
#include "service/ports.h"
#include "service/proxy_header.h"
#include "service/public_tcp.h"
#include "service/public_udp.h"
#include "service/session_handler.h"
#include "ssh/receive_window.h"

namespace kx::ssh {
class ServerAuthPolicy;
}  // namespace kx::ssh

namespace kx::service {

/// Time limits of the service; tests shrink them.
struct ServiceTiming {
  /// A connection must complete the SSH handshake and sign-in within this time. A client on
  /// the far side of the world needs a few round trips; anything longer only lets idle
  /// connections hold places.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  /// A signed-in connection without a tunnel is closed after this time: right after sign-in,
  /// and again after it cancels its tunnel.
  std::chrono::milliseconds attach{std::chrono::seconds(10)};
  /// A signed-in connection is asked for a keep-alive reply this often; one that leaves two of
  /// them unanswered is closed.
  std::chrono::milliseconds probe_interval{std::chrono::seconds(15)};
  /// A code whose tunnel is held and that signs in again and attaches: the holder is asked for
  /// a keep-alive reply, and loses the tunnel to the newcomer without one within this time.
  std::chrono::milliseconds takeover_wait{std::chrono::seconds(3)};
  /// An acceptor that ran out of descriptors (or memory) waits this long before it tries again.
  std::chrono::milliseconds accept_backoff = kAcceptBackoff;
  /// After its burst of log lines, a source network may cause one more line per this interval.
  std::chrono::milliseconds log_refill{std::chrono::seconds(30)};
  /// After the overall burst, all clients together may cause one more line per this interval.
  std::chrono::milliseconds log_overall_refill{std::chrono::seconds(1)};
  /// Limits of every TCP (and http) tunnel's visitors.
  TcpLimits tcp;
  /// Limits of every UDP tunnel.
  UdpLimits udp;
};

/// http tunnels served by name: https://NAME.DOMAIN on one shared HTTPS listener, where kxd
/// holds the TLS and the server name of the handshake picks the tunnel.
struct HttpNamesConfig {
  /// The domain under which tunnels have their names; empty: off, each http tunnel has a port
  /// of its own, as a tcp tunnel has.
  std::string domain;
  std::string https_listen = "0.0.0.0:443";  ///< HOST:PORT (port 0: any free)
  std::string http_listen;                   ///< plain HTTP, HOST:PORT; empty: none
  std::string tls_cert;                      ///< PEM chain of a certificate for *.DOMAIN
  std::string tls_key;                       ///< its PEM private key
  /// The plain listener answers each request with a redirect to https:// (308); false: it
  /// relays plain HTTP to the tunnel named by Host.
  bool redirect = true;
};

/// Everything a service runs with.
struct ServiceConfig {
  std::string http_host = "127.0.0.1";
  std::uint16_t http_port = 0;  ///< 0 picks a free port
  /// SSH endpoint; tunnels' public ports listen on the same host.
  std::string ssh_host = "127.0.0.1";
  std::uint16_t ssh_port = 0;  ///< 0 picks a free port
  /// The host name visitors use, in tunnel addresses.
  std::string public_host = "127.0.0.1";
  std::string host_key_path = "kxd_host_key";
  std::string codes_path = "kxd_codes";
  std::string tls_cert;  ///< with tls_key: the metadata endpoint speaks HTTPS
  std::string tls_key;
  bool anonymous = true;
  /// Anonymous tunnels' public ports come from here, never a port that a line of the codes
  /// file holds; codes' ports come from their own range (NewCode).
  PortRange anonymous_ports = kDefaultAnonymousPorts;
  /// Connections that have not signed in yet (handshake and authentication under way).
  GateLimits startups;
  /// All SSH connections, signed in or not.
  GateLimits connections = HardCap(1024, 32);
  /// Peers (a load balancer, a TLS terminator) whose connections to the SSH endpoint, the
  /// metadata endpoint and every tunnel's public TCP port begin with a PROXY protocol header:
  /// kxd reads it within the time limit of what comes first on that connection (the
  /// handshake's, the metadata request's, a visitor's offer's) and counts the connection as
  /// the client it names, in every per-source share, the log and the visitor's channel
  /// offer. A connection from them without a valid header is closed. Empty: none.
  std::vector<Network> proxy_protocol;
  ServiceTiming timing;
  /// How sign-in is met beyond checking codes (the methods failure replies name, an SSH
  /// disconnect instead of a decision); unset: the SSH layer's default.
  std::shared_ptr<const ssh::ServerAuthPolicy> sign_in_policy;
  /// Puts a handler around kxd's own handler of each signed-in connection (see
  /// SessionHandler); unset: kxd's own alone. Tests use it to play a service that misbehaves.
  HandlerDecorator wrap_handler;
  /// What kxd buffers per visitor (each TCP visitor's or UDP flow's channel) of the client's
  /// data that the visitor has not taken yet: the receive windows kxd advertises. Each starts
  /// at visitor_windows.initial (128 KiB), so a visitor that never reads holds at most that
  /// much and the client waits; a visitor that reads as fast as the data comes over a long
  /// path lets its window grow (up to 8 MiB), all visitors of one client together by at most
  /// the budget (8 MiB). See ssh::WindowLimits.
  ssh::WindowLimits visitor_windows;
  /// Output queued towards one SSH connection, in bytes, above which kxd stops reading that
  /// connection until it reads again: what a client that never reads can hold. Above the
  /// 512 KiB at which visitors' data is held back (ssh::kHighWaterBytes), so that only a
  /// client that does not read meets it.
  std::size_t connection_unsent = 1u << 20;
  /// Log lines the SSH connections of one source network may cause at once (see
  /// ServiceTiming::log_refill); the ones past the budget are left out and counted in one line.
  std::size_t log_burst = 10;
  /// Log lines all connections together may cause at once (ServiceTiming::log_overall_refill).
  std::size_t log_overall_burst = 200;
  /// The metrics endpoint (metrics_server.h), "HOST:PORT" (port 0: any free); empty: none.
  std::string metrics;
  /// Source networks whose log budget is remembered at once (LogPacing::sources).
  std::size_t log_sources = 4096;
  /// Bounds of the metadata endpoint.
  MetadataLimits metadata;
  /// http tunnels by name; off unless it has a domain.
  HttpNamesConfig http_names;
  /// Receives each log line (no line feed): tunnels attached and detached. Never a code.
  /// Called on the io thread. Unset: no log.
  std::function<void(std::string_view)> log;
};

class ServiceCore;

/// The reference tunnel service: metadata endpoint, SSH endpoint, tunnel registry and public
/// listeners. Lives on one io thread (the metadata endpoint has threads of its own). Start,
/// the accessors, Stop and StopAndWait are called on the io thread, or before it runs.
class Service {
 public:
  /// Loads (or creates) the host key, binds both endpoints and starts serving; when this
  /// returns, the bound ports are known.
  static Result<std::unique_ptr<Service>> Start(asio::any_io_executor executor,
                                                ServiceConfig config);
  ~Service();

  /// The metadata origin, e.g. "http://127.0.0.1:8080".
  std::string metadata_origin() const;
  /// The SSH endpoint with its bound port, as "host:port" (IPv6 hosts in brackets).
  std::string ssh_address() const;
  std::uint16_t ssh_port() const;
  /// The shared HTTPS listener's bound port (http tunnels by name); 0 when there is none.
  std::uint16_t https_port() const;
  /// The plain HTTP listener's bound port (http_listen); 0 when there is none.
  std::uint16_t plain_http_port() const;
  /// The metrics endpoint with its bound port, as "host:port"; empty when there is none.
  std::string metrics_address() const;
  /// The host key's SSH wire form (RFC 8709), as the metadata record names it.
  const Bytes& host_key() const;

  /// New limits, times and shares, and the TLS certificate and key read again, for the
  /// connections and tunnels that start from now on; attached tunnels and their visitors stay
  /// up. `next`'s endpoints, host key, codes file, anonymous switch, public host and hooks are
  /// ignored (they need a restart). Fails, changing nothing, when the certificate or key cannot
  /// be loaded.
  Result<void> Reload(const ServiceConfig& next);

  /// Stops accepting, ends every connection and tunnel, stops the metadata endpoint, and
  /// cancels every coroutine the service started; they end as the io thread runs on (the
  /// destructor stops the service this way too). The metrics endpoint answers on, its health
  /// check 503, until the service is destroyed. Idempotent.
  void Stop();
  /// Stop(), then waits until every coroutine the service started has ended: once it returns,
  /// what is left of the service's connections on the io_context ends at once, without waiting
  /// for anything. The caller keeps the service alive until it returns.
  asio::awaitable<void> StopAndWait();

 private:
  Service(std::shared_ptr<ServiceCore> core, const asio::any_io_executor& executor);
  std::shared_ptr<ServiceCore> core_;
  // The core's accept loop, which owns the sessions' coroutines. Owned here, never by what
  // runs in it.
  net::TaskGroup tasks_;
};

/// The public address of a tunnel on `port`: "http://HOST:PORT" for http, "HOST:PORT" for tcp
/// and udp (an IPv6 HOST in brackets).
std::string PublicAddress(std::string_view protocol, std::string_view host, std::uint16_t port);

/// The public address of an http tunnel by name: "https://NAME.DOMAIN", with ":PORT" unless
/// the HTTPS listener is on 443.
std::string NamedAddress(std::string_view name, std::string_view domain, std::uint16_t port);

}  // namespace kx::service
