// The HTTPS transfer on POSIX systems, with libcurl. It runs through curl's multi interface, so
// that a stop wakes it at once (curl_multi_wakeup) instead of waiting for curl's next progress
// check.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/https_transfer.h"

namespace kx::platform::https {
namespace {

/// The transfer's own state, touched by curl's callbacks on the transfer's thread only.
struct Received {
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  bool headers_done = false;  // the final (non-1xx) header block has ended
  std::string body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Received*>(user);
  size_t bytes = size * count;
  size_t room = transfer->max_body - transfer->body.size();
  transfer->body.append(data, bytes < room ? bytes : room);
  // A short count ends the transfer: nothing beyond the limit is read.
  return bytes <= room ? bytes : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Received*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line == "\r\n" || line == "\n") {
    // A blank line ends a header block; informational (1xx) blocks come before the final one.
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) transfer->headers_done = true;
  }
  return bytes;
}

// The proxy for `url`: HTTPS_PROXY or https_proxy for an "https" URL whose host is neither
// loopback nor exempted by NO_PROXY (NoProxyCovers, read as on Windows), none otherwise. Set
// explicitly so that curl's wider reading of the environment (ALL_PROXY, http_proxy for loopback
// origins) does not apply.
std::string proxyFor(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string proxy;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      std::string_view(scheme) == "https" && !IsLoopbackHost(host) &&
      !NoProxyCovers(FromEnvironment({"NO_PROXY", "no_proxy"}), host)) {
    proxy = FromEnvironment({"HTTPS_PROXY", "https_proxy"});
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return proxy;
}

// Runs the whole transfer on the calling thread; every curl handle is made and freed here.
std::optional<HttpsResponse> transfer(Exchange& exchange, const std::string& url,
                                      const std::string& proxy, const HttpsLimits& limits) {
  Received t;
  t.max_body = limits.max_body;
  t.easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  bool response = false;
  if (t.easy && multi) {
    long limit_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.total).count());
    curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 1L);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_PROXY, proxy.c_str());
    // NO_PROXY has been applied by proxyFor; curl must not read it again its own way.
    curl_easy_setopt(t.easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_multi_add_handle(multi, t.easy);
    if (exchange.Publish([multi] { curl_multi_wakeup(multi); })) {
      int running = 1;
      while (running && !exchange.Stopped()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      exchange.Withdraw();
    }
    // However the transfer ended (its end, the time limit, a failed read, the body limit or a
    // stop): once the final headers are in, the response counts and its body is what arrived.
    response = t.headers_done;
    curl_multi_remove_handle(multi, t.easy);
  }
  std::optional<HttpsResponse> result;
  if (response) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    result = HttpsResponse{.status = static_cast<int>(status), .body = std::move(t.body)};
  }
  if (multi) curl_multi_cleanup(multi);
  if (t.easy) curl_easy_cleanup(t.easy);
  return result;
}

}  // namespace

// curl's own time limit ends the transfer by the deadline, so `deadline` itself is not needed.
// The environment is read here, on the caller's thread.
Transfer PrepareTransfer(std::string url, const HttpsLimits& limits,
                         Clock::time_point /*deadline*/) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [url, limits, proxy = proxyFor(url)](Exchange& exchange) {
    return transfer(exchange, url, proxy, limits);
  };
}

}  // namespace kx::platform::https
