// The coroutine side of HttpsGet, the same on every platform: the platform's transfer runs on a
// detached thread and wakes the caller through an Event; the caller's cancellation, the
// context's and the overall limit stop it.

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "net/address.h"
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

}  // namespace https

asio::awaitable<Result<HttpsResponse>> HttpsGet(net::ContextPtr context, std::string url,
                                                HttpsLimits limits) {
  if (context->Cancelled()) co_return Fail(ErrorKind::kCancelled, "request cancelled");

  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<https::Exchange>();
  // Shared with the hook and the transfer's wake-up, which may run after the coroutine left.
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

  auto hook = context->OnCancel([exchange, wake]() -> asio::awaitable<void> {
    exchange->Stop();
    wake->Notify();
    co_return;
  });
  // The overall limit stops the transfer; the coroutine then waits for what it has, so that a
  // response whose body ran late still counts as a response. Destroyed with the frame, the
  // timer no longer fires.
  asio::steady_timer deadline(executor, limits.total);
  deadline.async_wait([exchange](std::error_code ec) {
    if (!ec) exchange->Stop();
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
      exchange->Finish(transfer(*exchange));
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) co_return Fail("request failed");

  auto own = co_await asio::this_coro::cancellation_state;
  for (;;) {
    co_await wake->Wait();
    if (own.cancelled() != asio::cancellation_type::none || context->Cancelled()) {
      co_return Fail(ErrorKind::kCancelled, "request cancelled");
    }
    if (auto outcome = exchange->TakeOutcome()) {
      if (!*outcome) co_return Fail("request failed");
      co_return std::move(**outcome);
    }
  }
}

}  // namespace kx::platform
