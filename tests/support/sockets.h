// Test support for sockets: errors as values, and connected pairs of loopback sockets.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace kx::testing {

/// For `auto [ec, n] = co_await op(..., kUseTuple)`: the error as a value instead of thrown.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A connected pair of TCP sockets on 127.0.0.1 (the listener on a port the system picks), with
/// Nagle's algorithm off on both: {the connecting side, the accepted side}.
inline asio::awaitable<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>>
LoopbackSocketPair() {
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  auto [accepted, connected] =
      co_await (acceptor.async_accept(asio::use_awaitable) &&
                client.async_connect(acceptor.local_endpoint(), kUseTuple));
  client.set_option(tcp::no_delay(true));
  accepted.set_option(tcp::no_delay(true));
  co_return std::make_pair(std::move(client), std::move(accepted));
}

}  // namespace kx::testing
