// The HTTPS request on Windows, with WinHTTP in its synchronous mode on a thread of its own.
// WinHTTP's time-outs are per operation, so the overall limit is a timer on the caller's side
// that closes the request's handles; closing them is also how a cancellation stops a blocked
// call at once. Where closing does not interrupt a call that is already blocked (Wine's
// WinHTTP), the per-operation time-outs, set before each call to what is left of the overall
// limit, still end the transfer by the deadline.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/address.h"
#include "platform/https.h"

// Older mingw-w64 headers lack the Windows 8.1 access type that reads the system's settings.
#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace kx::platform {
namespace {

/// What the caller's coroutine and the transfer's thread share.
struct Exchange {
  std::mutex mutex;
  HINTERNET request = nullptr;  // open while the thread's transfer runs
  bool stopped = false;
  bool done = false;
  std::optional<HttpsResponse> response;  // set when done and a response arrived
  /// Wakes the waiting coroutine; cleared when the coroutine leaves.
  std::function<void()> notify;

  /// Closes the request handle, which makes the transfer's blocked call fail at once (the
  /// documented way to end a synchronous request); the thread then ends with what it has.
  void Stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (request) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }

  /// Hands `handle` to Stop; false (and the handle closed) when stopped already.
  bool Publish(HINTERNET handle) {
    std::lock_guard lock(mutex);
    if (stopped) {
      WinHttpCloseHandle(handle);
      return false;
    }
    request = handle;
    return true;
  }

  /// Takes the request handle back at the end, closing it unless Stop did.
  void Withdraw() {
    std::lock_guard lock(mutex);
    if (request) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
};

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  std::string text;
  for (wchar_t c : wide) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return text;
}

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || net::IsLoopbackIp(host);
}

std::string fromEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

/// The parts of the URL that the request needs.
struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

std::optional<Target> crack(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return std::nullopt;
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

using Clock = std::chrono::steady_clock;

/// Sets every WinHTTP time-out of `request` to what is left until `deadline`, in milliseconds;
/// false when nothing is left. Where a time-out cannot be set, the close at the deadline still
/// bounds the exchange.
bool limitTo(HINTERNET request, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int ms = static_cast<int>(std::min<long long>(left, INT_MAX));
  DWORD headers_ms = static_cast<DWORD>(ms);
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_ms,
                   sizeof(headers_ms));
  return true;
}

// Runs the whole transfer on the calling thread, ending by `deadline`.
void transfer(std::shared_ptr<Exchange> exchange, std::string url, std::size_t max_body,
              Clock::time_point deadline) {
  std::optional<HttpsResponse> result;
  std::optional<Target> target = crack(widen(url));
  if (target) {
    // Proxies as command-line users expect: HTTPS_PROXY/https_proxy with NO_PROXY/no_proxy
    // when set, otherwise the system's settings; never for loopback hosts or plain HTTP.
    DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    std::wstring proxy, bypass;
    if (!target->secure || isLoopbackHost(narrow(target->host))) {
      access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    } else if (std::string named = fromEnvironment({"HTTPS_PROXY", "https_proxy"});
               !named.empty()) {
      access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      proxy = widen(named);
      bypass = widen(fromEnvironment({"NO_PROXY", "no_proxy"}));
      for (wchar_t& c : bypass) {
        if (c == L',') c = L';';
      }
    }
    HINTERNET session = WinHttpOpen(
        L"kx", access,
        access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
        access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !bypass.empty() ? bypass.c_str()
                                                                     : WINHTTP_NO_PROXY_BYPASS,
        0);
    if (!session && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
      // Systems before Windows 8.1 know only the configured default proxy.
      session = WinHttpOpen(L"kx", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    }
    HINTERNET connect =
        session ? WinHttpConnect(session, target->host.c_str(), target->port, 0) : nullptr;
    HINTERNET request = connect
                            ? WinHttpOpenRequest(connect, L"GET", target->path.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 target->secure ? WINHTTP_FLAG_SECURE : 0)
                            : nullptr;
    if (request && exchange->Publish(request)) {
      DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
      WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
      if (limitTo(request, deadline) &&
          WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                             0, 0) &&
          limitTo(request, deadline) && WinHttpReceiveResponse(request, nullptr)) {
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                WINHTTP_NO_HEADER_INDEX)) {
          HttpsResponse response;
          response.status = static_cast<int>(status);
          // Reading stops at the limit, at the body's end, or at the first failure (the time
          // limit and a cancellation among them): the body is then what arrived.
          while (response.body.size() < max_body) {
            char chunk[4096];
            DWORD want = static_cast<DWORD>(
                std::min<std::size_t>(sizeof(chunk), max_body - response.body.size()));
            DWORD got = 0;
            if (!limitTo(request, deadline) || !WinHttpReadData(request, chunk, want, &got) ||
                got == 0) {
              break;
            }
            response.body.append(chunk, got);
          }
          result = std::move(response);
        }
      }
      exchange->Withdraw();
    }
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
  }
  std::lock_guard lock(exchange->mutex);
  exchange->done = true;
  exchange->response = std::move(result);
  if (exchange->notify) exchange->notify();
}

}  // namespace

asio::awaitable<Result<HttpsResponse>> HttpsGet(net::ContextPtr context, std::string url,
                                                HttpsLimits limits) {
  if (context->Cancelled()) co_return Fail("request cancelled");

  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>();
  // Shared with the hook, the deadline and the transfer's wake-ups, which may run after the
  // coroutine left.
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(exchange->mutex);
    exchange->notify = [executor, wake] { asio::post(executor, [wake] { wake->cancel(); }); };
  }
  struct Leave {
    std::shared_ptr<Exchange> exchange;
    ~Leave() {
      {
        std::lock_guard lock(exchange->mutex);
        exchange->notify = nullptr;
      }
      exchange->Stop();
    }
  } leave{exchange};

  auto hook = context->OnCancel([exchange, wake]() -> asio::awaitable<void> {
    exchange->Stop();
    wake->cancel();
    co_return;
  });
  // The overall limit stops the transfer; the coroutine then waits for what it has, so that a
  // response whose body ran late still counts as a response.
  auto deadline = std::make_shared<asio::steady_timer>(executor);
  deadline->expires_after(limits.total);
  deadline->async_wait([exchange](std::error_code ec) {
    if (!ec) exchange->Stop();
  });

  std::thread(transfer, exchange, std::move(url), limits.max_body,
              Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.total))
      .detach();

  auto own = co_await asio::this_coro::cancellation_state;
  for (;;) {
    std::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (own.cancelled() != asio::cancellation_type::none || context->Cancelled()) {
      deadline->cancel();
      co_return Fail("request cancelled");
    }
    std::lock_guard lock(exchange->mutex);
    if (exchange->done) {
      deadline->cancel();
      if (!exchange->response) co_return Fail("request failed");
      co_return std::move(*exchange->response);
    }
  }
}

}  // namespace kx::platform
