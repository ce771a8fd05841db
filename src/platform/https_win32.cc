// The HTTPS transfer on Windows, with WinHTTP in its synchronous mode. WinHTTP's time-outs are per
// operation, so the overall limit is a timer on the caller's side that stops the exchange, which
// closes the request's handle; closing it is also how a cancellation stops a blocked call at
// once. Where closing does not interrupt a call that is already blocked (Wine's WinHTTP), the
// per-operation time-outs, set before each call to what is left of the overall limit, still end
// the transfer by the deadline.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "platform/https_transfer.h"
#include "platform/utf16_win32.h"

// Older mingw-w64 headers lack the Windows 8.1 access type that reads the system's settings.
#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace kx::platform::https {
namespace {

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
std::optional<HttpsResponse> transfer(Exchange& exchange, const std::string& url,
                                      std::size_t max_body, Clock::time_point deadline) {
  std::optional<HttpsResponse> result;
  std::optional<Target> target = crack(Widen(url));
  if (target) {
    // Proxies as command-line users expect: HTTPS_PROXY/https_proxy with NO_PROXY/no_proxy
    // when set, otherwise the system's settings; never for loopback hosts or plain HTTP.
    // NO_PROXY is applied here (NoProxyCovers, read as on Linux) rather than handed to WinHTTP,
    // whose bypass list matches only whole names or wildcards. WinHTTP's proxy string takes no
    // credentials: they go to the request as its proxy user name and password.
    DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    std::wstring proxy;
    ProxySetting named;
    const std::string host = Narrow(target->host);
    if (!target->secure || IsLoopbackHost(host)) {
      access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    } else if (std::string setting = FromEnvironment({"HTTPS_PROXY", "https_proxy"});
               !setting.empty()) {
      if (NoProxyCovers(FromEnvironment({"NO_PROXY", "no_proxy"}), host)) {
        access = WINHTTP_ACCESS_TYPE_NO_PROXY;
      } else {
        access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        named = SplitProxySetting(setting);
        proxy = Widen(named.server);
      }
    }
    HINTERNET session = WinHttpOpen(
        L"kx", access,
        access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
        WINHTTP_NO_PROXY_BYPASS, 0);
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
    // Stop closes the request handle, which makes a blocked call fail at once (the documented
    // way to end a synchronous request); the transfer then ends with what it has.
    const auto close = [request] { WinHttpCloseHandle(request); };
    const bool published = request && exchange.Publish(close);
    if (request && !published) close();
    if (published) {
      DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
      WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
      if (!named.user.empty() || !named.password.empty()) {
        // Lengths in characters; the texts are never logged.
        std::wstring user = Widen(named.user);
        std::wstring password = Widen(named.password);
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                         static_cast<DWORD>(user.size()));
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                         static_cast<DWORD>(password.size()));
      }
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
      if (!exchange.Withdraw()) close();
    }
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
  }
  return result;
}

}  // namespace

// The environment is read on the transfer's thread, where the system's proxy settings are
// read as well.
Transfer PrepareTransfer(std::string url, const HttpsLimits& limits, Clock::time_point deadline) {
  return [url = std::move(url), max_body = limits.max_body, deadline](Exchange& exchange) {
    return transfer(exchange, url, max_body, deadline);
  };
}

}  // namespace kx::platform::https
