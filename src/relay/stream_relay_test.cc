#include "relay/stream_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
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

// Bulk data both ways at once, every byte checked and counted by each direction's meter (a
// third as much from b as from a, so that meters that swapped places would show): through the
// system's socket buffers, where a busy direction's reads fill its buffer and it grows past the
// smallest size; and through 16 KiB kernel buffers, far smaller than a read, where reads and
// writes tried at once often would block or take only part.
TEST(StreamRelayTest, BulkBothWaysArrivesIntact) {
  struct Case {
    const char* name;
    std::size_t bytes;  // per direction
    int kernel_buffer;  // bytes; 0 leaves the system's
    bool grows;
  };
  const Case cases[] = {{"system buffers", 3 << 20, 0, true},
                        {"16 KiB kernel buffers", 512 << 10, 16 << 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::string error = kx::testing::RunToEnd(io, [&]() -> asio::awaitable<std::string> {
      auto [a_far, a] = co_await kx::testing::LoopbackSocketPair();
      auto [b, b_far] = co_await kx::testing::LoopbackSocketPair();
      if (c.kernel_buffer != 0) {
        for (tcp::socket* socket : {&a_far, &a, &b, &b_far}) {
          socket->set_option(asio::socket_base::send_buffer_size(c.kernel_buffer));
          socket->set_option(asio::socket_base::receive_buffer_size(c.kernel_buffer));
        }
      }
      auto data = [&](char seed) {
        std::string out(c.bytes, '\0');
        for (std::size_t i = 0; i < out.size(); ++i)
          out[i] = static_cast<char>(seed + i * 31 + (i >> 12));
        return out;
      };
      const std::string from_a = data('a'), from_b = data('b').substr(0, c.bytes / 3);
      std::atomic<std::uint64_t> a_to_b{0}, b_to_a{0};
      PairBuffers buffers;
      std::size_t most_forward = 0;
      // Reads b's far end to its end, noting the forward buffer's size after each piece.
      auto readSampling = [&]() -> asio::awaitable<std::string> {
        std::string out;
        char piece[64 << 10];
        for (;;) {
          auto [ec, n] = co_await b_far.async_read_some(asio::buffer(piece), kTuple);
          out.append(piece, n);
          most_forward = std::max(most_forward, buffers.forward().capacity());
          if (ec) co_return out;
        }
      };
      auto far_ends = [&]() -> asio::awaitable<void> {
        auto [at_a, at_b] =
            co_await (sendThenShutdown(a_far, from_a) && sendThenShutdown(b_far, from_b) &&
                      readAll(a_far) && readSampling());
        EXPECT_TRUE(at_b == from_a);
        EXPECT_TRUE(at_a == from_b);
      };
      co_await (RelayPair(a, b, buffers, PairEnd::kHalfClose, nullptr, &a_to_b, &b_to_a) &&
                far_ends());
      EXPECT_EQ(a_to_b.load(), from_a.size());
      EXPECT_EQ(b_to_a.load(), from_b.size());
      if (c.grows && most_forward <= kMinCopyChunk) co_return "the busy direction never grew";
      co_return "";
    }());
    EXPECT_EQ(error, "");
  }
}

}  // namespace
}  // namespace kx::relay
