#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/config.h"
#include "net/context.h"

namespace kx::client {

/// Waits `delay`, or less when `context` is cancelled first: the wait between attempts.
using RetryWait =
    std::function<asio::awaitable<void>(net::ContextPtr context, std::chrono::nanoseconds delay)>;

/// The wait between attempts that the programs use: net::Pause on `context`, so cancellation
/// ends the wait at once.
asio::awaitable<void> WaitUnlessCancelled(net::ContextPtr context, std::chrono::nanoseconds delay);

/// Timing of the reconnect supervisor; tests shrink it, the programs use the defaults.
struct RunTiming {
  std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  /// An attempt that lasts longer than this resets the delay to `first_delay`.
  std::chrono::nanoseconds long_attempt = std::chrono::seconds(60);
  /// The monotonic clock that measures attempts; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  /// The wait between attempts; empty means WaitUnlessCancelled. The notice shows the delay
  /// asked for, whatever the wait does with it.
  RetryWait wait;
};

/// Called with the tunnel's public address.
using ReadyCallback = std::function<void(const std::string& address)>;
/// Receives the lines that Run writes ("Connected: ...", retry notices); failures are ignored.
using OutputWriter = std::function<void(std::string_view text)>;
/// One attempt: runs until the connection ends and returns why. Calls `ready` once when the
/// tunnel is up.
using Attempt = std::function<asio::awaitable<Result<void>>(
    net::ContextPtr context, ReadyCallback ready, const Config& config)>;

/// The reconnect supervisor: validates and preflights `config` (returning their error), then
/// runs attempts one after another on the calling coroutine until the context is cancelled (no
/// error, whatever the attempt returned), an attempt fails permanently (that error), or an
/// attempt ends while no attempt of the run has been ready (that error). Otherwise it writes
/// RetryNotice(delay) to `out`, waits the delay (ended at once by cancellation: no error) and
/// tries again; the delay starts at `first_delay`, doubles up to `max_delay`, and is reset to
/// `first_delay` after an attempt that lasted more than `long_attempt`.
/// Every attempt gets a ready wrapper that writes "Connected: <address>\n" to `out` and calls
/// `on_ready` (may be empty) the first time only. `out` may be empty.
asio::awaitable<Result<void>> Run(net::ContextPtr context, OutputWriter out, ReadyCallback on_ready,
                                  Config config, Attempt once, RunTiming timing = {});

/// A duration in the short notation: "1s", "30s", "1.5s", "1m30s", "2h0m0s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

/// The notice written before the wait for `delay`: "Connection lost; retrying in 1s.\n".
std::string RetryNotice(std::chrono::nanoseconds delay);

}  // namespace kx::client
