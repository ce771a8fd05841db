// A named visitor's stream around a switch of protocols: what follows the switching request
// waits for the local service's answer, and only a 101 to a connection's first request lets it
// through.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "service/https_names.h"  // NamedVisitorStream
#include "tests/support/async.h"
#include "tests/support/sockets.h"

namespace kx::service {
namespace {

using asio::ip::tcp;
using testing::kUseTuple;

struct Read {
  std::error_code ec;
  std::string data;
};

asio::awaitable<Read> readSome(NamedVisitorStream& stream) {
  char buffer[4096];
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseTuple);
  co_return Read{ec, std::string(buffer, n)};
}

TEST(NamedVisitorStream, WhatFollowsAnUpgradeWaitsForTheServicesAnswer) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: app.tunnel.test\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";
  const std::string rewritten =
      "GET /ws HTTP/1.1\r\nHost: app.tunnel.test\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nX-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: http\r\n"
      "X-Forwarded-Host: app.tunnel.test\r\n\r\n";
  const std::string after = "GET /next HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n";
  const std::string earlier = "GET /a HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n";
  const std::string earlier_rewritten =
      "GET /a HTTP/1.1\r\nHost: app.tunnel.test\r\nX-Forwarded-For: 192.0.2.7\r\n"
      "X-Forwarded-Proto: http\r\nX-Forwarded-Host: app.tunnel.test\r\n\r\n";
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  struct Case {
    bool first;          // the upgrade is the connection's first request (else one comes before)
    std::string answer;  // the service's, in two writes: its first 5 bytes, then the rest
    bool switched;       // the bytes after the upgrade go on (else the direction ends)
  };
  const Case cases[] = {
      {true, switching, true},
      {true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {true, "HTTP/1.1 100 Continue\r\n\r\n", false},
      // The service's first bytes could be the end of the earlier response.
      {false, switching, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    asio::io_context io;
    auto [visitor, accepted] = testing::RunToEnd(io, testing::LoopbackSocketPair());
    NamedVisitorStream stream(std::make_shared<tcp::socket>(std::move(accepted)), "",
                              ForwardedFields{"192.0.2.7", "http", "app.tunnel.test"});
    asio::write(visitor, asio::buffer((c.first ? "" : earlier) + upgrade + after));
    const std::string expected = (c.first ? "" : earlier_rewritten) + rewritten;
    std::string head;
    while (head.size() < expected.size()) {
      const Read read = testing::RunToEnd(io, readSome(stream));
      ASSERT_FALSE(read.ec) << read.ec.message();
      head += read.data;
    }
    EXPECT_EQ(head, expected);

    std::optional<Read> next;
    testing::StartTask(io, [&]() -> asio::awaitable<void> { next = co_await readSome(stream); });
    testing::RunUntilIdle(io);
    if (c.first) {
      EXPECT_FALSE(next) << "nothing goes on before the service answers";
    } else {
      ASSERT_TRUE(next) << "a later upgrade ends the visitor's direction at once";
      EXPECT_EQ(next->ec, asio::error::eof);
    }
    const std::string first = c.answer.substr(0, 5), rest = c.answer.substr(5);
    testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
      for (const std::string& piece : {first, rest}) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), kUseTuple);
        KX_CO_ASSERT(!ec);
      }
      while (!next) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
    ASSERT_TRUE(next);
    if (c.switched) {
      EXPECT_FALSE(next->ec);
      EXPECT_EQ(next->data, after) << "after a 101, the bytes go on as they came";
    } else {
      EXPECT_EQ(next->ec, asio::error::eof);
      EXPECT_EQ(next->data, "");
    }
    std::string seen(c.answer.size(), '\0');
    asio::read(visitor, asio::buffer(seen));
    EXPECT_EQ(seen, c.answer) << "the service's answer reaches the visitor";
  }
}

// A request refused before anything went on is answered by kxd, whose answer is then the only
// write: what the service sends meanwhile is dropped. When the service has written to the
// visitor already, kxd writes nothing of its own (two writes on a stream must not meet).
TEST(NamedVisitorStream, KxdAnswersARefusalOnlyWhenTheServiceHasNotWritten) {
  const std::string smuggling =
      "POST / HTTP/1.1\r\nHost: app.tunnel.test\r\nContent-Length: 3\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (const bool service_wrote_first : {false, true}) {
    SCOPED_TRACE(service_wrote_first);
    asio::io_context io;
    auto [visitor, accepted] = testing::RunToEnd(io, testing::LoopbackSocketPair());
    NamedVisitorStream stream(std::make_shared<tcp::socket>(std::move(accepted)), "",
                              ForwardedFields{"192.0.2.7", "https", "app.tunnel.test"});
    const std::string hello = "hello";
    if (service_wrote_first) {
      testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(hello), kUseTuple);
        EXPECT_FALSE(ec);
      }());
    }
    asio::write(visitor, asio::buffer(smuggling));
    const Read read = testing::RunToEnd(io, readSome(stream));
    EXPECT_TRUE(read.ec) << "the visitor's direction ends";
    EXPECT_EQ(read.data, "") << "nothing of the refused request goes on";
    const auto dropped = testing::RunToEnd(io, [&]() -> asio::awaitable<std::error_code> {
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(std::string("late")), kUseTuple);
      co_return ec;
    }());
    std::error_code ignored;
    stream.close(ignored);
    std::string seen;
    char buffer[4096];
    for (std::size_t n; (n = visitor.read_some(asio::buffer(buffer), ignored)) > 0;) {
      seen.append(buffer, n);
    }
    if (service_wrote_first) {
      EXPECT_EQ(seen, hello + "late") << "kxd adds no answer of its own";
      EXPECT_FALSE(dropped);
    } else {
      EXPECT_TRUE(seen.starts_with("HTTP/1.1 400 ")) << seen;
      EXPECT_EQ(seen.find("late"), std::string::npos) << "the service's write is dropped";
      EXPECT_TRUE(dropped);
    }
  }
}

}  // namespace
}  // namespace kx::service
