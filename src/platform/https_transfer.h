#pragma once

// The seam between HttpsGet's coroutine side (https.cc, the same on every platform) and each
// platform's transfer (https_posix.cc with libcurl, https_win32.cc with WinHTTP). Internal to
// kx_platform.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.h"

namespace kx::platform::https {

using Clock = std::chrono::steady_clock;

/// What the caller's coroutine and the transfer's thread share. The transfer publishes how to
/// interrupt it while it runs; a stop runs that under the lock, so it never meets a transfer
/// that is taking it back. Every member may be called from any thread.
class Exchange {
 public:
  /// Stops the transfer: marks the exchange stopped and runs the published interrupt, once.
  void Stop();
  /// True once Stop was called.
  bool Stopped();
  /// Hands `interrupt` to Stop while the transfer runs; false (and `interrupt` dropped) when
  /// the exchange is stopped already.
  bool Publish(std::function<void()> interrupt);
  /// Takes the published interrupt back; true when Stop has run it already.
  bool Withdraw();

  /// Calls `notify` when the transfer finishes; set before the transfer starts. An empty one
  /// clears it, after which the transfer touches nothing of the caller.
  void OnFinish(std::function<void()> notify);
  /// Records the transfer's end and its response (none when no response arrived).
  void Finish(std::optional<HttpsResponse> response);
  /// The transfer's outcome once it has finished: the response or none; nothing before that.
  std::optional<std::optional<HttpsResponse>> TakeOutcome();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  bool finished_ = false;
  std::function<void()> interrupt_;
  std::function<void()> notify_;
  std::optional<HttpsResponse> response_;
};

/// What a transfer gives: the response, or none when none arrived, and what is left for its
/// thread to do once the caller has the response (empty when nothing is).
struct TransferOutcome {
  std::optional<HttpsResponse> response;
  std::function<void()> after;
};

/// One platform's transfer, run on a thread of its own: it ends by itself by the deadline it
/// was prepared with, soon after a Stop, and returns the response, or none when none arrived.
/// A response counts once its final headers are in; a failure while the body is read leaves
/// the body short.
using Transfer = std::function<TransferOutcome(Exchange&)>;

/// Prepares this platform's GET of `url` on the caller's thread, to end by `deadline`.
Transfer PrepareTransfer(std::string url, const HttpsLimits& limits, Clock::time_point deadline);

/// True for "localhost" (in any letter case) and loopback IP literals, bracketed or not.
bool IsLoopbackHost(std::string host);

/// The first of the environment variables `names` that is set and not empty; "" otherwise.
std::string FromEnvironment(std::initializer_list<const char*> names);

/// True when `no_proxy` (the value of NO_PROXY or no_proxy) exempts `host` from the proxy, read
/// the same way on every platform, as libcurl reads it: entries separated by commas (blanks
/// around them ignored); "*" alone exempts every host; an entry's leading "." is dropped; an
/// entry exempts the host equal to it and every host that ends with "." followed by it, so
/// "example.com" covers "api.example.com" but not "badexample.com"; letters compare without
/// case, and an IPv6 address matches with or without its brackets.
bool NoProxyCovers(std::string_view no_proxy, std::string_view host);

/// A proxy setting (HTTPS_PROXY) taken apart: the proxy as "[scheme://]host[:port]" and the
/// credentials of its "user:password@" part, percent-decoded (empty when there are none).
struct ProxySetting {
  std::string server;
  std::string user;
  std::string password;
};
ProxySetting SplitProxySetting(std::string_view proxy);

}  // namespace kx::platform::https
