#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/config.h"
#include "net/context.h"

namespace kx::client {

/// Timing of the reconnect supervisor; tests shrink it, the programs use the defaults.
struct RunTiming {
  std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  /// An attempt that lasts longer than this resets the delay to `first_delay`.
  std::chrono::nanoseconds long_attempt = std::chrono::seconds(60);
};

/// Called with the tunnel's public address.
using ReadyCallback = std::function<void(const std::string& address)>;
/// Receives the lines that Run writes ("Connected: ...", retry notices); failures are ignored.
using OutputWriter = std::function<void(std::string_view text)>;
/// One attempt: runs until the connection ends and returns why. Calls `ready` once when the
/// tunnel is up.
using Attempt = std::function<asio::awaitable<Result<void>>(
    net::ContextPtr context, ReadyCallback ready, const Config& config)>;

/// The reconnect supervisor: validates and preflights `config`, then runs attempts until the
/// context is cancelled (no error), an attempt fails permanently, or an attempt fails before
/// any attempt of the run was ready (that error).
asio::awaitable<Result<void>> Run(net::ContextPtr context, OutputWriter out, ReadyCallback on_ready,
                                  Config config, Attempt once, RunTiming timing = {});

}  // namespace kx::client
