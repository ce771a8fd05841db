#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "client/metadata.h"
#include "client/run.h"
#include "net/context.h"
#include "ssh/connection.h"

namespace kx::client {

/// Timing of one attempt; tests shrink it, the programs use the defaults.
struct AttemptTiming {
  MetadataTiming metadata;
  /// Connecting to the SSH endpoint, name resolution included.
  std::chrono::nanoseconds dial = std::chrono::seconds(10);
  /// The whole SSH handshake: identification, key exchange and authentication.
  std::chrono::nanoseconds handshake = std::chrono::seconds(20);
  /// Time between keep-alive requests; the first goes out one period after ready.
  std::chrono::nanoseconds keepalive_period = std::chrono::seconds(20);
  /// A keep-alive request without a reply for this long closes the connection.
  std::chrono::nanoseconds keepalive_reply = std::chrono::seconds(10);
};

/// Serves the visitors of an attached "http" or "tcp" tunnel; runs as a task of its own under
/// the attempt's context and returns once the listener stops yielding channels. The listener
/// outlives the call.
using TcpRelay = std::function<asio::awaitable<void>(
    net::ContextPtr context, ssh::ForwardListener& listener, std::string target)>;
/// Serves the visitor flows of an attached "udp" tunnel; as TcpRelay, over the offer queue of
/// the service's UDP channel type.
using UdpRelay = std::function<asio::awaitable<void>(net::ContextPtr context,
                                                     ssh::OfferQueue& offers, std::string target)>;

/// The relays an attempt starts once the tunnel is attached. An empty one starts nothing.
struct Relays {
  TcpRelay tcp;
  UdpRelay udp;
};

/// Largest public address the service may send, in bytes.
inline constexpr std::size_t kMaxAddressBytes = 1024;

inline constexpr std::string_view kHostKeyMetadataMessage = "invalid SSH host key metadata";
inline constexpr std::string_view kServerUnavailableMessage = "SSH server unavailable";
inline constexpr std::string_view kCodeRefusedMessage =
    "tunnel code is incorrect, paused, or belongs to a different protocol";
inline constexpr std::string_view kHostKeyMismatchMessage =
    "SSH host key does not match the HTTPS endpoint";
inline constexpr std::string_view kHandshakeFailedMessage = "SSH handshake failed";
inline constexpr std::string_view kAttachRefusedMessage =
    "tunnel cannot be attached; check whether it is already connected or paused";
inline constexpr std::string_view kAddressUnavailableMessage = "tunnel address unavailable";

/// The tunnel attempt that Run runs once per try. One attempt fetches the connection metadata
/// (Connection), pins the host key it names, dials the SSH endpoint, signs in with the protocol
/// as the user name and the tunnel code as the password, attaches the tunnel ("tcpip-forward"
/// for "http" and "tcp", the service's UDP attach for "udp"), starts the relay, asks for the
/// public address and hands it to the ready callback, then keeps the connection alive until it
/// ends. It always ends with an error: permanent for a bad host key record, a refused code, a
/// host key mismatch and a refused attach; the SSH connection's own error when a request fails
/// or the connection ends; plain otherwise. Cancelling the run's context closes the connection
/// wherever the attempt waits. On its way out it releases what it made in reverse order and
/// cancels its own context last, which ends the relay's visitors.
Attempt MakeAttempt(Relays relays = {}, AttemptTiming timing = {});

}  // namespace kx::client
