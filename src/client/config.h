#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/context.h"

namespace kx::client {

/// What one run of the client is about. Passed and copied by value; never changed.
///
/// Its fields, like those of tunnel::ConnectionInfo and cli::StartupReport, keep the upper camel
/// case under which the client's interface names them; our other structs use snake_case fields.
/// `Code` is a credential: Run wipes it when the run ends, and each attempt hands it on to the
/// SSH layer only as a crypto::SecretBytes.
struct Config {
  std::string Server;    ///< the tunnel service's HTTPS origin, without trailing "/"
  std::string Code;      ///< the tunnel code, or empty for an anonymous tunnel
  std::string Protocol;  ///< "http", "tcp" or "udp"
  std::string Target;    ///< the local target, "host:port"
};

/// Time limit of the local target check, covering name resolution and connecting.
inline constexpr std::chrono::seconds kPreflightLimit{5};

/// The messages of the checks, in the order of the rules.
inline constexpr std::string_view kProtocolMessage = "protocol must be http, tcp, or udp";
inline constexpr std::string_view kTargetFormMessage =
    "target must be host:port, for example localhost:3000";
inline constexpr std::string_view kTargetMessage = "invalid target";
inline constexpr std::string_view kCodeMessage = "invalid tunnel code";
inline constexpr std::string_view kServerMessage =
    "server must be an HTTPS origin; HTTP is allowed only on loopback";
inline constexpr std::string_view kLocalServiceMessage =
    "local service unavailable; check the target host and port";

/// Checks the four texts without any input or output; the first failing rule decides, with a
/// plain error holding one of the fixed messages above. Rules, in order: the protocol is
/// exactly "http", "tcp" or "udp"; the target splits as host:port with a non-empty host; its
/// port is a decimal 1..65535 (sign and leading zeros allowed) and its host holds no blank,
/// "/", "\", CR, LF or tab; a non-empty code is a tunnel code; the server is an "https" URL
/// (RFC 3986) of scheme, host and optional port only, or "http" on "localhost" or a loopback
/// IP literal. A server ending in a bare "?" or "#" is refused too: it is not an origin.
Result<void> Validate(const Config& config);

/// Checks that the local target accepts a connection (for "udp": that its address resolves
/// and a socket connects, which sends nothing), within kPreflightLimit, and closes it at once.
/// Fails with kLocalServiceMessage, also when `context` is cancelled. Expects a validated
/// record; `config` must stay valid until the returned awaitable completes.
asio::awaitable<Result<void>> Preflight(const Config& config, net::ContextPtr context);

}  // namespace kx::client
