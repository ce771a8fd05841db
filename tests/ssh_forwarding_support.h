// Helpers shared by the forwarding tests and the throughput benchmark: loopback sockets,
// child processes, byte relays and the server half of remote TCP forwarding.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/connection.h"
#include "ssh/connection_messages.h"
#include "ssh/wire.h"

extern char** environ;

namespace kx::ssh::testing {

using asio::ip::tcp;
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A connected pair of loopback TCP sockets (listener on port 0), Nagle off on both.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> SocketPair() {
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

/// Starts `argv` with the given descriptors as standard streams (-1 keeps ours) and extra
/// environment entries; no other descriptor of ours is inherited. Returns the process id.
inline pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err,
                   const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline int WaitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs `argv` with `input` on its standard input and its output discarded; its exit status.
inline int RunQuiet(const std::vector<std::string>& argv, const std::string& input = "") {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  int null = open("/dev/null", O_WRONLY);
  pid_t pid = Spawn(argv, fds[0], null, null);
  close(fds[0]);
  if (!input.empty()) (void)!write(fds[1], input.data(), input.size());
  close(fds[1]);
  close(null);
  return pid < 0 ? -1 : WaitFor(pid);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// A temporary directory removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/kx-ssh-forwarding-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void HalfClose(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
inline void HalfClose(Channel& channel) { (void)channel.ShutdownSend(); }

/// Copies `from` to `to` until `from` ends, then half-closes `to`. Returns the byte count.
template <class From, class To>
asio::awaitable<std::size_t> Copy(From& from, To& to, std::size_t buffer_size = 64 << 10) {
  std::vector<std::uint8_t> buffer(buffer_size);
  std::size_t total = 0;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
    if (n > 0) {
      auto [write_error, m] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
      total += m;
      if (write_error) break;
    }
    if (read_error) break;
  }
  HalfClose(to);
  co_return total;
}

/// Relays a socket and a channel both ways until both directions have ended, then closes both.
inline asio::awaitable<void> Relay(tcp::socket socket, Channel channel) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Copy(socket, channel) && Copy(channel, socket));
  std::error_code ignored;
  socket.close(ignored);
  (void)channel.Close();
}

/// The server half of remote TCP forwarding (RFC 4254 §7), for tests and benchmarks: answers
/// "tcpip-forward" by listening on 127.0.0.1 (whatever address was asked for: loopback only)
/// and opens one "forwarded-tcpip" channel per visitor, relayed both ways.
class RemoteForwarder : public std::enable_shared_from_this<RemoteForwarder> {
 public:
  explicit RemoteForwarder(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// The connection to open channels on; set before requests arrive.
  void Attach(Connection* connection) { connection_ = connection; }

  /// The handler for ConnectionOptions::global_requests.
  GlobalRequestHandler Handler() {
    std::weak_ptr<RemoteForwarder> weak = weak_from_this();
    return [weak](std::string_view name, ByteView data) -> asio::awaitable<GlobalReply> {
      auto self = weak.lock();
      if (!self) co_return GlobalReply{};
      co_return self->handle(name, data);
    };
  }

  /// Called with each port bound.
  void OnListen(std::function<void(std::uint16_t)> callback) { on_listen_ = std::move(callback); }

  /// Ports bound so far, in order.
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  int cancels() const { return cancels_; }

  void Stop() {
    for (auto& acceptor : acceptors_) {
      std::error_code ignored;
      acceptor->close(ignored);
    }
  }

 private:
  GlobalReply handle(std::string_view name, ByteView data) {
    auto request = DecodeForwardRequest(data);
    if (name == "tcpip-forward" && request) {
      auto acceptor = std::make_shared<tcp::acceptor>(
          executor_, tcp::endpoint(asio::ip::address_v4::loopback(),
                                   static_cast<std::uint16_t>(request->port)));
      std::uint16_t port = acceptor->local_endpoint().port();
      ports_.push_back(port);
      acceptors_.push_back(acceptor);
      asio::co_spawn(executor_,
                     accept(shared_from_this(), acceptor, std::string(request->address), port),
                     asio::detached);
      GlobalReply reply{true, Bytes(4)};
      PutUint32(reply.data.data(), port);
      if (on_listen_) on_listen_(port);
      return reply;
    }
    if (name == "cancel-tcpip-forward" && request) {
      ++cancels_;
      for (auto& acceptor : acceptors_) {
        std::error_code ignored;
        if (acceptor->is_open() && acceptor->local_endpoint(ignored).port() == request->port) {
          acceptor->close(ignored);
          return GlobalReply{true, {}};
        }
      }
    }
    return GlobalReply{};
  }

  static asio::awaitable<void> accept(std::shared_ptr<RemoteForwarder> self,
                                      std::shared_ptr<tcp::acceptor> acceptor, std::string address,
                                      std::uint16_t port) {
    for (;;) {
      auto [ec, visitor] = co_await acceptor->async_accept(kUseTuple);
      if (ec) co_return;
      visitor.set_option(tcp::no_delay(true));
      asio::co_spawn(self->executor_, visit(self, std::move(visitor), address, port),
                     asio::detached);
    }
  }

  static asio::awaitable<void> visit(std::shared_ptr<RemoteForwarder> self, tcp::socket visitor,
                                     std::string address, std::uint16_t port) {
    std::error_code ec;
    auto remote = visitor.remote_endpoint(ec);
    if (ec || !self->connection_) co_return;
    Bytes extra;
    EncodeForwardedTcpip(extra, {address, port, remote.address().to_string(), remote.port()});
    auto channel = co_await self->connection_->OpenChannel("forwarded-tcpip", extra);
    if (!channel) co_return;
    co_await Relay(std::move(visitor), std::move(*channel));
  }

  asio::any_io_executor executor_;
  Connection* connection_ = nullptr;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::uint16_t> ports_;
  int cancels_ = 0;
  std::function<void(std::uint16_t)> on_listen_;
};

}  // namespace kx::ssh::testing
