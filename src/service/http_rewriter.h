#pragma once

// The visitor → local service direction of one HTTP/1.1 connection through a named HTTP
// tunnel: a sans-I/O reader of the request stream (RFC 9112) that forwards each request with
// X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host of kxd's own in place of any the
// visitor sent, and refuses what could frame a request differently at kxd and behind it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace kx::service {

/// The default bound of one request head, the request line and the header section with its
/// empty line together, in bytes; also the bound of one chunk-size line and of one trailer
/// section of a chunked body.
inline constexpr std::size_t kDefaultHeadLimit = 8 * 1024;

/// Why a request stream was refused; the value is the status kxd answers with.
enum class HttpRefusal : int {
  kBadRequest = 400,       ///< malformed, or framed in a way that two readers may take apart
  kHeadersTooLarge = 431,  ///< a head longer than the bound (RFC 6585 §5)
};

/// A whole response for `refusal` that closes the connection: its status line, a short
/// plain-text page, "Connection: close".
std::string RefusalAnswer(HttpRefusal refusal);

/// What kxd adds to every request. Bytes other than visible ASCII and space are dropped, so
/// that no value can end its header line.
struct ForwardedFields {
  /// X-Forwarded-For: the visitor's address as text, without port or brackets
  /// ("203.0.113.7", "2001:db8::7").
  std::string address;
  /// X-Forwarded-Proto: "https" on the TLS listener, "http" on the plain one.
  std::string proto;
  /// X-Forwarded-Host: the name the visitor asked for (the TLS server name); empty: each
  /// request's own Host, as sent, and no X-Forwarded-Host for a request without one.
  std::string host;
};

/// What kxd reads of one request head.
struct RequestHead {
  std::string method;  ///< as sent ("GET")
  std::string target;  ///< the request target, as sent ("/index.html?q=1")
  /// The host of the Host header, lower-cased, without port and without a trailing dot
  /// ("myapp.tunnel.example.org"; "[::1]" for an IPv6 literal); empty without one.
  std::string host;
};

/// The rewriter of the visitor → local service direction of one connection.
///
/// Feed it the visitor's bytes as they arrive, in any pieces; it appends to the caller's buffer
/// the bytes to forward, in order:
/// - each request head (RFC 9112 §2.1) with its request line and its field lines byte for
///   byte, except that every X-Forwarded-For, X-Forwarded-Proto, X-Forwarded-Host and Forwarded
///   line is left out and kxd's three (ForwardedFields) come last before the empty line;
///   empty lines before a request line are dropped (§2.2);
/// - each body untouched: Content-Length bytes, or a chunked body with its chunk sizes,
///   extensions and trailers (§7.1), parsed only to find its end (trailer lines that would
///   forge the forwarded headers are left out too);
/// - then the next request of a keep-alive or pipelined connection, and so on.
///
/// Strict: a head longer than the bound is refused kHeadersTooLarge; a request line or field
/// line that breaks RFC 9112's grammar (an invalid method, target or version, a bare CR or LF,
/// obs-fold, whitespace before a colon, a control byte in a value), a Host missing from an
/// HTTP/1.1 request or given twice, Content-Length and Transfer-Encoding together (§6.3),
/// Content-Length values that differ or are not numbers, a Transfer-Encoding whose final coding
/// is not chunked or that applies chunked twice, one in HTTP/1.0 (§6.1), an invalid chunk size
/// or extension, and a Connection header that names one of the forwarded headers (which the
/// next hop would then remove) are refused kBadRequest. After a refusal nothing more is
/// forwarded, whatever is fed.
///
/// A refusal in a head comes at a request boundary: what was appended before it is whole
/// requests, and when requests() is 0 nothing of the connection reached the local service, so
/// kxd can answer RefusalAnswer() itself. A refusal inside a chunked body leaves a request half
/// forwarded: the connection can only be closed.
///
/// Switching protocols: after an HTTP/1.1 request with an Upgrade header whose Connection
/// header names "upgrade" (a WebSocket handshake, RFC 9110 §7.8), and after a CONNECT head
/// (§9.3.6), every later byte is forwarded raw, without a look. The response is not watched
/// here: were the local service to decline the upgrade and keep the connection, the raw bytes
/// would reach it as requests without kxd's headers. A caller therefore holds back what
/// follows the switching head (raw_from()) until the service has answered 101, as kxd's
/// NamedVisitorStream does.
///
/// Memory: the rewriter holds at most one head (or one chunk-size line, or one trailer line) of
/// its own, never more than the bound. What goes out is never more than what came in plus
/// kxd's headers of each head; a call that completes a head also gives out the part of it held
/// from earlier calls.
class RequestRewriter {
 public:
  explicit RequestRewriter(ForwardedFields fields, std::size_t head_limit = kDefaultHeadLimit);

  /// Reads `input`, appending to `out` the bytes to forward. Returns the refusal once the
  /// stream has been refused (this call or an earlier one), else nothing.
  std::optional<HttpRefusal> Feed(ByteView input, Bytes& out);

  /// The refusal, once there is one.
  std::optional<HttpRefusal> refusal() const { return refusal_; }
  /// Request heads forwarded so far.
  std::uint64_t requests() const { return requests_; }
  /// True once the connection has switched protocols: every byte now goes out as it came.
  bool passing_through() const { return state_ == State::kPassThrough; }
  /// Once passing through: where, in the `out` of the Feed call that switched, the raw bytes
  /// began (the size `out` had after the switching head). A caller that must not forward raw
  /// bytes before the local service has agreed to switch holds back what follows it.
  std::optional<std::size_t> raw_from() const { return raw_from_; }
  /// The first request head, once it has been forwarded: what the plain listener routes by.
  const std::optional<RequestHead>& first_head() const { return first_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kPassThrough };

  bool takeLine(std::string_view& input, HttpRefusal over_limit);
  void headLine(Bytes& out);
  void finishHead(Bytes& out);
  void finishChunkSize(Bytes& out);
  void finishTrailerLine(Bytes& out);
  void endMessage();
  void refuse(HttpRefusal refusal);

  ForwardedFields fields_;
  std::size_t limit_;
  State state_ = State::kHead;
  std::string held_;             // the head, chunk-size line or trailer line read so far
  std::size_t line_start_ = 0;   // where the line being read begins in held_
  std::size_t section_ = 0;      // bytes of the current head, chunk-size line or trailer section
  std::uint64_t remaining_ = 0;  // bytes left of the Content-Length body or of the chunk
  bool switches_ = false;        // the request being read switches protocols at its end
  std::uint64_t requests_ = 0;
  std::optional<RequestHead> first_;
  std::optional<HttpRefusal> refusal_;
  std::optional<std::size_t> raw_from_;
};

/// The first request of a connection, as far as `received` (its first bytes) shows it.
struct FirstRequest {
  enum class State {
    kNeedMore,  ///< no whole head yet
    kDone,      ///< the first head is whole and valid: `head`
    kRefused,   ///< `refusal`: the connection is answered with it
  };
  State state = State::kNeedMore;
  HttpRefusal refusal = HttpRefusal::kBadRequest;
  RequestHead head;
};

/// Reads the first request head of `received` with the rewriter's own parser and bounds: what
/// the plain HTTP listener picks a tunnel by (head.host) and redirects to (head.target).
FirstRequest PeekFirstRequest(ByteView received, std::size_t head_limit = kDefaultHeadLimit);

}  // namespace kx::service
