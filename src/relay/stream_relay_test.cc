#include "relay/stream_relay.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <string>

#include "tests/support/async.h"
#include "tests/support/sockets.h"

namespace kx::relay {
namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Everything `socket` receives until its end (or an error).
asio::awaitable<std::string> readAll(tcp::socket& socket) {
  std::string out;
  co_await asio::async_read(socket, asio::dynamic_buffer(out), kTuple);
  co_return out;
}

asio::awaitable<void> sendThenShutdown(tcp::socket& socket, std::string data) {
  // After a close on the relay's side these may fail; what arrives is checked at the other end.
  co_await asio::async_write(socket, asio::buffer(data), kTuple);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The relay runs between `a` and `b`; the test plays the far ends of both connections. B's far
// end either ends its data or resets its connection; then A's far end reads to the end and
// ends its own data. The end of data never closes anything; a reset closes both of the relay's
// streams only when the pair closes on failure, and otherwise leaves them to their owner.
TEST(StreamRelayTest, EndOfDataHalfClosesAndAFailureClosesThePairOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    PairEnd end;
    bool reset;
    bool open_after;
  };
  const Case cases[] = {
      {"end of data, half-close", PairEnd::kHalfClose, false, true},
      {"end of data, close on failure", PairEnd::kCloseOnFailure, false, true},
      {"reset, half-close", PairEnd::kHalfClose, true, true},
      {"reset, close on failure", PairEnd::kCloseOnFailure, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    kx::testing::RunToEnd(io, [&]() -> asio::awaitable<int> {
      auto [a_far, a] = co_await kx::testing::LoopbackSocketPair();
      auto [b, b_far] = co_await kx::testing::LoopbackSocketPair();
      PairBuffers buffers(16);

      auto far_ends = [&]() -> asio::awaitable<void> {
        if (c.reset) {
          b_far.set_option(asio::socket_base::linger(true, 0));
          b_far.close();
        } else {
          co_await sendThenShutdown(b_far, "from b");
        }
        EXPECT_EQ(co_await readAll(a_far), c.reset ? "" : "from b");
        co_await sendThenShutdown(a_far, "from a");
        if (!c.reset) {
          EXPECT_EQ(co_await readAll(b_far), "from a");
        }
      };
      co_await (RelayPair(a, b, buffers, c.end) && far_ends());

      EXPECT_EQ(a.is_open(), c.open_after);
      EXPECT_EQ(b.is_open(), c.open_after);
      co_return 0;
    }());
  }
}

}  // namespace
}  // namespace kx::relay
