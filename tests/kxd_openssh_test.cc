// kxd with an independent client: OpenSSH's `ssh -N -R 0:127.0.0.1:PORT` signs in with a code
// from the codes file and carries a visitor's bytes from kxd's public port to a local server
// and back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/encoding.h"
#include "tests/support/async.h"
#include "tests/support/kxd.h"
#include "tests/support/openssh.h"
#include "tests/support/system.h"

extern char** environ;

namespace kx::service {
namespace {

using namespace kx::testing;

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");
constexpr char kSsh[] = "/usr/bin/ssh";

// A child process with its standard error on a pipe; stopped and reaped with the object.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    stderr_fd_ = pipe_fds[0];
  }
  ~Child() {
    if (pid_ > 0) Stop(pid_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }
  bool started() const { return pid_ > 0; }
  // Hands the read end of the standard error pipe to the caller.
  int TakeStderr() { return std::exchange(stderr_fd_, -1); }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
};

// A local server that echoes what it reads and closes after the client's EOF.
asio::awaitable<void> echoOnce(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) co_await asio::async_write(socket, asio::buffer(buffer, n), kTuple);
    if (ec) break;
  }
  socket.shutdown(tcp::socket::shutdown_send);
}

// Everything the child wrote to standard error, once it has closed it (exited).
asio::awaitable<std::string> readAll(asio::posix::stream_descriptor& pipe) {
  std::string out;
  char buffer[1024];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    out.append(buffer, n);
    if (ec) co_return out;
  }
}

TEST(KxdOpenSshTest, RemoteForwardCarriesVisitorBytes) {
  ASSERT_EQ(::access(kSsh, X_OK), 0) << "OpenSSH client missing; run scripts/setup";
  TempDir dir;
  const auto code = AddCode(dir.File("codes"), Protocol::kTcp);

  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    LogWatch log(io);
    auto config = TestConfig(dir);
    config.log = log.Sink();
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);

    tcp::acceptor local(io, {kLoopback, 0});
    asio::co_spawn(io, echoOnce(local), asio::detached);

    // ssh pins kxd's host key and gets the code from its askpass helper's environment.
    const kx::testing::SshTunnel tunnel{
        .ssh = kSsh,
        .directory = dir.File(""),
        .ssh_port = (*service)->ssh_port(),
        .host_key = Base64Encode((*service)->host_key()),
        .target = "127.0.0.1:" + std::to_string(local.local_endpoint().port())};
    const kx::testing::SshCommand command = kx::testing::SshRemoteForward(tunnel, code.code);
    KX_CO_ASSERT(!command.argv.empty());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.File("")};
    env.insert(env.end(), command.env.begin(), command.env.end());
    Child ssh(command.argv, env);
    KX_CO_ASSERT(ssh.started());
    asio::posix::stream_descriptor ssh_stderr(io, ssh.TakeStderr());

    // Either the tunnel attaches on the code's permanent port, or ssh exits and says why.
    const std::string address = "127.0.0.1:" + std::to_string(code.port);
    auto attached =
        co_await (log.WaitFor("tunnel attached: tcp " + address) || readAll(ssh_stderr));
    if (attached.index() == 1) {
      ADD_FAILURE() << "ssh ended before attaching: " << std::get<1>(attached);
      co_return;
    }

    tcp::socket visitor(io);
    co_await visitor.async_connect({kLoopback, code.port}, asio::use_awaitable);
    const std::string message = "bytes through kxd and OpenSSH";
    co_await asio::async_write(visitor, asio::buffer(message), asio::use_awaitable);
    visitor.shutdown(tcp::socket::shutdown_send);
    std::string echoed;
    char buffer[1024];
    for (;;) {
      auto [ec, n] = co_await visitor.async_read_some(asio::buffer(buffer), kTuple);
      echoed.append(buffer, n);
      if (ec) break;
    }
    EXPECT_EQ(echoed, message);
  }());
}

}  // namespace
}  // namespace kx::service
