#include "net/dial.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/bounded.h"
#include "net/event.h"
#include "net/lookup.h"
#include "net/udp_socket.h"

namespace kx::net {
namespace {

/// What one dial shares with its bounds' stop target and its lookup, which may outlive the
/// dialing coroutine.
template <class Protocol>
struct DialState {
  explicit DialState(const asio::any_io_executor& executor) : socket(executor), wake(executor) {}
  ~DialState() {
    if (lookup) lookup->Abandon();
  }

  /// Ends the dial with `why`: whatever it awaits completes at once, and a lookup still under
  /// way is left to finish on its own.
  void Stop(Error why) {
    if (stopped) return;
    stopped = std::move(why);
    if (lookup) lookup->Abandon();
    std::error_code ignored;
    socket.close(ignored);
    wake.Notify();
  }

  typename Protocol::socket socket;
  net::Event wake;  // notified when the lookup is in or on Stop
  std::shared_ptr<NameLookup> lookup;
  std::optional<Error> stopped;
  std::optional<Result<std::vector<LookupEntry>>> resolved;
};

Error timedOut() { return Error(ErrorKind::kTimedOut, "dial timed out"); }
Error cancelled() { return Error(ErrorKind::kCancelled, "dial cancelled"); }

template <class Protocol>
asio::awaitable<Result<typename Protocol::socket>> dial(ContextPtr context, std::string host,
                                                        std::string port,
                                                        std::chrono::nanoseconds limit) {
  if (context->Cancelled()) co_return std::unexpected(cancelled());
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<DialState<Protocol>>(executor);

  // The limit, the context's cancellation and the coroutine's own cancellation (say, as the
  // loser of an `||`) end the dial; the first reason is the dial's error.
  // Fetched on a line of its own. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md
  // (a co_await among a constructor's arguments).
  auto own = co_await asio::this_coro::cancellation_state;
  BoundedOperation bounds(executor, context, limit, own, [state](StopReason why) {
    state->Stop(why == StopReason::kTimedOut ? timedOut() : cancelled());
  });
  auto interrupted = [&] { return bounds.Check() != StopReason::kNone; };
  auto finish = [&](Result<typename Protocol::socket> result) {
    bounds.Finish();
    if (!result) state->Stop(result.error());
    return result;
  };

  // Only a port number is dialled: a service name is never looked up ("ssh" is no port), and a
  // number beyond 16 bits is refused rather than wrapped.
  const auto number = ParsePort(port);
  if (!number) co_return finish(Fail("invalid port"));
  const std::string service = std::to_string(*number);
  // A literal address with a port number needs no resolver: it is dialed at once, without
  // taking a lookup thread (the common case of a local target, dialed once per visitor).
  // Otherwise the system resolver blocks and cannot be interrupted, so the lookup runs on a
  // thread of its own and the dial waits on `wake`: a deadline or a cancellation ends the dial
  // at once, and the lookup, abandoned, holds nothing.
  std::error_code not_literal;
  const asio::ip::address literal = asio::ip::make_address(host, not_literal);
  constexpr auto kind = std::is_same_v<Protocol, asio::ip::tcp> ? LookupFor::kTcp : LookupFor::kUdp;
  if (!not_literal) {
    state->resolved = std::vector<LookupEntry>{{literal, *number}};
  } else {
    state->lookup =
        NameLookup::Start(executor, host, service, /*numeric_service=*/true, kind,
                          [weak = std::weak_ptr(state)](Result<std::vector<LookupEntry>> result) {
                            if (auto state = weak.lock()) {
                              state->resolved = std::move(result);
                              state->wake.Notify();
                            }
                          });
  }
  while (!state->resolved && !state->stopped) {
    co_await state->wake.Wait();
    if (interrupted()) break;
  }
  if (state->stopped) co_return finish(std::unexpected(*state->stopped));
  if (!*state->resolved) co_return finish(std::unexpected(state->resolved->error()));

  for (const LookupEntry& entry : **state->resolved) {
    typename Protocol::endpoint endpoint(entry.address, entry.port);
    std::error_code ec;
    state->socket.close(ec);
    state->socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    if constexpr (std::is_same_v<Protocol, asio::ip::udp>) {
      if (PrepareUdpSocket(state->socket)) continue;
    }
    co_await state->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (interrupted()) co_return finish(std::unexpected(*state->stopped));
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
