#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "net/context.h"

namespace kx::platform {

/// Limits of one HTTPS exchange.
struct HttpsLimits {
  /// One limit over the whole exchange: connecting, TLS, sending, the response and its body.
  std::chrono::nanoseconds total = std::chrono::seconds(10);
  /// Bytes of the body kept; reading stops once this many have arrived.
  std::size_t max_body = 16384;
};

/// A response: its status and the first bytes of its body.
struct HttpsResponse {
  int status = 0;
  /// At most `max_body` bytes; shorter when the body ended, or when reading it failed (the time
  /// limit, a cancellation, the network) before that many had arrived.
  std::string body;
};

/// Sends one GET of `url` with no body and no header of ours, and waits for its response on
/// the calling coroutine's executor without blocking it (the exchange runs on a thread of its
/// own). Redirects are handed back as the response, cookies are not kept, the server is
/// authenticated against the system's trust store, and "http" URLs go out as plain HTTP (the
/// caller allows them only for loopback origins). Proxies come from the environment as command
/// line tools read them (HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy; on Windows the
/// system's proxy settings when those are unset); loopback hosts never go through a proxy.
/// Fails, with a generic text that callers replace, when no response arrived: connecting, TLS,
/// the time limit or the cancellation of `context` (or of the calling coroutine). A failure
/// while the body is read is no failure here: the body is then cut short. An exchange that
/// outlives its caller holds none of the caller's resources and ends by itself.
asio::awaitable<Result<HttpsResponse>> HttpsGet(net::ContextPtr context, std::string url,
                                                HttpsLimits limits = {});

}  // namespace kx::platform
