// HttpsGet on POSIX systems, where the exchange runs in a transfer process of its own: what that
// process hands back (statuses, bodies cut at the limit or short), that libcurl and the TLS
// libraries never map into the asking process, and that a cancelled exchange ends its process.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/https.h"

namespace kx::platform {
namespace {

using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 for one connection: it reads the request head, writes `answer`
// as it is (nothing when empty), closes its sending side, and then notes when the client's end
// of the connection closes.
class OneConnection {
 public:
  OneConnection(asio::io_context& io, std::string answer,
                std::function<void()> on_request = nullptr)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        answer_(std::move(answer)),
        on_request_(std::move(on_request)) {
    asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  }
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  bool requested() const { return requested_; }
  bool closed() const { return closed_; }

 private:
  asio::awaitable<void> serve() {
    std::error_code ec;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    requested_ = true;
    if (on_request_) on_request_();
    if (!answer_.empty()) {
      co_await asio::async_write(socket, asio::buffer(answer_),
                                 asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    char byte;
    while (!ec) {
      co_await socket.async_read_some(asio::buffer(&byte, 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    closed_ = true;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::function<void()> on_request_;
  bool requested_ = false;
  bool closed_ = false;
};

struct AnswerCase {
  std::string name;
  std::string answer;
  std::optional<HttpsResponse> want;  // unset: no response
};

TEST(HttpsGetPosix, HandsBackTheFinalStatusAndTheBodyUpToItsLimit) {
  const HttpsLimits limits{.total = 20s, .max_body = 8};
  const AnswerCase cases[] = {
      {"a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", HttpsResponse{200, "hello"}},
      {"a status above one byte", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n",
       HttpsResponse{599, ""}},
      {"an informational block first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       HttpsResponse{404, "no"}},
      {"a body beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789ab",
       HttpsResponse{200, "01234567"}},
      {"a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       HttpsResponse{200, "abcde"}},
      {"a body cut short by the server", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart",
       HttpsResponse{200, "part"}},
      {"no status line", "not http at all\r\n\r\n", std::nullopt},
  };
  for (const AnswerCase& c : cases) {
    asio::io_context io;
    OneConnection server(io, c.answer);
    std::optional<Result<HttpsResponse>> got;
    asio::co_spawn(io,
                   HttpsGet(net::Context::Make(io.get_executor()), server.origin() + "/x", limits),
                   [&](std::exception_ptr, Result<HttpsResponse> r) { got = std::move(r); });
    while (!got && io.run_one_for(30s)) {
    }
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((*got)->status, c.want->status) << c.name;
      EXPECT_EQ((*got)->body, c.want->body) << c.name;
    }
  }

  // The exchanges above ran in processes of their own: this one never loaded libcurl or a TLS
  // library.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls"}) {
      EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
  }
}

TEST(HttpsGetPosix, ACancelledExchangeEndsItsTransferProcess) {
  asio::io_context io;
  auto context = net::Context::Make(io.get_executor());
  // Cancelled once the server has the request, which it never answers; the limit is far beyond
  // the test's own, so only the cancellation can end the exchange.
  OneConnection server(io, "", [&] { context->Cancel(); });
  std::optional<Result<HttpsResponse>> got;
  asio::co_spawn(io, HttpsGet(context, server.origin() + "/x", {.total = std::chrono::hours(1)}),
                 [&](std::exception_ptr, Result<HttpsResponse> r) { got = std::move(r); });
  while (!(got && server.closed()) && io.run_one_for(30s)) {
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Fail(ErrorKind::kCancelled, "request cancelled"));
  EXPECT_TRUE(server.requested());
  // Only the transfer process held the client's end of the connection: it has ended.
  EXPECT_TRUE(server.closed()) << "the transfer process outlived its cancelled exchange";
}

}  // namespace
}  // namespace kx::platform
