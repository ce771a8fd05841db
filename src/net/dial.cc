#include "net/dial.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "net/address.h"
#include "net/udp_socket.h"

namespace kx::net {
namespace {

/// What one dial shares with its deadline timer, its cancel hook and its resolution, which may
/// all outlive the dialing coroutine.
template <class Protocol>
struct DialState {
  explicit DialState(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), deadline(executor), wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  /// Ends the dial: whatever it awaits completes at once.
  void Stop(const char* why) {
    if (stopped) return;
    stopped = why;
    resolver.cancel();
    std::error_code ignored;
    socket.close(ignored);
    wake.cancel();
  }

  typename Protocol::resolver resolver;
  typename Protocol::socket socket;
  asio::steady_timer deadline;
  asio::steady_timer wake;  // never expires; cancelled when the resolution is in or on Stop
  const char* stopped = nullptr;
  bool resolved = false;
  std::error_code resolve_error;
  typename Protocol::resolver::results_type results;
};

template <class Protocol>
asio::awaitable<Result<typename Protocol::socket>> dial(ContextPtr context, std::string host,
                                                        std::string port,
                                                        std::chrono::nanoseconds limit) {
  if (context->Cancelled()) co_return Fail("dial cancelled");
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<DialState<Protocol>>(executor);

  state->deadline.expires_after(limit);
  state->deadline.async_wait([state](std::error_code ec) {
    if (!ec) state->Stop("dial timed out");
  });
  auto hook = context->OnCancel([state]() -> asio::awaitable<void> {
    state->Stop("dial cancelled");
    co_return;
  });
  // The coroutine's own cancellation (say, as the loser of an `||`) ends the dial as well; once
  // it is cancelled no further awaitable may be awaited, so every wait is followed by this.
  auto own = co_await asio::this_coro::cancellation_state;
  auto interrupted = [&] {
    if (own.cancelled() != asio::cancellation_type::none || context->Cancelled()) {
      state->Stop("dial cancelled");
    }
    return state->stopped != nullptr;
  };
  auto finish = [&](Result<typename Protocol::socket> result) {
    state->deadline.cancel();
    if (!result) state->Stop(nullptr);
    return result;
  };

  std::string service = port;
  auto flags = typename Protocol::resolver::flags();
  if (auto number = ParsePort(port)) {
    service = std::to_string(*number);
    flags = Protocol::resolver::numeric_service;
  }
  // The system resolver blocks, so asio runs it off-thread; waiting on `wake` instead of on
  // the resolution lets a deadline or a cancellation end the dial before the lookup returns.
  state->resolver.async_resolve(
      host, service, flags,
      [state](std::error_code ec, typename Protocol::resolver::results_type results) {
        state->resolved = true;
        state->resolve_error = ec;
        state->results = std::move(results);
        state->wake.cancel();
      });
  while (!state->resolved && !state->stopped) {
    std::error_code ignored;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (interrupted()) break;
  }
  if (state->stopped) co_return finish(Fail(state->stopped));
  if (state->resolve_error || state->results.empty())
    co_return finish(Fail("name resolution failed"));

  for (const auto& entry : state->results) {
    std::error_code ec;
    state->socket.close(ec);
    state->socket.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    if constexpr (std::is_same_v<Protocol, asio::ip::udp>) {
      if (PrepareUdpSocket(state->socket)) continue;
    }
    co_await state->socket.async_connect(entry.endpoint(),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (interrupted()) co_return finish(Fail(state->stopped));
    if (ec) continue;
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      // Small writes go out at once: a relay must not add Nagle's delay (RFC 896).
      state->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    co_return finish(std::move(state->socket));
  }
  co_return finish(Fail("connection failed"));
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> DialTcp(ContextPtr context, std::string host,
                                                       std::string port,
                                                       std::chrono::nanoseconds limit) {
  co_return co_await dial<asio::ip::tcp>(std::move(context), std::move(host), std::move(port),
                                         limit);
}

asio::awaitable<Result<asio::ip::udp::socket>> DialUdp(ContextPtr context, std::string host,
                                                       std::string port,
                                                       std::chrono::nanoseconds limit) {
  co_return co_await dial<asio::ip::udp>(std::move(context), std::move(host), std::move(port),
                                         limit);
}

}  // namespace kx::net
