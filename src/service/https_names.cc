#include "service/https_names.h"

#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "service/public_tcp_impl.h"

namespace kx::service {

template class BasicTcpPublicListener<ssh::Channel, TlsVisitorStream>;

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ALPN: http/1.1 when the visitor offers it; otherwise none, which means HTTP/1.1 as well.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned int in_length, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kHttp11, sizeof kHttp11, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> LoadNamesTls(const std::string& cert,
                                                         const std::string& key) {
  if (cert.empty() || key.empty()) return Fail("http tunnels by name need a certificate and key");
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) tls->use_certificate_chain_file(cert, ec);
  if (!ec) tls->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return Fail("cannot load the certificate or key of http_tls_cert, http_tls_key");
  SSL_CTX_set_alpn_select_cb(tls->native_handle(), selectAlpn, nullptr);
  return tls;
}

std::string KxdPage(int status, std::string_view reason, std::string_view text) {
  const std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
         body;
}

struct HttpsFront::State : std::enable_shared_from_this<State> {
  State(tcp::acceptor acceptor, std::shared_ptr<NamedRoutes> routes, std::string domain,
        std::shared_ptr<asio::ssl::context> tls, HttpsFrontLimits limits,
        std::vector<Network> proxies, std::shared_ptr<Metrics> metrics)
      : acceptor_(std::move(acceptor)),
        routes_(std::move(routes)),
        domain_(std::move(domain)),
        tls_(std::move(tls)),
        limits_(limits),
        proxies_(std::move(proxies)),
        metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
        handshakes_(limits.handshakes),
        port_(acceptor_.local_endpoint().port()) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket, ConnectionGate::Ticket place);
  asio::awaitable<void> answer(std::shared_ptr<TlsStream> stream, RouteState state);

  tcp::acceptor acceptor_;
  std::shared_ptr<NamedRoutes> routes_;
  std::string domain_;
  std::shared_ptr<asio::ssl::context> tls_;
  HttpsFrontLimits limits_;
  std::vector<Network> proxies_;
  std::shared_ptr<Metrics> metrics_;
  ConnectionGate handshakes_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::set<std::shared_ptr<TlsStream>> open_;  // those not handed to a tunnel yet
};

Result<std::shared_ptr<HttpsFront>> HttpsFront::Open(
    asio::any_io_executor executor, tcp::endpoint where, std::shared_ptr<NamedRoutes> routes,
    std::string domain, const std::string& cert, const std::string& key, HttpsFrontLimits limits,
    std::vector<Network> proxies, std::shared_ptr<Metrics> metrics) {
  auto tls = LoadNamesTls(cert, key);
  if (!tls) return std::unexpected(tls.error());
  tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen for HTTPS on port " + std::to_string(where.port()));
  auto front = std::make_shared<HttpsFront>(
      std::make_shared<State>(std::move(acceptor), std::move(routes), std::move(domain),
                              std::move(*tls), limits, std::move(proxies), std::move(metrics)));
  front->tasks_.Spawn(front->state_->acceptLoop());
  return front;
}

HttpsFront::HttpsFront(std::shared_ptr<State> state)
    : state_(std::move(state)), tasks_(state_->acceptor_.get_executor()) {}

HttpsFront::~HttpsFront() { Close(); }

std::uint16_t HttpsFront::port() const { return state_->port_; }

Result<void> HttpsFront::Reload(const std::string& cert, const std::string& key,
                                HttpsFrontLimits limits) {
  auto tls = LoadNamesTls(cert, key);
  if (!tls) return std::unexpected(tls.error());
  state_->tls_ = std::move(*tls);
  state_->limits_ = limits;
  state_->handshakes_.SetLimits(limits.handshakes);
  return {};
}

void HttpsFront::Close() {
  if (!state_->closed_) {
    state_->closed_ = true;
    asio::error_code ignored;
    state_->acceptor_.close(ignored);
    for (const auto& stream : state_->open_) stream->next_layer().close(ignored);
  }
  tasks_.Cancel();
}

asio::awaitable<void> HttpsFront::Join() { co_await tasks_.Join(); }

asio::awaitable<void> HttpsFront::State::acceptLoop() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  net::TaskGroup visitors(acceptor_.get_executor());
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      co_await PauseAfterAcceptFailure(ec, kAcceptBackoff);
      continue;
    }
    asio::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    // Until its handshake is over a visitor holds a place of its source's share and of the
    // whole; without one it is closed before a byte.
    auto place = handshakes_.Admit(remote.address(), 0);
    if (!place) {
      metrics_->Refused(handshakes_.SourceFull(remote.address()) ? Limit::kTcpVisitorsPerSource
                                                                 : Limit::kTcpVisitors);
      continue;
    }
    visitors.Spawn(serve(std::move(socket), std::move(*place)));
  }
  co_await visitors.Join();
}

asio::awaitable<void> HttpsFront::State::serve(tcp::socket socket, ConnectionGate::Ticket place) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::error_code ignored;
  tcp::endpoint client = socket.remote_endpoint(ignored);
  const auto deadline = std::chrono::steady_clock::now() + limits_.handshake;
  if (AnyContains(proxies_, client.address())) {
    const auto named = co_await ReadProxyHeader(socket, limits_.handshake);
    if (!named || closed_) co_return;
    client = *named;
  }
  const auto tls = tls_;
  auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
  open_.insert(stream);
  // One deadline for all that kxd does before the tunnel takes the visitor on.
  asio::steady_timer timer(acceptor_.get_executor(), deadline);
  std::weak_ptr<TlsStream> weak = stream;
  timer.async_wait([weak](asio::error_code ec) {
    if (ec) return;
    if (auto open = weak.lock()) {
      asio::error_code closing;
      open->next_layer().close(closing);
    }
  });
  auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  Route<NamedTunnelListener> route;
  if (!handshake_ec && !closed_) {
    const char* server_name =
        SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string name = server_name ? NameOfHost(server_name, domain_) : std::string();
    if (!name.empty()) route = routes_->Lookup(name);
    if (route.state == RouteState::kAttached) {
      timer.cancel();
      open_.erase(stream);
      place.Release();
      route.peer->Adopt(TlsVisitorStream(std::move(stream), tls), client);
      co_return;
    }
    co_await answer(stream, route.state);
  }
  timer.cancel();
  open_.erase(stream);
  stream->next_layer().close(ignored);
}

asio::awaitable<void> HttpsFront::State::answer(std::shared_ptr<TlsStream> stream,
                                                RouteState state) {
  // The request head, read up to its end or the bound: it is only waited for, so that the
  // visitor reads the answer rather than a reset.
  std::string head;
  char buffer[1024];
  bool too_large = false;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= limits_.head_max) {
      too_large = true;
      break;
    }
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    head.append(buffer, n);
  }
  std::string page;
  if (too_large) {
    page = KxdPage(431, "Request Header Fields Too Large", "request head too large");
  } else if (state == RouteState::kNotAttached) {
    page = KxdPage(502, "Bad Gateway", "tunnel not connected");
  } else {
    page = KxdPage(404, "Not Found", "no tunnel of this name");
  }
  auto [write_ec, written] = co_await asio::async_write(*stream, asio::buffer(page), kTuple);
  if (write_ec) co_return;
  auto [shutdown_ec] = co_await stream->async_shutdown(kTuple);
  (void)shutdown_ec;
}

}  // namespace kx::service
