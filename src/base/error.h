#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace kx {

/// What went wrong, for code that decides by it; the message is for people.
enum class ErrorKind {
  /// Nothing a caller tells apart.
  kOther,
  /// The user asked for help; the usage text has been written.
  kHelpRequested,
  /// No authentication method is left to try: every one we could use was refused.
  kAuthenticationRefused,
  /// The peer's host key was refused, or no host key algorithm is shared.
  kHostKeyRefused,
  /// The peer ended the connection (SSH_MSG_DISCONNECT): its reason code in peer_code(), its
  /// description in peer_words().
  kPeerDisconnected,
  /// The peer refused a channel we opened (SSH_MSG_CHANNEL_OPEN_FAILURE): its reason code in
  /// peer_code(), its description in peer_words().
  kChannelRefused,
  /// The peer broke the protocol.
  kProtocol,
  /// The operation ran past its deadline.
  kTimedOut,
  /// The operation was cancelled.
  kCancelled,
};

/// An error as a value: its kind, the text the user sees, and whether retrying can help.
///
/// A permanent error marks a failure that another attempt cannot cure (a refused
/// tunnel code, a host key mismatch, a refused attach); every other error is plain.
///
/// An error that a peer reported in its own terms (a disconnect, a refused channel) also
/// carries the peer's reason code and description, apart from our text: code decides by the
/// code or the kind, and reads the peer's words only where they are meant to be read (one
/// place: the attempt's sorting of a failed handshake in client/attempt.cc). No code looks for
/// phrases in message().
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, bool permanent = false)
      : message_(std::move(message)), permanent_(permanent) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  /// A plain error with `message`.
  static Error Plain(std::string message) { return Error(std::move(message), false); }
  /// A permanent error with `message`.
  static Error Permanent(std::string message) { return Error(std::move(message), true); }
  /// A peer's disconnect (RFC 4253 §11.1): `message` for people; the peer's reason `code` and
  /// its own `words`, kept apart.
  static Error PeerDisconnected(std::string message, std::uint32_t code, std::string words) {
    return FromPeer(ErrorKind::kPeerDisconnected, std::move(message), code, std::move(words));
  }
  /// A channel the peer refused (RFC 4254 §5.1): `message` for people; the peer's reason `code`
  /// and its `description`, kept apart.
  static Error ChannelRefused(std::string message, std::uint32_t code, std::string description) {
    return FromPeer(ErrorKind::kChannelRefused, std::move(message), code, std::move(description));
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool permanent() const { return permanent_; }
  /// The peer's reason code when kind() is kPeerDisconnected or kChannelRefused, else 0.
  std::uint32_t peer_code() const { return peer_code_; }
  /// The peer's own words when kind() is kPeerDisconnected or kChannelRefused, else empty.
  const std::string& peer_words() const { return peer_words_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  bool permanent_ = false;
  std::uint32_t peer_code_ = 0;
  std::string peer_words_;

  static Error FromPeer(ErrorKind kind, std::string message, std::uint32_t code,
                        std::string words) {
    Error e(kind, std::move(message));
    e.peer_code_ = code;
    e.peer_words_ = std::move(words);
    return e;
  }
};

/// The result of an operation that can fail: a value of T, or an Error.
template <class T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a plain error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error::Plain(std::move(message)));
}

/// Shorthand for returning a plain error of `kind` from a function that returns Result<T>.
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace kx
