#include "service/https_names.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "service/metadata_server.h"
#include "service/public_tcp_impl.h"

namespace kx::service {

template class BasicTcpPublicListener<ssh::Channel, NamedVisitorStream>;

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

// An acceptor listening on `where`; `what` names it in the error.
Result<tcp::acceptor> listenOn(asio::any_io_executor executor, const tcp::endpoint& where,
                               std::string_view what) {
  tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (the false -Wrestrict).
    std::string message = "cannot listen for ";
    message.append(what).append(" on port ").append(std::to_string(where.port()));
    return Fail(message);
  }
  return acceptor;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> LoadNamesTls(const std::string& cert,
                                                         const std::string& key) {
  auto tls = LoadServerTls(cert, key);
  if (!tls) {
    // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (the false -Wrestrict).
    std::string message = "http_tls_cert, http_tls_key: ";
    message.append(tls.error().message());
    return Fail(message);
  }
  SSL_CTX_set_alpn_select_cb((*tls)->native_handle(), selectAlpn, nullptr);
  return tls;
}

std::string KxdPage(int status, std::string_view reason, std::string_view text) {
  const std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
         body;
}

std::optional<std::string> NamedVisitorStream::Rewrite(ByteView read, std::error_code ec) {
  out_.clear();
  given_ = ready_ = 0;
  if (!read.empty()) (void)rewriter_.Feed(read, out_);
  ready_ = out_.size();
  if (rewriter_.refusal()) {
    ended_ = std::make_error_code(std::errc::protocol_error);
    // Refused before any request went on: nothing reached the service, kxd answers, unless
    // the service has written to the visitor already (the two writes must not meet).
    if (rewriter_.requests() == 0 && out_.empty() && !wrote_) {
      kxd_answers_ = true;
      return RefusalAnswer(*rewriter_.refusal());
    }
  } else if (rewriter_.passing_through() && upgrade_ == Upgrade::kNone) {
    // The switching request goes on; what follows it waits for the service's answer. Only
    // the first request of a connection may switch: the service's first bytes are then its
    // answer, where after earlier requests they could be the rest of an earlier response (a
    // body that the visitor chose, "HTTP/1.1 101" and all). A later one ends the visitor's
    // direction after its head.
    upgrade_ = Upgrade::kPending;
    ready_ = rewriter_.raw_from().value_or(out_.size());
    if (rewriter_.requests() != 1 || wrote_) Decide(false);
  }
  if (ec && !ended_) ended_ = ec;
  return std::nullopt;
}

void NamedVisitorStream::WatchResponse(ByteView written) {
  static constexpr std::string_view kSwitching = "HTTP/1.1 101";
  const std::size_t take = std::min(written.size(), kSwitching.size() - status_.size());
  status_.append(AsText(written.first(take)));
  if (!kSwitching.starts_with(status_)) {
    Decide(false);
  } else if (status_.size() == kSwitching.size()) {
    Decide(true);
  }
}

void NamedVisitorStream::Decide(bool switched) {
  if (upgrade_ != Upgrade::kPending) return;
  status_.clear();
  if (switched) {
    upgrade_ = Upgrade::kSwitched;
    ready_ = out_.size();
  } else {
    // Declined (or the service ended first): the visitor's later bytes never go on.
    upgrade_ = Upgrade::kDeclined;
    out_.resize(ready_);
    if (given_ == ready_) {
      out_.clear();
      given_ = ready_ = 0;
    }
    if (!ended_) ended_ = asio::error::eof;
  }
  wake_.cancel();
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
  asio::awaitable<void> servePlain(std::shared_ptr<tcp::socket> socket,
                                   const tcp::endpoint& client);
  // Closes `socket` at `deadline` unless the wait is cancelled first.
  static void closeAt(asio::steady_timer& timer, std::weak_ptr<tcp::socket> socket);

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
  bool redirect_ = false;                          // plain HTTP: answer with a redirect to https://
  std::uint16_t https_port_ = 0;                   // plain HTTP: where the redirect goes
  std::set<std::shared_ptr<tcp::socket>> open_;    // plain: those not handed to a tunnel yet
  std::set<std::shared_ptr<TlsStream>> open_tls_;  // the same over TLS
};

namespace {

// Reads a request head from `stream` into `head`: up to its blank line, or `max` bytes. False
// when the stream ended or failed first; `too_large` when the bound came first.
template <class Stream>
asio::awaitable<bool> readHead(Stream& stream, std::string& head, std::size_t max,
                               bool& too_large) {
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= max) {
      too_large = true;
      co_return true;
    }
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(buffer, std::min(sizeof buffer, max - head.size())), kTuple);
    if (ec) co_return false;
    head.append(buffer, n);
  }
  co_return true;
}

// kxd's own answer for `state` (or 431 for a head too large), then the end of the stream.
template <class Stream>
asio::awaitable<void> answer(Stream& stream, RouteState state, bool too_large) {
  std::string page;
  if (too_large) {
    page = KxdPage(431, "Request Header Fields Too Large", "request head too large");
  } else if (state == RouteState::kNotAttached) {
    page = KxdPage(502, "Bad Gateway", "tunnel not connected");
  } else {
    page = KxdPage(404, "Not Found", "no tunnel of this name");
  }
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(page), kTuple);
  (void)write_ec;
  (void)written;
}

// What kxd tells the local service of a visitor from `client` that asked for `name`.
ForwardedFields forwardedFields(const tcp::endpoint& client, std::string proto,
                                const std::string& name, std::string_view domain) {
  asio::ip::address address = client.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = name;
  host.append(".").append(domain);
  return {address.to_string(), std::move(proto), std::move(host)};
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string HostOfHead(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.size() > 5 && lowered(line.substr(0, 5)) == "host:") {
      std::string_view value = line.substr(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    at = end;
  }
  return {};
}

std::string HttpsLocation(std::string_view head, std::string_view domain,
                          std::uint16_t https_port) {
  const std::string name = NameOfHost(HostOfHead(head), domain);
  if (name.empty()) return {};
  // The request line: METHOD SP TARGET SP VERSION.
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  std::string_view target = "/";
  if (first != std::string_view::npos && last > first + 1) {
    const std::string_view given = line.substr(first + 1, last - first - 1);
    const bool path = given.starts_with('/') &&
                      std::ranges::all_of(given, [](char c) { return c > 0x20 && c < 0x7f; });
    if (path) target = given;
  }
  // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (the false -Wrestrict).
  std::string location = "https://";
  location.append(name).append(".").append(domain);
  if (https_port != 443) location.append(":").append(std::to_string(https_port));
  return location.append(target);
}

Result<std::shared_ptr<HttpsFront>> HttpsFront::Open(
    asio::any_io_executor executor, tcp::endpoint where, std::shared_ptr<NamedRoutes> routes,
    std::string domain, const std::string& cert, const std::string& key, HttpsFrontLimits limits,
    std::vector<Network> proxies, std::shared_ptr<Metrics> metrics) {
  auto tls = LoadNamesTls(cert, key);
  if (!tls) return std::unexpected(tls.error());
  auto acceptor = listenOn(executor, where, "HTTPS");
  if (!acceptor) return std::unexpected(acceptor.error());
  auto front = std::make_shared<HttpsFront>(
      std::make_shared<State>(std::move(*acceptor), std::move(routes), std::move(domain),
                              std::move(*tls), limits, std::move(proxies), std::move(metrics)));
  front->tasks_.Spawn(front->state_->acceptLoop());
  return front;
}

Result<std::shared_ptr<HttpsFront>> HttpsFront::OpenPlain(
    asio::any_io_executor executor, tcp::endpoint where, std::shared_ptr<NamedRoutes> routes,
    std::string domain, bool redirect, std::uint16_t https_port, HttpsFrontLimits limits,
    std::vector<Network> proxies, std::shared_ptr<Metrics> metrics) {
  auto acceptor = listenOn(executor, where, "HTTP");
  if (!acceptor) return std::unexpected(acceptor.error());
  auto state = std::make_shared<State>(std::move(*acceptor), std::move(routes), std::move(domain),
                                       nullptr, limits, std::move(proxies), std::move(metrics));
  state->redirect_ = redirect;
  state->https_port_ = https_port;
  auto front = std::make_shared<HttpsFront>(std::move(state));
  front->tasks_.Spawn(front->state_->acceptLoop());
  return front;
}

void HttpsFront::SetRedirect(bool redirect) { state_->redirect_ = redirect; }

HttpsFront::HttpsFront(std::shared_ptr<State> state)
    : state_(std::move(state)), tasks_(state_->acceptor_.get_executor()) {}

HttpsFront::~HttpsFront() { Close(); }

std::uint16_t HttpsFront::port() const { return state_->port_; }

Result<void> HttpsFront::Reload(const std::string& cert, const std::string& key,
                                HttpsFrontLimits limits) {
  if (state_->tls_) {
    auto tls = LoadNamesTls(cert, key);
    if (!tls) return std::unexpected(tls.error());
    state_->tls_ = std::move(*tls);
  }
  state_->limits_ = limits;
  state_->handshakes_.SetLimits(limits.handshakes);
  return {};
}

void HttpsFront::Close() {
  if (!state_->closed_) {
    state_->closed_ = true;
    asio::error_code ignored;
    state_->acceptor_.close(ignored);
    for (const auto& stream : state_->open_tls_) stream->next_layer().close(ignored);
    for (const auto& socket : state_->open_) socket->close(ignored);
  }
  tasks_.Cancel();
}

asio::awaitable<void> HttpsFront::Join() { co_await tasks_.Join(); }

asio::awaitable<void> HttpsFront::State::acceptLoop() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  net::TaskGroup visitors(acceptor_.get_executor());
  while (!closed_) {
    auto accepted = co_await AcceptNext(acceptor_, kAcceptBackoff);
    if (!accepted || closed_) break;
    tcp::socket socket = std::move(*accepted);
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

void HttpsFront::State::closeAt(asio::steady_timer& timer, std::weak_ptr<tcp::socket> socket) {
  timer.async_wait([socket](asio::error_code ec) {
    if (ec) return;
    if (auto open = socket.lock()) {
      asio::error_code closing;
      open->close(closing);
    }
  });
}

asio::awaitable<void> HttpsFront::State::serve(tcp::socket socket, ConnectionGate::Ticket place) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::error_code ignored;
  tcp::endpoint client = socket.remote_endpoint(ignored);
  // One deadline for all that kxd does before the tunnel takes the visitor on: the PROXY
  // header, the handshake, the request head, and kxd's own answer.
  asio::steady_timer timer(acceptor_.get_executor(), limits_.handshake);
  if (AnyContains(proxies_, client.address())) {
    const auto named = co_await ReadProxyHeader(socket, limits_.handshake);
    if (!named || closed_) co_return;
    client = *named;
  }
  if (!tls_) {
    auto plain = std::make_shared<tcp::socket>(std::move(socket));
    open_.insert(plain);
    closeAt(timer, plain);
    co_await servePlain(plain, client);
    timer.cancel();
    open_.erase(plain);
    co_return;
  }
  const auto tls = tls_;
  auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
  open_tls_.insert(stream);
  // The TLS stream owns the socket; the timer closes it through a weak alias of the stream.
  closeAt(timer, std::shared_ptr<tcp::socket>(stream, &stream->next_layer()));
  auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (!handshake_ec && !closed_) {
    const char* server_name =
        SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string name = server_name ? NameOfHost(server_name, domain_) : std::string();
    Route<NamedTunnelListener> route;
    if (!name.empty()) route = routes_->Lookup(name);
    if (route.state == RouteState::kAttached) {
      timer.cancel();
      open_tls_.erase(stream);
      place.Release();
      route.peer->Adopt(
          NamedVisitorStream(std::move(stream), tls,
                             forwardedFields(client, "https", name, domain_), limits_.head_max),
          client);
      co_return;
    }
    // The request head is waited for, so that the visitor reads the answer rather than a
    // reset.
    std::string head;
    bool too_large = false;
    const bool read = co_await readHead(*stream, head, limits_.head_max, too_large);
    if (read) {
      co_await answer(*stream, route.state, too_large);
      auto [shutdown_ec] = co_await stream->async_shutdown(kTuple);
      (void)shutdown_ec;
    }
  }
  timer.cancel();
  open_tls_.erase(stream);
  stream->next_layer().close(ignored);
}

asio::awaitable<void> HttpsFront::State::servePlain(std::shared_ptr<tcp::socket> socket,
                                                    const tcp::endpoint& client) {
  // The first request head, with the rewriter's own parser and bound (what follows it, read
  // with it, goes on to the tunnel after it).
  std::string head;
  FirstRequest first;
  char buffer[2048];
  while (first.state == FirstRequest::State::kNeedMore) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    if (ec || closed_) co_return;
    head.append(buffer, n);
    first = PeekFirstRequest(AsBytes(head), limits_.head_max);
  }
  if (first.state == FirstRequest::State::kRefused) {
    const std::string page = RefusalAnswer(first.refusal);
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(page), kTuple);
    (void)write_ec;
    (void)written;
  } else if (redirect_) {
    const std::string location = HttpsLocation(head, domain_, https_port_);
    if (location.empty()) {
      co_await answer(*socket, RouteState::kUnknown, false);
    } else {
      const std::string page = "HTTP/1.1 308 Permanent Redirect\r\nLocation: " + location +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(page), kTuple);
      (void)write_ec;
      (void)written;
    }
  } else {
    const std::string name = NameOfHost(first.head.host, domain_);
    Route<NamedTunnelListener> route;
    if (!name.empty()) route = routes_->Lookup(name);
    if (route.state == RouteState::kAttached) {
      open_.erase(socket);
      route.peer->Adopt(
          NamedVisitorStream(socket, std::move(head),
                             forwardedFields(client, "http", name, domain_), limits_.head_max),
          client);
      co_return;
    }
    co_await answer(*socket, route.state, false);
  }
  asio::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace kx::service
