// kxd behind Debian's haproxy, as operators run it: haproxy accepts the clients and visitors
// and connects to kxd's SSH endpoint, metadata endpoint and a tunnel's public port with a
// PROXY protocol header (send-proxy-v2, or version 1's send-proxy), and kxd takes the clients'
// own addresses from it: in the log, in the per-source shares, and as the originator that
// OpenSSH's `ssh -R` receives in each visitor's channel. haproxy takes its listening sockets,
// bound to port 0 beforehand, from the test (`bind fd@N`), so no port is guessed and no
// connection races its start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fstream>

#include "base/encoding.h"
#include "net/event.h"
#include "tests/support/async.h"
#include "tests/support/kxd.h"
#include "tests/support/openssh.h"
#include "tests/support/system.h"

extern char** environ;

namespace kx::service {
namespace {

using namespace kx::testing;

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");
constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr char kSsh[] = "/usr/bin/ssh";
// haproxy's frontends take their listening sockets as these descriptors.
constexpr int kFirstFrontendFd = 3;

// A listening socket on 127.0.0.1 with a port the system picks.
struct Frontend {
  Frontend() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Frontend() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// haproxy in the foreground with `config`, the frontends' sockets as descriptors 3, 4, ...
// and nothing else of ours; its output goes to `log`. Stopped by its pid with the object.
class Haproxy {
 public:
  Haproxy(const std::string& config, const std::vector<const Frontend*>& frontends,
          const std::string& log)
      : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    for (std::size_t i = 0; i < frontends.size(); ++i) {
      posix_spawn_file_actions_adddup2(&actions, frontends[i]->fd,
                                       kFirstFrontendFd + static_cast<int>(i));
    }
    posix_spawn_file_actions_addclosefrom_np(&actions,
                                             kFirstFrontendFd + static_cast<int>(frontends.size()));
    std::vector<std::string> args = {kHaproxy, "-db", "-f", config};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kHaproxy, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Haproxy() {
    if (pid_ > 0) Stop(pid_);
  }
  bool started() const { return pid_ > 0; }
  std::string output() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The haproxy configuration: one TCP frontend per socket, each sending to its kxd endpoint
// with a PROXY header of the `send` kind ("send-proxy-v2" or "send-proxy").
std::string haproxyConfig(const std::string& send, const std::vector<std::uint16_t>& backends) {
  std::string out =
      "global\n  maxconn 256\n"
      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
      "  timeout server 60s\n";
  for (std::size_t i = 0; i < backends.size(); ++i) {
    const std::string name = "kxd" + std::to_string(i);
    out += "frontend " + name + "\n  bind fd@" + std::to_string(kFirstFrontendFd + i) +
           "\n  default_backend " + name + "\nbackend " + name +
           "\n  server kxd 127.0.0.1:" + std::to_string(backends[i]) + " " + send + "\n";
  }
  return out;
}

// What a child writes to a pipe, gathered as it comes, with a way to wait for a text in it.
class Output {
 public:
  Output(asio::io_context& io, int fd) : pipe_(io, fd), grew_(io.get_executor()) {
    asio::co_spawn(io, gather(), asio::detached);
  }
  asio::awaitable<bool> WaitFor(const std::string& text) {
    while (text_.find(text) == std::string::npos) {
      if (ended_) co_return false;
      co_await grew_.Wait();
    }
    co_return true;
  }
  /// Waits until the child has closed the pipe (it ended).
  asio::awaitable<void> Ended() {
    while (!ended_) co_await grew_.Wait();
  }
  const std::string& text() const { return text_; }

 private:
  asio::awaitable<void> gather() {
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer), kTuple);
      text_.append(buffer, n);
      if (ec) ended_ = true;
      grew_.Notify();
      if (ec) co_return;
    }
  }
  asio::posix::stream_descriptor pipe_;
  net::Event grew_;
  std::string text_;
  bool ended_ = false;
};

// Ends after 20 s: a guard for waits on what a broken kxd would never do, far above what a
// working one needs.
asio::awaitable<void> guard() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
  co_await timer.async_wait(kTuple);
}

// Waits for `text` in `output`, within the guard's time.
asio::awaitable<bool> shows(Output& output, const std::string& text) {
  using asio::experimental::awaitable_operators::operator||;
  auto seen = co_await (output.WaitFor(text) || guard());
  co_return seen.index() == 0 && std::get<0>(seen);
}

// A local service that echoes each connection's bytes until its EOF.
asio::awaitable<void> echoEach(tcp::acceptor& acceptor) {
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(kTuple);
    if (accept_ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          char buffer[4096];
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kTuple);
            if (n > 0) co_await asio::async_write(s, asio::buffer(buffer, n), kTuple);
            if (ec) break;
          }
        }(std::move(socket)),
        asio::detached);
  }
}

// A connection to 127.0.0.1:`port` from `source`, a loopback address.
asio::awaitable<tcp::socket> connectFrom(const std::string& source, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({kLoopback, port}, asio::use_awaitable);
  co_return socket;
}

// Writes `text` and reads what comes back until `text.size()` bytes or the end.
asio::awaitable<std::string> exchange(tcp::socket& socket, const std::string& text) {
  co_await asio::async_write(socket, asio::buffer(text), kTuple);
  std::string back(text.size(), '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(back), kTuple);
  back.resize(n);
  co_return back;
}

// Everything until the peer's end.
asio::awaitable<std::string> readToEnd(tcp::socket& socket) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    out.append(buffer, n);
    if (ec) co_return out;
  }
}

class KxdHaproxyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KxdHaproxyTest, ClientsAddressesArriveThroughHaproxy) {
  if (::access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "haproxy missing; run scripts/setup";
  ASSERT_EQ(::access(kSsh, X_OK), 0) << "OpenSSH client missing; run scripts/setup";
  TempDir dir;
  const auto code = AddCode(dir.File("codes"), Protocol::kTcp);

  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    LogWatch log(io);
    auto config = TestConfig(dir);
    config.log = log.Sink();
    // haproxy connects from 127.0.0.1; one visitor per source, so that the share shows.
    config.proxy_protocol = {*ParseNetwork("127.0.0.1")};
    config.timing.tcp.visitors_per_source = 1;
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    const std::string origin = (*service)->metadata_origin();
    const auto metadata_port =
        static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));

    const Frontend ssh_front, metadata_front, tunnel_front;
    const std::string config_path = dir.File("haproxy.cfg");
    std::ofstream(config_path) << haproxyConfig(GetParam(),
                                                {(*service)->ssh_port(), metadata_port, code.port});
    const Haproxy haproxy(config_path, {&ssh_front, &metadata_front, &tunnel_front},
                          dir.File("haproxy.log"));
    KX_CO_ASSERT(haproxy.started());

    // The metadata request through haproxy gets its answer: the header was taken off, the
    // request behind it left whole.
    auto asker = co_await connectFrom("127.0.0.5", metadata_front.port);
    co_await asio::async_write(asker,
                               asio::buffer(std::string("GET /api/connection HTTP/1.1\r\n"
                                                        "Host: x\r\n\r\n")),
                               kTuple);
    const std::string answer = co_await readToEnd(asker);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer << haproxy.output();

    // OpenSSH's ssh -R signs in through haproxy from 127.0.0.9, and says in its debug output
    // where each visitor comes from.
    tcp::acceptor local(io, {kLoopback, 0});
    asio::co_spawn(io, echoEach(local), asio::detached);
    const SshTunnel tunnel{.ssh = kSsh,
                           .directory = dir.File(""),
                           .ssh_port = ssh_front.port,
                           .host_key = Base64Encode((*service)->host_key()),
                           .target = "127.0.0.1:" + std::to_string(local.local_endpoint().port()),
                           .options = {"-v", "-b", "127.0.0.9"}};
    const SshCommand command = SshRemoteForward(tunnel, code.code);
    KX_CO_ASSERT(!command.argv.empty());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.File("")};
    env.insert(env.end(), command.env.begin(), command.env.end());
    int pipe_fds[2];
    KX_CO_ASSERT(::pipe2(pipe_fds, O_CLOEXEC) == 0);
    const pid_t ssh = Spawn(command.argv, -1, -1, pipe_fds[1], env);
    ::close(pipe_fds[1]);
    KX_CO_ASSERT(ssh > 0);
    Output ssh_output(io, pipe_fds[0]);

    // kxd's log names the client haproxy relayed, not haproxy.
    using asio::experimental::awaitable_operators::operator||;
    const std::string attached =
        "tunnel attached: tcp 127.0.0.1:" + std::to_string(code.port) + " from 127.0.0.9 port ";
    auto seen = co_await (log.WaitFor(attached) || ssh_output.Ended() || guard());
    if (seen.index() != 0) {
      std::string lines;
      for (const auto& line : log.lines()) lines += line + "\n";
      ADD_FAILURE() << "no \"" << attached << "\" in kxd's log:\n"
                    << lines << "ssh:\n"
                    << ssh_output.text() << "haproxy:\n"
                    << haproxy.output();
      Stop(ssh);
      co_return;
    }

    // A visitor from 127.0.0.7 through haproxy reaches the local service, and ssh learns its
    // address.
    auto first = co_await connectFrom("127.0.0.7", tunnel_front.port);
    EXPECT_EQ(co_await exchange(first, "first"), "first");
    const std::string originator =
        "originator 127.0.0.7 port " + std::to_string(first.local_endpoint().port());
    EXPECT_TRUE(co_await shows(ssh_output, originator)) << ssh_output.text();

    // 127.0.0.7's one place is taken: its second visitor is closed before a byte, while one
    // from 127.0.0.8, through the same haproxy, is served.
    auto second = co_await connectFrom("127.0.0.7", tunnel_front.port);
    EXPECT_EQ(co_await exchange(second, "second"), "");
    auto third = co_await connectFrom("127.0.0.8", tunnel_front.port);
    EXPECT_EQ(co_await exchange(third, "third"), "third");
    EXPECT_TRUE(co_await shows(ssh_output, "originator 127.0.0.8 port ")) << ssh_output.text();

    // From haproxy's own address, a connection without a header is closed before kxd says a
    // word; from any other address nothing changed.
    auto bare = co_await connectFrom("127.0.0.1", (*service)->ssh_port());
    EXPECT_EQ(co_await exchange(bare, "SSH-2.0-OpenSSH_9.2\r\n"), "");
    const auto logged =
        co_await (log.WaitFor("proxy 127.0.0.1: malformed PROXY protocol header") || guard());
    EXPECT_EQ(logged.index(), 0u) << "no log line for the connection without a header";
    auto bare_request = co_await connectFrom("127.0.0.1", metadata_port);
    EXPECT_EQ(co_await exchange(bare_request, "GET /api/connection HTTP/1.1\r\n\r\n"), "");
    auto direct = co_await connectFrom("127.0.0.2", (*service)->ssh_port());
    std::string banner(8, '\0');
    co_await asio::async_read(direct, asio::buffer(banner), kTuple);
    EXPECT_EQ(banner, "SSH-2.0-");

    Stop(ssh);
  }());
}

INSTANTIATE_TEST_SUITE_P(Versions, KxdHaproxyTest, ::testing::Values("send-proxy-v2", "send-proxy"),
                         [](const auto& info) {
                           return info.param == "send-proxy" ? std::string("V1")
                                                             : std::string("V2");
                         });

}  // namespace
}  // namespace kx::service
