#pragma once

// The shared HTTPS listener of http tunnels by name: kxd holds the TLS (a certificate for
// *.DOMAIN), the server name of each visitor's handshake picks the tunnel, and the visitor's
// decrypted bytes go to that tunnel's listener (BasicTcpPublicListener::Adopt), which relays
// them as one channel, as for a visitor of a tunnel's own port. A name no tunnel serves gets a
// small page from kxd itself: 404 for an unknown name, 502 for a code's name whose tunnel is
// not attached.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/task_group.h"
#include "service/admission.h"
#include "service/http_names.h"
#include "service/metrics.h"
#include "service/proxy_header.h"
#include "service/public_tcp.h"
#include "ssh/channel.h"

namespace kx::service {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

/// A visitor's TLS connection as the tunnel's listener relays it: reads give the decrypted
/// bytes, writes encrypt, a half-close shuts the TCP side (no close_notify: the visitor reads
/// the end of the stream), close closes the socket. Holds the TLS context it was made with,
/// which a reload may have replaced since.
class TlsVisitorStream {
 public:
  using executor_type = asio::any_io_executor;
  TlsVisitorStream(std::shared_ptr<TlsStream> stream, std::shared_ptr<asio::ssl::context> tls)
      : stream_(std::move(stream)), tls_(std::move(tls)) {}

  executor_type get_executor() { return stream_->get_executor(); }

  /// The visitor → client direction. The HTTP/1.1 request rewriter (X-Forwarded-* headers,
  /// strict framing) wraps this read: VisitorToClient below is its one place.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return VisitorToClient(*stream_, buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }
  void shutdown(asio::socket_base::shutdown_type what, std::error_code& ec) {
    stream_->next_layer().shutdown(what, ec);
  }
  void close(std::error_code& ec) { stream_->next_layer().close(ec); }
  asio::ip::tcp::socket& tcp() { return stream_->next_layer(); }

 private:
  /// What the tunnel's client receives of the visitor's bytes: today the decrypted bytes as
  /// they come. The HTTP request rewriter goes here.
  template <class Buffers, class Token>
  static auto VisitorToClient(TlsStream& stream, const Buffers& buffers, Token&& token) {
    return stream.async_read_some(buffers, std::forward<Token>(token));
  }

  std::shared_ptr<TlsStream> stream_;
  std::shared_ptr<asio::ssl::context> tls_;
};

inline asio::ip::tcp::socket& TcpOf(TlsVisitorStream& stream) { return stream.tcp(); }

/// A named tunnel's listener: its visitors come from the shared HTTPS listener.
using NamedTunnelListener = BasicTcpPublicListener<ssh::Channel, TlsVisitorStream>;
extern template class BasicTcpPublicListener<ssh::Channel, TlsVisitorStream>;
using NamedRoutes = NameRoutes<NamedTunnelListener>;

/// Bounds of the shared listener before a visitor reaches its tunnel.
struct HttpsFrontLimits {
  /// From accept to the end of the TLS handshake (and, for a name without a tunnel, to the
  /// last byte of kxd's answer).
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  /// The request head read before a 404 or 502 (larger: 431).
  std::size_t head_max = 8 << 10;
  /// Connections whose handshake is under way, overall and per source network.
  GateLimits handshakes = HardCap(1024, 64);
};

/// The TLS context of a certificate for *.DOMAIN and its key, offering ALPN http/1.1 only.
Result<std::shared_ptr<asio::ssl::context>> LoadNamesTls(const std::string& cert,
                                                         const std::string& key);

/// The shared HTTPS listener. Used on the io thread only; Close() and Join() as for a public
/// TCP listener.
class HttpsFront {
 public:
  static Result<std::shared_ptr<HttpsFront>> Open(asio::any_io_executor executor,
                                                  asio::ip::tcp::endpoint where,
                                                  std::shared_ptr<NamedRoutes> routes,
                                                  std::string domain, const std::string& cert,
                                                  const std::string& key, HttpsFrontLimits limits,
                                                  std::vector<Network> proxies,
                                                  std::shared_ptr<Metrics> metrics);
  ~HttpsFront();
  std::uint16_t port() const;
  /// The certificate and key read again, and new limits, for the connections from now on.
  Result<void> Reload(const std::string& cert, const std::string& key, HttpsFrontLimits limits);
  void Close();
  asio::awaitable<void> Join();

  struct State;
  explicit HttpsFront(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  net::TaskGroup tasks_;
};

/// The small page kxd answers itself with: "HTTP/1.1 <status>", a text body, and
/// "Connection: close".
std::string KxdPage(int status, std::string_view reason, std::string_view text);

}  // namespace kx::service
