#include "service/metadata_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string_view>

#include "net/task_group.h"

namespace kx::service {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kPath = "/api/connection";
constexpr std::string_view kEndOfHead = "\r\n\r\n";
// Bytes read per call while the head arrives, and while an unwanted body is discarded.
constexpr std::size_t kReadChunk = 4096;

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool equalsLowerCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != lower[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string answer(std::string_view status, std::string_view body = {},
                   std::string_view content_type = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\nCache-Control: no-store\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

// These endpoints take no request bodies, so a request that announces one is refused whole.
std::string AnswerHead(
    std::string_view head,
    const std::function<HttpAnswer(std::string_view method, std::string_view path)>& route) {
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return answer("400 Bad Request");
  }
  const std::string_view method = request_line.substr(0, first_space);
  std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
  target = target.substr(0, target.find('?'));

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if ((equalsLowerCase(name, "content-length") && value != "0") ||
        equalsLowerCase(name, "transfer-encoding")) {
      return answer("413 Payload Too Large");
    }
  }
  const HttpAnswer routed = route(method, target);
  return answer(routed.status, routed.body, routed.content_type);
}

std::string AnswerRequestHead(std::string_view head, const std::string& body) {
  return AnswerHead(head, [&body](std::string_view method, std::string_view path) {
    if (method == "GET" && path == kPath) return HttpAnswer{"200 OK", "application/json", body};
    return HttpAnswer{"404 Not Found", "", ""};
  });
}

namespace {

// The limit that refused a connection from `source` at `gate` (or at the gate of proxies'
// headers, as large as its overall limit).
Limit refusedBy(const ConnectionGate& gate, const asio::ip::address& source) {
  return gate.SourceFull(source) ? Limit::kMetadataConnectionsPerSource
                                 : Limit::kMetadataConnections;
}

tcp::socket& tcpOf(tcp::socket& stream) { return stream; }
tcp::socket& tcpOf(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// One client connection: its stream, the deadline that cuts it off and its place in the gate,
// and the TLS context its stream was made with, if any.
template <class Stream>
struct Client {
  Client(Stream s, ConnectionGate::Ticket t, bool p,
         std::shared_ptr<asio::ssl::context> c = nullptr)
      : stream(std::move(s)),
        deadline(tcpOf(stream).get_executor()),
        ticket(std::move(t)),
        proxied(p),
        tls(std::move(c)) {}
  Stream stream;
  asio::steady_timer deadline;
  // A place in the gate; for a connection from a proxy, first among the headers being read.
  ConnectionGate::Ticket ticket;
  bool proxied;  // the connection begins with a PROXY protocol header
  std::shared_ptr<asio::ssl::context> tls;
};

}  // namespace

struct MetadataCore {
  explicit MetadataCore(MetadataOptions o)
      : options(std::move(o)),
        gate(options.limits.connections),
        reading(HardCap(options.limits.connections.full, options.limits.connections.full)) {}

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;
  MetadataOptions options;
  ConnectionGate gate;
  ConnectionGate reading;                   // connections from proxies whose header is being read
  net::TaskGroup tasks{io.get_executor()};  // the accept loop and every connection's coroutine

  asio::awaitable<void> AcceptLoop();
  template <class Stream>
  asio::awaitable<void> Serve(std::shared_ptr<Client<Stream>> client);
};

asio::awaitable<void> MetadataCore::AcceptLoop() {
  for (;;) {
    // Down to the descriptors kept for attached tunnels, requests wait in the backlog.
    co_await WaitOutsideDescriptorReserve(acceptor.native_handle(), kAcceptBackoff);
    if (!acceptor.is_open()) co_return;
    auto accepted = co_await AcceptNext(acceptor, kAcceptBackoff);
    if (!accepted) co_return;
    tcp::socket socket = std::move(*accepted);
    asio::error_code ignored;
    if (InDescriptorReserve(socket.native_handle())) {
      options.metrics->Refused(Limit::kDescriptorReserve);
      socket.close(ignored);
      continue;
    }
    const auto remote = socket.remote_endpoint(ignored);
    // The gate has no early-drop band (begin is full), so the roll does not matter. A
    // connection from a proxy is counted as its client once its header is read.
    const bool proxied = AnyContains(options.proxies, remote.address());
    auto ticket = proxied ? reading.Admit(remote.address(), 0) : gate.Admit(remote.address(), 0);
    if (!ticket) {
      options.metrics->Refused(refusedBy(gate, remote.address()));
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      using TlsStream = asio::ssl::stream<tcp::socket>;
      auto client = std::make_shared<Client<TlsStream>>(TlsStream(std::move(socket), *tls),
                                                        std::move(*ticket), proxied, tls);
      tasks.Spawn(Serve(std::move(client)));
    } else {
      auto client =
          std::make_shared<Client<tcp::socket>>(std::move(socket), std::move(*ticket), proxied);
      tasks.Spawn(Serve(std::move(client)));
    }
  }
}

template <class Stream>
asio::awaitable<void> MetadataCore::Serve(std::shared_ptr<Client<Stream>> client) {
  client->deadline.expires_after(options.limits.request_deadline);
  client->deadline.async_wait([weak = std::weak_ptr(client)](asio::error_code ec) {
    auto c = weak.lock();
    asio::error_code ignored;
    // Closing the socket makes whatever the connection waits for fail at once.
    if (!ec && c) tcpOf(c->stream).close(ignored);
  });
  tcp::socket& socket = tcpOf(client->stream);

  if (client->proxied) {
    // Before TLS: the proxy's header, then the client's bytes.
    const auto source = co_await ReadProxyHeader(socket, options.limits.request_deadline);
    if (!source) co_return;
    auto ticket = gate.Admit(source->address(), 0);
    if (!ticket) {
      options.metrics->Refused(refusedBy(gate, source->address()));
      co_return;
    }
    client->ticket = std::move(*ticket);  // the place among headers being read is freed
  }

  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await client->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }

  std::string head;
  std::string reply;
  char chunk[kReadChunk];
  for (;;) {
    // Only the head is read: the end of it may straddle two reads, so search from a little
    // before the new bytes.
    auto [ec, n] = co_await client->stream.async_read_some(asio::buffer(chunk), kTuple);
    const std::size_t from = head.size() < kEndOfHead.size() ? 0 : head.size() - kEndOfHead.size();
    head.append(chunk, n);
    const auto end = head.find(kEndOfHead, from);
    if (end != std::string::npos && end + kEndOfHead.size() <= options.limits.max_head) {
      reply = options.answer(std::string_view(head).substr(0, end));
      break;
    }
    if (head.size() >= options.limits.max_head) {
      options.metrics->Refused(Limit::kMetadataHead);
      reply = answer("431 Request Header Fields Too Large");
      break;
    }
    if (ec) co_return;
  }
  auto [write_ec, written] =
      co_await asio::async_write(client->stream, asio::buffer(reply), kTuple);
  if (write_ec) co_return;
  // Closing with unread bytes in the receive buffer would reset the connection and could take
  // the answer with it; so the client's end (or the deadline) is awaited, its bytes discarded.
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) break;
  }
  client->deadline.cancel();
}

Result<std::unique_ptr<MetadataServer>> MetadataServer::Start(MetadataOptions options) {
  std::unique_ptr<MetadataServer> self(new MetadataServer());
  self->host_ = options.host;
  self->tls_ = !options.tls_cert.empty() || !options.tls_key.empty();
  if (!options.answer) {
    options.answer = [body = options.body](std::string_view head) {
      return AnswerRequestHead(head, body);
    };
  }
  if (!options.metrics) options.metrics = std::make_shared<Metrics>();
  auto core = std::make_shared<MetadataCore>(std::move(options));
  const MetadataOptions& o = core->options;
  if (self->tls_) {
    auto tls = LoadServerTls(o.tls_cert, o.tls_key);
    if (!tls) return std::unexpected(tls.error());
    core->tls = std::move(*tls);
  }

  std::string where = bracketed(o.host);
  if (o.port != 0) {
    where += ':';
    where += std::to_string(o.port);
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return Fail("cannot listen for " + o.name + " on " + where);
  const tcp::endpoint endpoint(address, o.port);
  core->acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR allows a quick restart; no SO_REUSEPORT, which would let a second service
  // share (and silently split) the port.
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen for " + o.name + " on " + where);
  self->port_ = core->acceptor.local_endpoint().port();

  core->tasks.Spawn(core->AcceptLoop());
  self->thread_ = std::thread([&io = core->io] { io.run(); });
  self->core_ = std::move(core);
  return self;
}

MetadataServer::~MetadataServer() { Stop(); }

Result<void> MetadataServer::Reload(const MetadataLimits& limits, const std::string& tls_cert,
                                    const std::string& tls_key) {
  if (!core_) return Fail("the metadata endpoint is stopped");
  std::shared_ptr<asio::ssl::context> tls;
  if (tls_) {
    auto loaded = LoadServerTls(tls_cert, tls_key);
    if (!loaded) return std::unexpected(loaded.error());
    tls = std::move(*loaded);
  }
  // On the endpoint's own thread, which alone touches its state.
  asio::post(core_->io, [core = core_, limits, tls = std::move(tls)] {
    core->options.limits = limits;
    core->gate.SetLimits(limits.connections);
    core->reading.SetLimits(HardCap(limits.connections.full, limits.connections.full));
    if (tls) core->tls = tls;
  });
  return {};
}

void MetadataServer::Stop() {
  if (!core_) return;
  // On the endpoint's own thread: no more connections, and every coroutine cancelled. The
  // thread's run returns once they have all ended and nothing is left to do.
  asio::post(core_->io, [core = core_.get()] {
    asio::error_code ignored;
    core->acceptor.close(ignored);
    core->tasks.Cancel();
  });
  if (thread_.joinable()) thread_.join();
  core_.reset();
}

std::string MetadataServer::origin() const {
  return std::string(tls_ ? "https://" : "http://") + bracketed(host_) + ":" +
         std::to_string(port_);
}

Result<std::shared_ptr<asio::ssl::context>> LoadServerTls(const std::string& cert,
                                                          const std::string& key) {
  if (cert.empty() || key.empty()) return Fail("HTTPS needs both a certificate and a key");
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) tls->use_certificate_chain_file(cert, ec);
  if (!ec) tls->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return Fail("cannot load the TLS certificate or key");
  return tls;
}

}  // namespace kx::service
