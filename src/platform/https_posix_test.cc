// HttpsGet on POSIX systems, where the exchange runs in a transfer process of its own: what that
// process hands back (statuses, bodies cut at the limit or short), that libcurl and the TLS
// libraries never map into the asking process, that a cancelled exchange ends its process, and
// that the transfer process serves nothing but a well-formed request.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

#include "platform/https.h"

extern char** environ;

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

// Starts this test program as a transfer process, as HttpsGet does: its descriptor 3 is one end
// of a socket pair made here. Sends `request`, ends the stream and returns the whole answer.
std::string askTransferProcess(const std::string& request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  entries.emplace_back("KX_HTTPS_TRANSFER_FD=3");
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Should the process not take the request, it runs this program with no test selected.
  char name[] = "kx-https-transfer";
  char no_test[] = "--gtest_filter=-*";
  char* argv[] = {name, no_test, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  std::string answer;
  if (spawned == 0) {
    (void)::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(pair[0], SHUT_WR);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pair[0], buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::waitpid(pid, nullptr, 0);
  } else {
    answer = "spawn failed";
  }
  ::close(pair[0]);
  return answer;
}

// The request is three fields as HttpsGet writes them, each in its bounds; anything else gets no
// answer and makes no exchange (the review's case: a body limit of "-1", which strtoull once
// read as no limit at all).
TEST(HttpsTransferProcess, ServesOnlyAWellFormedRequest) {
  struct Case {
    std::string name;
    std::string limit;
    std::string max_body;
    std::string path;  // after the origin
    bool served;
  };
  const std::string long_path = "/" + std::string(8200, 'a');
  const Case cases[] = {
      {"well-formed", "20000", "8", "/x", true},
      {"no body at all", "20000", "0", "/x", true},
      {"a body limit of -1", "20000", "-1", "/x", false},
      {"a body limit with a sign", "20000", "+8", "/x", false},
      {"a body limit after a blank", "20000", " 8", "/x", false},
      {"a body limit with a leading zero", "20000", "08", "/x", false},
      {"a body limit with text after it", "20000", "8x", "/x", false},
      {"an empty body limit", "20000", "", "/x", false},
      {"a body limit beyond 64 MiB", "20000", "67108865", "/x", false},
      {"a body limit of 20 digits", "20000", "18446744073709551615", "/x", false},
      {"a negative time limit", "-1", "8", "/x", false},
      {"a time limit beyond a day", "86400001", "8", "/x", false},
      {"a time limit in hex", "0x10", "8", "/x", false},
      {"a URL with a blank", "20000", "8", "/x y", false},
      {"a URL with a line feed", "20000", "8", "/x\nHost: elsewhere", false},
      {"a URL beyond 8 KiB", "20000", "8", long_path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    OneConnection server(io, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789ab");
    std::thread serving([&io] { io.run(); });
    const std::string answer =
        askTransferProcess(c.limit + "\n" + c.max_body + "\n" + server.origin() + c.path);
    io.stop();
    serving.join();
    if (c.served) {
      EXPECT_EQ(answer, std::string("\0\0\0\xc8", 4) +
                            std::string("0123456789ab", 0, std::stoul(c.max_body)));
      EXPECT_TRUE(server.requested());
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_FALSE(server.requested());
    }
  }
  // Other schemes, a missing URL or a missing field: no answer.
  for (const std::string request :
       {"20000\n8\nftp://127.0.0.1/x", "20000\n8\nhttp://", "20000\n8\n", "20000\n8"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(askTransferProcess(request), "");
  }
}

}  // namespace
}  // namespace kx::platform
