#pragma once

// A standard header before any Asio header: Asio picks its allocation functions by a libstdc++
// macro, and every translation unit must see the same choice.
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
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
#include "crypto/util.h"
#include "net/context.h"
#include "ssh/algorithms.h"
#include "ssh/host_key.h"
#include "ssh/message_link.h"
#include "ssh/transport.h"

namespace kx::ssh {

/// Queued output above which the link has no room (MessageLink::HasRoom), in bytes: channel
/// writes add data only below it, and resume when the writer has taken the batch out.
/// The kernel's socket buffer holds what is in flight on the path; this only needs to keep it
/// fed, one batched write at a time, and is what channel data a peer that stops reading pins
/// in our memory (besides what is being written).
inline constexpr std::size_t kHighWaterBytes = 512 * 1024;
/// Output of a link waiting to be written, in bytes (messages held during a key exchange
/// included), above which the link stops reading its peer until the peer has read some: a peer
/// that makes us answer but never reads, or never answers a key exchange, holds at most this.
inline constexpr std::size_t kDefaultMaxUnsentBytes = 16 * 1024 * 1024;

/// Settings of a client handshake.
struct ClientConfig {
  /// The user name to authenticate as.
  std::string user;
  /// The password: sent only when the server refuses "none" and lists "password" (RFC 4252).
  crypto::SecretBytes password;
  /// The pinned host key in SSH wire form; only exactly this blob is accepted.
  Bytes host_key;
  /// Algorithm preferences; unset means DefaultAlgorithms().
  std::optional<Algorithms> algorithms;
  /// Bytes in either direction after which keys are exchanged again.
  std::uint64_t rekey_bytes = kDefaultRekeyBytes;
};

/// Settings of a server handshake.
struct ServerConfig {
  /// The keys we sign the key exchange with (at least one, e.g. PrivateHostKey::FromEd25519).
  std::vector<PrivateHostKey> host_keys;
  /// Decides each password request; the only method offered is "password". nullopt: cannot be
  /// decided now (see ServerAuth::PasswordCheck).
  ServerAuth::PasswordCheck check_password;
  /// Algorithm preferences; unset means DefaultAlgorithms().
  std::optional<Algorithms> algorithms;
  /// Bytes in either direction after which keys are exchanged again.
  std::uint64_t rekey_bytes = kDefaultRekeyBytes;
  /// Unsent output above which the connection stops reading the client, in bytes. Bulk senders
  /// are held back from kHighWaterBytes on (`MessageLink::HasRoom`), so keep it well above
  /// that.
  std::size_t max_unsent_bytes = kDefaultMaxUnsentBytes;
  /// How sign-in is answered beyond the password check; null is the default policy.
  std::shared_ptr<const ServerAuthPolicy> auth_policy;
};

/// A server's authenticated connection and the user it authenticated.
struct ServerSession {
  std::unique_ptr<MessageLink> link;
  std::string user;
};

/// What ends a handshake early, in either role. The handshake owns the socket, so these are the
/// caller's only ways to end it: each closes the socket, which completes the pending read or
/// write at once on every platform.
struct HandshakeBounds {
  /// Cancelling this context (also before the handshake starts) ends the handshake with
  /// kCancelled; null for none. The handshake withdraws its hook when it returns, so a later
  /// cancellation never touches the returned link.
  net::ContextPtr context;
  /// The longest the whole handshake may take (identification to authentication); past it the
  /// handshake fails with kTimedOut. Unset for no limit.
  std::optional<std::chrono::nanoseconds> limit;
};

/// Runs the client side of the SSH handshake (identification, key exchange with the pinned host
/// key, then "none" and at most one "password" request) over a connected socket, which the
/// result owns. `bounds` ends it early; so does the awaiting coroutine's own (terminal)
/// cancellation, with kCancelled. On failure the socket is closed and the error's kind says
/// why: kAuthenticationRefused when no authentication method is left, kHostKeyRefused when the
/// host key is refused or no host key algorithm is shared, kPeerDisconnected with the server's
/// reason code in peer_code() and its own words in peer_words() when it disconnected, kTimedOut and
/// kCancelled as above; any other kind for everything else.
asio::awaitable<Result<std::unique_ptr<MessageLink>>> ClientHandshake(asio::ip::tcp::socket socket,
                                                                      ClientConfig config,
                                                                      HandshakeBounds bounds);
/// As above, unbounded: only the awaiting coroutine's cancellation ends it early.
asio::awaitable<Result<std::unique_ptr<MessageLink>>> ClientHandshake(asio::ip::tcp::socket socket,
                                                                      ClientConfig config);

/// Runs the server side of the SSH handshake over a connected socket, which the result owns.
/// Offers only "password" authentication and asks `check_password`. Ends early and fails as
/// ClientHandshake does.
asio::awaitable<Result<ServerSession>> ServerHandshake(asio::ip::tcp::socket socket,
                                                       ServerConfig config, HandshakeBounds bounds);
/// As above, unbounded: only the awaiting coroutine's cancellation ends it early.
asio::awaitable<Result<ServerSession>> ServerHandshake(asio::ip::tcp::socket socket,
                                                       ServerConfig config);

}  // namespace kx::ssh
