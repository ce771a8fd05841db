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
#include <asio/post.hpp>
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

/// A visitor's connection as the tunnel's listener relays it: over TLS (reads give the
/// decrypted bytes, writes encrypt) or plain, with the bytes kxd read already (the request
/// head of a plain visitor) given first. A half-close shuts the TCP side (no close_notify: the
/// visitor reads the end of the stream); close closes the socket. Holds the TLS context it was
/// made with, which a reload may have replaced since.
class NamedVisitorStream {
 public:
  using executor_type = asio::any_io_executor;
  NamedVisitorStream(std::shared_ptr<TlsStream> stream, std::shared_ptr<asio::ssl::context> tls)
      : tls_stream_(std::move(stream)), tls_(std::move(tls)) {}
  NamedVisitorStream(std::shared_ptr<asio::ip::tcp::socket> plain, std::string read_already)
      : plain_(std::move(plain)), pending_(std::move(read_already)) {}

  executor_type get_executor() { return tcp().get_executor(); }

  /// The visitor → client direction: VisitorToClient below.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return VisitorToClient(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_stream_) return tls_stream_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }
  void shutdown(asio::socket_base::shutdown_type what, std::error_code& ec) {
    tcp().shutdown(what, ec);
  }
  void close(std::error_code& ec) { tcp().close(ec); }
  asio::ip::tcp::socket& tcp() { return tls_stream_ ? tls_stream_->next_layer() : *plain_; }

 private:
  /// What the tunnel's client receives of the visitor's bytes: today the bytes as they come
  /// (decrypted, after those read already). THE PLACE OF THE HTTP/1.1 REQUEST REWRITER
  /// (X-Forwarded-* headers, strict framing): it wraps this read, taking the visitor's bytes
  /// from readVisitor and giving the rewritten ones.
  template <class Buffers, class Token>
  auto VisitorToClient(const Buffers& buffers, Token&& token) {
    return readVisitor(buffers, std::forward<Token>(token));
  }

  // The visitor's own bytes: those read already first, then the connection's.
  template <class Buffers, class Token>
  auto readVisitor(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          if (!pending_.empty()) {
            const std::size_t n = asio::buffer_copy(into, asio::buffer(pending_));
            pending_.erase(0, n);
            auto executor = asio::get_associated_executor(handler, get_executor());
            asio::post(executor, [handler = std::move(handler), n]() mutable {
              std::move(handler)(std::error_code(), n);
            });
          } else if (tls_stream_) {
            tls_stream_->async_read_some(into, std::move(handler));
          } else {
            plain_->async_read_some(into, std::move(handler));
          }
        },
        token, buffers);
  }

  std::shared_ptr<TlsStream> tls_stream_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<asio::ip::tcp::socket> plain_;
  std::string pending_;
};

inline asio::ip::tcp::socket& TcpOf(NamedVisitorStream& stream) { return stream.tcp(); }

/// A named tunnel's listener: its visitors come from the shared HTTPS listener.
using NamedTunnelListener = BasicTcpPublicListener<ssh::Channel, NamedVisitorStream>;
extern template class BasicTcpPublicListener<ssh::Channel, NamedVisitorStream>;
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

/// The shared listener of named tunnels: HTTPS (Open), or plain HTTP (OpenPlain), where the
/// Host of the first request picks the tunnel, and with `redirect` every request is answered
/// with a redirect to https:// on `https_port` instead. Used on the io thread only; Close()
/// and Join() as for a public TCP listener.
class HttpsFront {
 public:
  static Result<std::shared_ptr<HttpsFront>> OpenPlain(
      asio::any_io_executor executor, asio::ip::tcp::endpoint where,
      std::shared_ptr<NamedRoutes> routes, std::string domain, bool redirect,
      std::uint16_t https_port, HttpsFrontLimits limits, std::vector<Network> proxies,
      std::shared_ptr<Metrics> metrics);
  static Result<std::shared_ptr<HttpsFront>> Open(asio::any_io_executor executor,
                                                  asio::ip::tcp::endpoint where,
                                                  std::shared_ptr<NamedRoutes> routes,
                                                  std::string domain, const std::string& cert,
                                                  const std::string& key, HttpsFrontLimits limits,
                                                  std::vector<Network> proxies,
                                                  std::shared_ptr<Metrics> metrics);
  ~HttpsFront();
  std::uint16_t port() const;
  /// The certificate and key read again (HTTPS), and new limits, for the connections from now
  /// on.
  Result<void> Reload(const std::string& cert, const std::string& key, HttpsFrontLimits limits);
  /// Plain HTTP: whether requests are redirected, from now on.
  void SetRedirect(bool redirect);
  void Close();
  asio::awaitable<void> Join();

  struct State;
  explicit HttpsFront(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  net::TaskGroup tasks_;
};

/// The redirect of a plain request to https://: its Host, when it is NAME.DOMAIN, with
/// ":PORT" unless `https_port` is 443, and its target when it is a path ("/" otherwise); empty
/// when the host is no NAME.DOMAIN.
std::string HttpsLocation(std::string_view head, std::string_view domain, std::uint16_t https_port);
/// The value of the Host header of a request head, blanks trimmed; empty when there is none.
std::string HostOfHead(std::string_view head);

/// The small page kxd answers itself with: "HTTP/1.1 <status>", a text body, and
/// "Connection: close".
std::string KxdPage(int status, std::string_view reason, std::string_view text);

}  // namespace kx::service
