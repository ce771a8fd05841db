// The coroutine side of HttpsGet, the same on every platform: the platform's transfer runs on a
// detached thread and wakes the caller through an Event; the caller's cancellation, the
// context's and the overall limit stop it.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "net/address.h"
#include "net/bounded.h"
#include "net/event.h"
#include "platform/https.h"
#include "platform/https_transfer.h"

namespace kx::platform {
namespace https {

void Exchange::Stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (interrupt_) interrupt_();
}

bool Exchange::Stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool Exchange::Publish(std::function<void()> interrupt) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

bool Exchange::Withdraw() {
  std::lock_guard lock(mutex_);
  interrupt_ = nullptr;
  return stopped_;
}

void Exchange::OnFinish(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void Exchange::Finish(std::optional<HttpsResponse> response) {
  std::lock_guard lock(mutex_);
  finished_ = true;
  response_ = std::move(response);
  if (notify_) notify_();
}

std::optional<std::optional<HttpsResponse>> Exchange::TakeOutcome() {
  std::lock_guard lock(mutex_);
  if (!finished_) return std::nullopt;
  return std::move(response_);
}

bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || net::IsLoopbackIp(host);
}

std::string FromEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 §2.1: "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool NoProxyCovers(std::string_view no_proxy, std::string_view host) {
  const std::string name = lowerCase(withoutBrackets(host));
  if (name.empty()) return false;
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    const std::string pattern = lowerCase(withoutBrackets(entry));
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    if (name.size() > pattern.size() && name.ends_with(pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

ProxySetting SplitProxySetting(std::string_view proxy) {
  ProxySetting setting;
  const std::size_t scheme_end = proxy.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = proxy.find('/', authority_start);
  const std::string_view authority = proxy.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    setting.server = std::string(proxy);
    return setting;
  }
  const std::string_view user_info = authority.substr(0, at);
  const std::size_t colon = user_info.find(':');
  setting.user = percentDecoded(user_info.substr(0, colon));
  if (colon != std::string_view::npos)
    setting.password = percentDecoded(user_info.substr(colon + 1));
  setting.server = std::string(proxy.substr(0, authority_start));
  setting.server += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) setting.server += proxy.substr(authority_end);
  return setting;
}

}  // namespace https

asio::awaitable<Result<HttpsResponse>> HttpsGet(net::ContextPtr context, std::string url,
                                                HttpsLimits limits) {
  if (context->Cancelled()) co_return Fail(ErrorKind::kCancelled, "request cancelled");

  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<https::Exchange>();
  // Shared with the stop target and the transfer's wake-up, which may run after the coroutine left.
  auto wake = std::make_shared<net::Event>(executor);
  exchange->OnFinish([executor, wake] { asio::post(executor, [wake] { wake->Notify(); }); });
  // Whichever way the coroutine leaves (also when its frame is destroyed unfinished), the
  // transfer is told to stop and no longer wakes it.
  struct Leave {
    std::shared_ptr<https::Exchange> exchange;
    ~Leave() {
      exchange->OnFinish(nullptr);
      exchange->Stop();
    }
  } leave{exchange};

  // A cancellation stops the transfer and wakes the coroutine to leave. The overall limit only
  // stops the transfer; the coroutine then waits for what it has, so that a response whose
  // body ran late still counts as a response.
  // Fetched on a line of its own. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md
  // (a co_await among a constructor's arguments).
  auto own = co_await asio::this_coro::cancellation_state;
  net::BoundedOperation bounds(executor, context, limits.total, own,
                               [exchange, wake](net::StopReason why) {
                                 exchange->Stop();
                                 if (why == net::StopReason::kCancelled) wake->Notify();
                               });

  // A thread that cannot be started (the system is out of them) makes an exchange without a
  // response, as in the name lookup; nothing throws out of here.
  bool started = true;
  try {
    std::thread([exchange,
                 transfer = https::PrepareTransfer(
                     std::move(url), limits,
                     https::Clock::now() +
                         std::chrono::duration_cast<https::Clock::duration>(limits.total))] {
      https::TransferOutcome outcome = transfer(*exchange);
      exchange->Finish(std::move(outcome.response));
      if (outcome.after) outcome.after();
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) co_return Fail("request failed");

  for (;;) {
    co_await wake->Wait();
    if (bounds.Check() == net::StopReason::kCancelled) {
      co_return Fail(ErrorKind::kCancelled, "request cancelled");
    }
    if (auto outcome = exchange->TakeOutcome()) {
      if (!*outcome) co_return Fail("request failed");
      co_return std::move(**outcome);
    }
  }
}

}  // namespace kx::platform
