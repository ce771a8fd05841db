// Test support for coroutines and sockets: running a task to its end, and connected pairs of
// loopback sockets.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace kx::testing {

/// Runs `task` on `io` until it finishes, then stops whatever else still runs there (links and
/// connections in the result keep coroutines waiting; the step is done). Returns its result;
/// an exception from the task is thrown again here.
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await std::move(task));
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*result);
}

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
                client.async_connect(acceptor.local_endpoint(),
                                     asio::experimental::as_tuple(asio::use_awaitable)));
  client.set_option(tcp::no_delay(true));
  accepted.set_option(tcp::no_delay(true));
  co_return std::make_pair(std::move(client), std::move(accepted));
}

}  // namespace kx::testing
