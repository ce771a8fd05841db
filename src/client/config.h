#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "base/error.h"
#include "net/context.h"

namespace kx::client {

/// What one run of the client is about. Passed and copied by value; never changed.
struct Config {
  std::string Server;    ///< the tunnel service's HTTPS origin, without trailing "/"
  std::string Code;      ///< the tunnel code, or empty for an anonymous tunnel
  std::string Protocol;  ///< "http", "tcp" or "udp"
  std::string Target;    ///< the local target, "host:port"
};

/// Checks the four texts without any input or output; the first failing rule decides.
Result<void> Validate(const Config& config);

/// Checks that the local target accepts a connection (for "udp": that its address resolves),
/// within 5 s; fails with the local-service message, also when `context` is cancelled.
asio::awaitable<Result<void>> Preflight(const Config& config, net::ContextPtr context);

}  // namespace kx::client
