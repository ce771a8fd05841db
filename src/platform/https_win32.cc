// The HTTPS transfer on Windows, with WinHTTP in its synchronous mode. WinHTTP's time-outs are per
// operation, so the overall limit is a timer on the caller's side that stops the exchange, which
// closes the request's handle; closing it is also how a cancellation stops a blocked call at
// once. Where closing does not interrupt a call that is already blocked (Wine's WinHTTP), the
// per-operation time-outs, set before each call to what is left of the overall limit, still end
// the transfer by the deadline.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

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

// The proxy as WinHTTP's proxy list names it: "host:port". WinHTTP speaks only to HTTP proxies,
// so an "http://" in front and a "/" behind say nothing, and some WinHTTPs (Wine's) do not read
// the proxy at all when they are there.
std::string proxyName(std::string server) {
  constexpr std::string_view kScheme = "http://";
  if (server.size() >= kScheme.size() &&
      std::equal(kScheme.begin(), kScheme.end(), server.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    server.erase(0, kScheme.size());
  }
  while (server.ends_with('/')) server.pop_back();
  return server;
}

// The response's status code; false when it cannot be read.
bool queryStatus(HINTERNET request, DWORD& status) {
  DWORD size = sizeof(status);
  return WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX) != FALSE;
}

// After a proxy's 407: hands the credentials of the proxy setting to the request for the
// strongest scheme the proxy offers, as WinHTTP asks (its proxy string cannot hold them). False
// when the proxy offers no scheme WinHTTP knows. The texts are never logged.
bool giveProxyCredentials(HINTERNET request, const std::wstring& user,
                          const std::wstring& password) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) ||
      target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  DWORD scheme = 0;
  for (const DWORD candidate : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                                WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & candidate) != 0) {
      scheme = candidate;
      break;
    }
  }
  if (scheme == 0) return false;
  return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(),
                               password.c_str(), nullptr) != FALSE;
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
    // credentials: they are given to the request when the proxy asks for them.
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
        proxy = Widen(proxyName(named.server));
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
      const bool has_credentials = !named.user.empty() || !named.password.empty();
      std::wstring user = Widen(named.user);
      std::wstring password = Widen(named.password);
      if (has_credentials) {
        // Given before the first send as well, for the WinHTTPs that answer a proxy's challenge
        // by themselves; the others report the 407, answered below. Never logged.
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                         static_cast<DWORD>(user.size()));
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                         static_cast<DWORD>(password.size()));
      }
      DWORD status = 0;
      bool answered = false;
      // At most two rounds: the second only after the proxy asked for the credentials (407),
      // which are then given for the scheme it offers and the request sent again.
      for (int round = 0; round < 2; ++round) {
        answered = limitTo(request, deadline) &&
                   WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                   limitTo(request, deadline) && WinHttpReceiveResponse(request, nullptr) &&
                   queryStatus(request, status);
        if (!answered || status != HTTP_STATUS_PROXY_AUTH_REQ || !has_credentials || round > 0 ||
            !giveProxyCredentials(request, user, password)) {
          break;
        }
      }
      if (answered) {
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
    return TransferOutcome{.response = transfer(exchange, url, max_body, deadline), .after = {}};
  };
}

}  // namespace kx::platform::https
