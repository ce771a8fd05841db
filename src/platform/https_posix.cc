// The HTTPS request on POSIX systems, with libcurl. The transfer runs on a thread of its own
// through curl's multi interface, so that a cancellation wakes it at once (curl_multi_wakeup)
// instead of waiting for curl's next progress check.

#include <curl/curl.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/address.h"
#include "platform/https.h"

namespace kx::platform {
namespace {

/// What the caller's coroutine and the transfer's thread share. The thread owns every curl
/// handle; the coroutine reaches the multi handle only to wake it, under the lock.
struct Exchange {
  std::mutex mutex;
  CURLM* multi = nullptr;  // set while the thread's transfer runs
  bool cancelled = false;
  bool done = false;
  std::optional<HttpsResponse> response;  // set when done and a response arrived
  /// Wakes the waiting coroutine; posted to its executor. Cleared when the coroutine leaves,
  /// so a transfer that outlives it touches nothing of it.
  std::function<void()> notify;

  void Cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (multi) curl_multi_wakeup(multi);
  }
};

/// The transfer's own state, touched by curl's callbacks on the transfer's thread only.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  bool headers_done = false;  // the final (non-1xx) header block has ended
  std::string body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  size_t room = transfer->max_body - transfer->body.size();
  transfer->body.append(data, bytes < room ? bytes : room);
  // A short count ends the transfer: nothing beyond the limit is read.
  return bytes <= room ? bytes : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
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

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || net::IsLoopbackIp(host);
}

// The first of the environment variables `names` that is set and not empty; "" otherwise.
std::string fromEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

// The proxy for `url`: HTTPS_PROXY or https_proxy for an "https" URL whose host is not
// loopback, none otherwise. Set explicitly so that curl's wider reading of the environment
// (ALL_PROXY, http_proxy for loopback origins) does not apply.
std::string proxyFor(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string proxy;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      std::string_view(scheme) == "https" && !isLoopbackHost(host)) {
    proxy = fromEnvironment({"HTTPS_PROXY", "https_proxy"});
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return proxy;
}

// Runs the whole transfer on the calling thread; every curl handle is made and freed here.
void transfer(std::shared_ptr<Exchange> exchange, std::string url, std::string proxy,
              std::string no_proxy, HttpsLimits limits) {
  Transfer t;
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
    curl_easy_setopt(t.easy, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_multi_add_handle(multi, t.easy);
    {
      std::lock_guard lock(exchange->mutex);
      exchange->multi = multi;
    }
    int running = 1;
    while (running) {
      {
        std::lock_guard lock(exchange->mutex);
        if (exchange->cancelled) break;
      }
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // However the transfer ended (its end, the time limit, a failed read, the body limit or a
    // cancellation): once the final headers are in, the response counts and its body is what
    // arrived.
    response = t.headers_done;
    {
      std::lock_guard lock(exchange->mutex);
      exchange->multi = nullptr;
    }
    curl_multi_remove_handle(multi, t.easy);
  }
  HttpsResponse result;
  if (response) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    result.body = std::move(t.body);
  }
  if (multi) curl_multi_cleanup(multi);
  if (t.easy) curl_easy_cleanup(t.easy);

  std::lock_guard lock(exchange->mutex);
  exchange->done = true;
  if (response) exchange->response = std::move(result);
  if (exchange->notify) exchange->notify();
}

}  // namespace

asio::awaitable<Result<HttpsResponse>> HttpsGet(net::ContextPtr context, std::string url,
                                                HttpsLimits limits) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (context->Cancelled()) co_return Fail("request cancelled");

  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>();
  // Shared with the hook and the transfer's wake-ups, which may run after the coroutine left.
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(exchange->mutex);
    exchange->notify = [executor, wake] { asio::post(executor, [wake] { wake->cancel(); }); };
  }
  // Whichever way the coroutine leaves (also when its frame is destroyed unfinished), the
  // transfer is told to stop and no longer wakes it.
  struct Leave {
    std::shared_ptr<Exchange> exchange;
    ~Leave() {
      {
        std::lock_guard lock(exchange->mutex);
        exchange->notify = nullptr;
      }
      exchange->Cancel();
    }
  } leave{exchange};

  auto hook = context->OnCancel([exchange, wake]() -> asio::awaitable<void> {
    exchange->Cancel();
    wake->cancel();
    co_return;
  });

  std::string proxy = proxyFor(url);
  std::thread(transfer, exchange, std::move(url), std::move(proxy),
              fromEnvironment({"NO_PROXY", "no_proxy"}), limits)
      .detach();

  auto own = co_await asio::this_coro::cancellation_state;
  for (;;) {
    std::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (own.cancelled() != asio::cancellation_type::none || context->Cancelled()) {
      co_return Fail("request cancelled");
    }
    std::lock_guard lock(exchange->mutex);
    if (exchange->done) {
      if (!exchange->response) co_return Fail("request failed");
      co_return std::move(*exchange->response);
    }
  }
}

}  // namespace kx::platform
