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
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/task_group.h"
#include "service/admission.h"
#include "service/http_names.h"
#include "service/http_rewriter.h"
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
///
/// Reads give the visitor's requests rewritten (RequestRewriter: kxd's X-Forwarded-* headers,
/// strict framing). A stream the rewriter refuses before any request went on is answered by
/// kxd (400 or 431) and the read fails; refused later, the read fails after the whole requests
/// before the refusal. After a request that switches protocols the visitor's further bytes are
/// held back until the local service answers: a 101 lets them through raw both ways, anything
/// else ends the visitor's direction (the service's answer still reaches the visitor), so a
/// service that declines an upgrade never receives unrewritten requests. Only the first
/// request of a connection can switch (see Rewrite); a later one ends the direction likewise.
class NamedVisitorStream {
 public:
  using executor_type = asio::any_io_executor;
  NamedVisitorStream(std::shared_ptr<TlsStream> stream, std::shared_ptr<asio::ssl::context> tls,
                     ForwardedFields fields, std::size_t head_limit = kDefaultHeadLimit)
      : tls_stream_(std::move(stream)),
        tls_(std::move(tls)),
        rewriter_(std::move(fields), head_limit),
        wake_(tls_stream_->get_executor()) {}
  NamedVisitorStream(std::shared_ptr<asio::ip::tcp::socket> plain, std::string read_already,
                     ForwardedFields fields, std::size_t head_limit = kDefaultHeadLimit)
      : plain_(std::move(plain)),
        pending_(std::move(read_already)),
        rewriter_(std::move(fields), head_limit),
        wake_(plain_->get_executor()) {}

  executor_type get_executor() { return tcp().get_executor(); }

  /// The visitor → client direction: VisitorToClient below.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return VisitorToClient(buffers, std::forward<Token>(token));
  }
  /// The client → visitor direction, as it comes; while a switch of protocols is pending, the
  /// status line of the response decides it.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (kxd_answers_) {
      // kxd's own answer is being written (a TLS stream takes one write at a time) and the
      // connection ends after it: what the service sends now is dropped.
      return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
          [this](auto handler) {
            auto executor = asio::get_associated_executor(handler, get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(make_error_code(asio::error::operation_aborted), 0);
            });
          },
          token);
    }
    wrote_ = true;
    if (upgrade_ == Upgrade::kPending) {
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && upgrade_ == Upgrade::kPending; ++it) {
        const asio::const_buffer piece(*it);
        WatchResponse(ByteView(static_cast<const std::uint8_t*>(piece.data()), piece.size()));
      }
    }
    if (tls_stream_) return tls_stream_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }
  void shutdown(asio::socket_base::shutdown_type what, std::error_code& ec) {
    // The service's side ended without an answer to the switch: declined.
    if (what != asio::socket_base::shutdown_receive) Decide(false);
    tcp().shutdown(what, ec);
  }
  void close(std::error_code& ec) {
    Decide(false);
    tcp().close(ec);
  }
  asio::ip::tcp::socket& tcp() { return tls_stream_ ? tls_stream_->next_layer() : *plain_; }

  /// The service's bytes toward the visitor while a switch is pending: the first ones of the
  /// response's status line decide it (public for the tests).
  void WatchResponse(ByteView written);

 private:
  enum class Upgrade { kNone, kPending, kSwitched, kDeclined };
  template <class Buffers>
  struct ReadOp;

  // The visitor's bytes, rewritten: see the class comment.
  template <class Buffers, class Token>
  auto VisitorToClient(const Buffers& buffers, Token&& token);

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

  // The visitor's bytes of one read (and the read's result): rewritten into out_. Returns
  // kxd's own answer when the stream is refused before any request went on.
  std::optional<std::string> Rewrite(ByteView read, std::error_code ec);
  // What of out_ the caller may take now: into `into`, as far as it goes.
  template <class Buffers>
  std::size_t Give(const Buffers& into) {
    const std::size_t n =
        asio::buffer_copy(into, asio::buffer(out_.data() + given_, ready_ - given_));
    given_ += n;
    if (given_ == ready_ && ready_ == out_.size()) {
      Bytes().swap(out_);  // a visitor waiting for its next request holds nothing here
      given_ = ready_ = 0;
    }
    return n;
  }
  void Decide(bool switched);

  std::shared_ptr<TlsStream> tls_stream_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<asio::ip::tcp::socket> plain_;
  std::string pending_;
  RequestRewriter rewriter_;
  Bytes out_;              // rewritten bytes of the last read not yet taken
  std::size_t given_ = 0;  // of out_, taken already
  std::size_t ready_ = 0;  // of out_, may be taken (the rest waits for the switch)
  std::error_code ended_;  // set: the direction ends with it once out_ is given
  Upgrade upgrade_ = Upgrade::kNone;
  bool wrote_ = false;        // the service has sent the visitor something
  std::string status_;        // the response's first bytes while a switch is pending
  asio::steady_timer wake_;   // a read waiting for the switch's answer waits on it
  bool kxd_answers_ = false;  // kxd writes its refusal: the service's writes are dropped
};

// The read of VisitorToClient, composed of the visitor's reads (or the wait for the answer
// to a switch, or kxd's own refusal) until there are bytes to give or the direction ends.
template <class Buffers>
struct NamedVisitorStream::ReadOp {
  ReadOp(NamedVisitorStream& s, const Buffers& buffers) : stream(s), into(buffers) {}
  NamedVisitorStream& stream;
  Buffers into;
  enum class Step { kStart, kRead, kRaw, kWait, kAnswer, kPosted } step = Step::kStart;
  std::shared_ptr<const std::string> answer;  // kxd's refusal, while it is written
  std::error_code result_ec;
  std::size_t result_n = 0;

  template <class Self>
  void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
    NamedVisitorStream& s = stream;
    switch (step) {
      case Step::kStart:
      case Step::kWait:
        break;
      case Step::kRead:
        if (auto page =
                s.Rewrite(ByteView(static_cast<const std::uint8_t*>(first().data()), n), ec)) {
          answer = std::make_shared<const std::string>(std::move(*page));
          step = Step::kAnswer;
          if (s.tls_stream_) {
            asio::async_write(*s.tls_stream_, asio::buffer(*answer), std::move(self));
          } else {
            asio::async_write(*s.plain_, asio::buffer(*answer), std::move(self));
          }
          return;
        }
        break;
      case Step::kRaw:
        if (ec && !s.ended_) s.ended_ = ec;
        self.complete(ec, n);
        return;
      case Step::kAnswer:
        self.complete(s.ended_, 0);
        return;
      case Step::kPosted:
        self.complete(result_ec, result_n);
        return;
    }
    if (s.given_ < s.ready_) return finish(self, {}, s.Give(into));
    if (s.ended_) return finish(self, s.ended_, 0);
    if (s.upgrade_ == Upgrade::kPending) {
      step = Step::kWait;
      s.wake_.expires_at(asio::steady_timer::time_point::max());
      s.wake_.async_wait(std::move(self));
    } else if (s.upgrade_ == Upgrade::kSwitched) {
      step = Step::kRaw;  // straight through, no copy
      s.readVisitor(into, std::move(self));
    } else {
      // Read into the caller's buffer, rewritten from there into out_, given back from out_:
      // the stream holds no buffer of its own between reads.
      if (first().size() == 0) return finish(self, {}, 0);
      step = Step::kRead;
      s.readVisitor(first(), std::move(self));
    }
  }

  asio::mutable_buffer first() const { return *asio::buffer_sequence_begin(into); }

  // Completes, never from within the initiating call.
  template <class Self>
  void finish(Self& self, std::error_code ec, std::size_t n) {
    if (step != Step::kStart) return self.complete(ec, n);
    step = Step::kPosted;
    result_ec = ec;
    result_n = n;
    asio::post(stream.get_executor(), std::move(self));
  }
};

template <class Buffers, class Token>
auto NamedVisitorStream::VisitorToClient(const Buffers& buffers, Token&& token) {
  return asio::async_compose<Token, void(std::error_code, std::size_t)>(
      ReadOp<Buffers>(*this, buffers), token, tcp());
}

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
