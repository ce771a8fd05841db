#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/ssl/context.hpp>

#include "base/error.h"
#include "service/admission.h"
#include "service/metrics.h"
#include "service/proxy_header.h"

namespace kx::service {

/// Bounds of the metadata endpoint; tests set them small.
struct MetadataLimits {
  /// Request line and headers together, in bytes; a longer head is answered 431.
  std::size_t max_head = 8 * 1024;
  /// From accept to the last byte of the answer (TLS handshake included): a client that is not
  /// done by then is cut off, however steadily it trickles.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
  /// Connections served at once, overall and per source address; more are closed at accept.
  GateLimits connections{.begin = 256, .rate_percent = 0, .full = 256, .per_source = 16};
};

/// Where and how the metadata endpoint listens, and what it answers.
struct MetadataOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  ///< 0 picks a free port
  std::string tls_cert;    ///< PEM certificate chain; with tls_key, the endpoint speaks HTTPS
  std::string tls_key;     ///< PEM private key of tls_cert
  std::string body;        ///< the JSON connection record served at /api/connection
  MetadataLimits limits;
  /// Peers whose connections begin with a PROXY protocol header, read within the request's
  /// deadline: the connection counts as the client it names, and is closed without one.
  std::vector<Network> proxies;
  /// Answers each complete request head, on the endpoint's thread; unset: AnswerRequestHead
  /// with `body`. The metrics endpoint (metrics_server.h) is this server with an answer of its
  /// own.
  std::function<std::string(std::string_view head)> answer;
  /// What the endpoint serves, as its errors name it ("cannot listen for metadata on ...").
  std::string name = "metadata";
  /// Where the connections and heads that the limits refuse are counted; unset: nowhere.
  std::shared_ptr<Metrics> metrics;
};

/// An answer of one of kxd's HTTP endpoints: its status ("200 OK"), its Content-Type (none
/// when empty) and its body.
struct HttpAnswer {
  std::string status;
  std::string content_type;
  std::string body;
};

/// Answers one complete request head (the request line and the header lines, without the blank
/// line that ends them), read before any authentication from anyone: "400 Bad Request" for a
/// request line without two spaces, "413 Payload Too Large" for a head that announces a body,
/// else what `route` answers for the method and the target without its query. Every answer is
/// a whole HTTP/1.1 response that closes the connection.
std::string AnswerHead(
    std::string_view head,
    const std::function<HttpAnswer(std::string_view method, std::string_view path)>& route);

/// The metadata endpoint's answer to one complete request head (AnswerHead): "200 OK" with
/// `body` for "GET /api/connection" (a query ignored), "404 Not Found" for the rest.
std::string AnswerRequestHead(std::string_view head, const std::string& body);

struct MetadataCore;

/// The HTTP(S) endpoint that tells clients where the SSH endpoint is and which host key it
/// presents: "GET /api/connection" answers 200 with the record, a request with a body 413, a
/// head over the limit 431, every other request 404. One request per connection.
///
/// It runs on a thread of its own with its own io_context, touching nothing but its own copy
/// of the options, so it never shares state with the service's io thread. Every connection is
/// served by coroutines on that thread, so a slow client holds a connection place and nothing
/// else; the limits bound how many places there are and how long each is held.
class MetadataServer {
 public:
  /// Binds (the port is bound when this returns) and starts serving.
  static Result<std::unique_ptr<MetadataServer>> Start(MetadataOptions options);

  /// Stops serving and joins the thread.
  ~MetadataServer();
  MetadataServer(const MetadataServer&) = delete;
  MetadataServer& operator=(const MetadataServer&) = delete;

  /// The bound port.
  std::uint16_t port() const { return port_; }
  /// The origin clients use: scheme, host and the bound port, e.g. "http://127.0.0.1:8080".
  std::string origin() const;

  /// New limits, and the certificate and key read again from `tls_cert` and `tls_key` when the
  /// endpoint speaks HTTPS, for the connections accepted from now on; those under way keep
  /// what they started with. Fails, changing nothing, when the certificate or key cannot be
  /// loaded.
  Result<void> Reload(const MetadataLimits& limits, const std::string& tls_cert,
                      const std::string& tls_key);

  /// Stops serving: stops accepting, cancels every connection's coroutine and joins the thread
  /// once they have ended, which closes every connection. Idempotent. Called by the
  /// destructor.
  void Stop();

 private:
  MetadataServer() = default;

  std::shared_ptr<MetadataCore> core_;
  std::thread thread_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

/// A TLS server context of the PEM chain `cert` and key `key` (TLS 1.2 and later); it serves
/// connections until the last that uses it ends.
Result<std::shared_ptr<asio::ssl::context>> LoadServerTls(const std::string& cert,
                                                          const std::string& key);

}  // namespace kx::service
