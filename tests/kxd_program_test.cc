// The kxd program as people and scripts use it: `kxd code new`, the two start-up lines with
// the bound ports, and a clean stop on SIGTERM and SIGINT.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/util.h"
#include "service/codes.h"
#include "ssh/connection.h"
#include "ssh/socket_link.h"
#include "tests/support/async.h"
#include "tests/support/connection_info_strict.h"
#include "tests/support/kxd.h"
#include "tunnel/code.h"
#include "tunnel/connection_info.h"

namespace kx::service {
namespace {

using kx::testing::DecodeConnectionInfoStrict;
using kx::testing::FreePortRange;
using kx::testing::TempDir;

// The port after `prefix` in `line`, when the line is exactly the prefix and a port 1..65535.
std::string portAfter(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix)) return "";
  const std::string port = line.substr(prefix.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return std::stoi(port) <= 65535 ? port : "";
}

// Runs kxd with `args`, with at most `max_files` descriptors when given; its standard output
// comes back through a pipe.
class Kxd {
 public:
  explicit Kxd(std::vector<std::string> args, std::optional<rlim_t> max_files = std::nullopt) {
    args.insert(args.begin(), KXD_BINARY);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // fork and exec rather than posix_spawn: the descriptor limit is the child's alone. Between
    // the two, only async-signal-safe calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit limit{max_files.value_or(0), max_files.value_or(0)};
      if ((max_files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) || ::dup2(fds[1], 1) < 0) {
        ::_exit(127);
      }
      ::execv(KXD_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  pid_t pid() const { return pid_; }
  ~Kxd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // The next line of standard output without its line feed; empty at the end.
  std::string Line() {
    char buffer[4096];
    if (!out_ || !std::fgets(buffer, sizeof buffer, out_)) return "";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Sends `signal` (none: 0) and returns the exit status, or -1 for a death by signal.
  int Finish(int signal = 0) {
    if (signal) ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(KxdProgramTest, CodeNewPrintsTheCodeOnceAndStoresItsHash) {
  TempDir dir;
  const std::string codes = dir.File("codes");
  Kxd make({"code", "new", "udp", "--codes", codes});
  const std::string code = make.Line();
  EXPECT_EQ(make.Line(), "") << "the code alone on one line";
  EXPECT_EQ(make.Finish(), 0);
  const auto hash = tunnel::CodeHash(code);
  ASSERT_TRUE(hash) << "kxd printed no valid code";
  auto entries = ReadCodes(codes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].hash, *hash);
  EXPECT_EQ((*entries)[0].protocol, Protocol::kUdp);
  EXPECT_TRUE(kDefaultCodePorts.Contains((*entries)[0].port)) << (*entries)[0].port;
  std::ifstream in(codes);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(code), std::string::npos) << "the codes file holds the code";

  // A range of its own: the one free port of it.
  const PortRange range = FreePortRange(1);
  ASSERT_NE(range.first, 0);
  Kxd ranged({"code", "new", "tcp", "--codes", codes, "--code-ports", FormatPortRange(range)});
  EXPECT_NE(ranged.Line(), "");
  EXPECT_EQ(ranged.Finish(), 0);
  entries = ReadCodes(codes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].port, range.first);

  Kxd wrong({"code", "new", "ssh", "--codes", codes});
  EXPECT_EQ(wrong.Line(), "");
  EXPECT_EQ(wrong.Finish(), 2);
}

TEST(KxdProgramTest, PrintsBoundEndpointsAndStopsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    Kxd kxd({"--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--host-key", dir.File("host_key"),
             "--codes", dir.File("codes"), "--public-host", "tunnel.test"});
    const std::string metadata = kxd.Line();
    const std::string http_port = portAfter(metadata, "metadata: http://127.0.0.1:");
    ASSERT_NE(http_port, "") << metadata;
    const std::string origin = "http://127.0.0.1:" + http_port;
    const std::string ssh = kxd.Line();
    const std::string ssh_port = portAfter(ssh, "ssh: 127.0.0.1:");
    ASSERT_NE(ssh_port, "") << ssh;

    httplib::Client client(origin);
    auto response = client.Get("/api/connection");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto info = DecodeConnectionInfoStrict(response->body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Address, "tunnel.test:" + ssh_port);
    EXPECT_EQ(info->PublicDomain, "tunnel.test");

    EXPECT_EQ(kxd.Finish(signal), 0) << "signal " << signal;
  }
}

// Processor time a process has used so far, in clock ticks (user and system).
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The status of a metadata request whose head is about `head_bytes` long.
int metadataStatus(const std::string& origin, std::size_t head_bytes) {
  httplib::Client client(origin);
  auto response = client.Get("/api/connection", {{"X-Padding", std::string(head_bytes, 'p')}});
  return response ? response->status : -1;
}

// A settings file that is not valid stops kxd before it listens; --check-config shows every
// value with its origin; SIGHUP takes a changed file, and keeps everything when the file went
// wrong or names a key that needs a restart.
TEST(KxdProgramTest, SettingsFileCheckAndReload) {
  TempDir dir;
  const std::string settings = dir.File("kxd.toml");
  const std::vector<std::string> common = {
      "--config", settings,         "--http",     "127.0.0.1:0",
      "--ssh",    "127.0.0.1:0",    "--host-key", dir.File("host_key"),
      "--codes",  dir.File("codes")};

  writeFile(settings, "# limits\ntcp_visitors = 0\n");
  Kxd wrong(common);
  EXPECT_EQ(wrong.Line(), "") << "kxd listened with settings that are not valid";
  EXPECT_EQ(wrong.Finish(), 2);

  writeFile(settings, "tcp_visitors = 7\n");
  std::vector<std::string> check = common;
  check.push_back("--check-config");
  Kxd checked(check);
  std::set<std::string> lines;
  for (std::string line = checked.Line(); !line.empty(); line = checked.Line()) lines.insert(line);
  EXPECT_EQ(checked.Finish(), 0);
  for (const char* want :
       {"tcp_visitors = 7  # file", "ssh = \"127.0.0.1:0\"  # flag", "udp_flows = 1024  # default",
        "tcp_visitors_per_source = 64  # default"}) {
    EXPECT_TRUE(lines.contains(want)) << want;
  }

  Kxd kxd(common);
  const std::string http_port = portAfter(kxd.Line(), "metadata: http://127.0.0.1:");
  ASSERT_NE(http_port, "");
  ASSERT_NE(kxd.Line(), "");
  const std::string origin = "http://127.0.0.1:" + http_port;
  EXPECT_EQ(metadataStatus(origin, 1000), 200);

  writeFile(settings, "metadata_head_max = \"512B\"\n");
  ::kill(kxd.pid(), SIGHUP);
  EXPECT_EQ(kxd.Line(), "settings reloaded");
  EXPECT_EQ(metadataStatus(origin, 1000), 431);
  EXPECT_EQ(metadataStatus(origin, 10), 200);

  writeFile(settings, "metadata_head_max = \"64KiB\"\nmetadata_head_max = 3\n");
  ::kill(kxd.pid(), SIGHUP);
  EXPECT_EQ(
      kxd.Line().rfind("reload failed, settings kept: " + settings + ":2: malformed TOML:", 0), 0u);
  EXPECT_EQ(metadataStatus(origin, 1000), 431) << "a failed reload changed a setting";

  writeFile(settings, "metadata_head_max = \"8KiB\"\npublic_host = \"elsewhere.test\"\n");
  ::kill(kxd.pid(), SIGHUP);
  EXPECT_EQ(kxd.Line(), "settings reloaded; kept until a restart: public_host");
  EXPECT_EQ(metadataStatus(origin, 1000), 200);
  EXPECT_EQ(kxd.Finish(SIGTERM), 0);
}

long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ")": state is field 3, utime 14.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A blocking TCP connection from `source` to 127.0.0.1:`port`; reads give up after `patience`.
int connectFrom(const std::string& source, int port, std::chrono::seconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  const timeval timeout{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Greeting { kBanner, kDropped, kSilent };

// What the service says first on `fd`: its identification line, an immediate close, or
// nothing within the socket's patience.
Greeting greeting(int fd) {
  char buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n > 0)
    return std::string_view(buffer, n).starts_with("SSH-2.0-") ? Greeting::kBanner
                                                               : Greeting::kDropped;
  return n == 0 ? Greeting::kDropped : Greeting::kSilent;
}

// Connections held open from many source addresses (four from each, below every per-source
// cap), each greeted with kxd's banner, up to the first that kxd leaves silent in its backlog:
// kxd is down to the descriptors it keeps for attached tunnels then, or out of descriptors.
struct Crowd {
  std::vector<int> held;
  int silent = -1;  // -1 when kxd greeted `limit` connections, or one failed to connect
};

Crowd crowdUntilSilent(int port, int limit) {
  Crowd crowd;
  for (int i = 0; i < limit && crowd.silent < 0; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 4);
    const int fd = connectFrom(source, port, std::chrono::seconds(1));
    if (fd < 0) break;
    switch (greeting(fd)) {
      case Greeting::kBanner:
        crowd.held.push_back(fd);
        break;
      case Greeting::kDropped:
        ::close(fd);
        break;
      case Greeting::kSilent:
        crowd.silent = fd;
        break;
    }
  }
  return crowd;
}

// Out of descriptors, kxd leaves the rest of a flood in the listen backlog and waits instead of
// retrying the accept in a loop; once descriptors are free again it serves the backlog.
TEST(KxdProgramTest, OutOfDescriptorsWaitsInsteadOfSpinningAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check that memory is readable before it reports on
  // an object's dynamic type; out of descriptors that check fails, and every first call
  // through a new type is reported as an invalid vptr and ends kxd. Nothing to learn here.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempDir dir;
  Kxd kxd({"--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--host-key", dir.File("host_key"),
           "--codes", dir.File("codes")},
          64);
  ASSERT_NE(kxd.Line(), "");
  const std::string ssh_port = portAfter(kxd.Line(), "ssh: 127.0.0.1:");
  ASSERT_NE(ssh_port, "");

  // Spread over source addresses so that the per-source cap is not what stops the flood.
  Crowd crowd = crowdUntilSilent(std::stoi(ssh_port), 400);
  ASSERT_GE(crowd.silent, 0) << "kxd never ran out of descriptors";
  std::vector<int>& held = crowd.held;
  const int silent = crowd.silent;

  // With the backlog waiting and no descriptor to take it with, kxd has nothing to do.
  const long before = cpuTicks(kxd.pid());
  const auto window = std::chrono::seconds(2);
  std::this_thread::sleep_for(window);
  const long used = cpuTicks(kxd.pid()) - before;
  // A spinning acceptor takes a whole core (a good share of one even on a loaded machine); a
  // waiting one next to nothing.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) * window.count() / 20)
      << "kxd used " << used << " clock ticks in " << window.count() << " s";

  for (int fd : held) ::close(fd);
  const timeval patience{10, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  EXPECT_EQ(greeting(silent), Greeting::kBanner) << "the waiting connection is served";
  ::close(silent);
  EXPECT_EQ(kxd.Finish(SIGTERM), 0);
}

// The SSH host key that the metadata endpoint at `origin` names, in wire form; empty when it
// names none.
Bytes hostKeyAt(const std::string& origin) {
  httplib::Client client(origin);
  auto response = client.Get("/api/connection");
  if (!response || response->status != 200) return {};
  auto info = DecodeConnectionInfoStrict(response->body);
  if (!info) return {};
  return Base64Decode(info->HostKey).value_or(Bytes());
}

// A kxd with one tcp code, run with at most `max_files` descriptors: the code (in memory only,
// wiped at the end), kxd's SSH port and the host key its metadata names (0 and empty when kxd
// did not start).
struct KxdWithACode {
  explicit KxdWithACode(rlim_t max_files) {
    Kxd make({"code", "new", "tcp", "--codes", dir.File("codes"), "--code-ports",
              FormatPortRange(FreePortRange(1))});
    code = make.Line();
    if (make.Finish() != 0) return;
    kxd.emplace(
        std::vector<std::string>{"--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--host-key",
                                 dir.File("host_key"), "--codes", dir.File("codes")},
        max_files);
    const std::string origin = kxd->Line().substr(std::string("metadata: ").size());
    const std::string port = portAfter(kxd->Line(), "ssh: 127.0.0.1:");
    if (port.empty()) return;
    ssh_port = static_cast<std::uint16_t>(std::stoi(port));
    host_key = hostKeyAt(origin);
  }
  ~KxdWithACode() {
    crypto::Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(code.data()), code.size()));
  }

  TempDir dir;
  std::string code;
  std::optional<Kxd> kxd;
  std::uint16_t ssh_port = 0;
  Bytes host_key;
};

// Out of descriptors, with a crowd of connections that have not signed in from many addresses
// holding every one, a client with a valid code that gets a descriptor still signs in: the
// registry's reserve makes room for the codes file. It is never told its code is wrong.
TEST(KxdProgramTest, OutOfDescriptorsAValidCodeStillSignsIn) {
#if defined(__SANITIZE_ADDRESS__)
  // As in OutOfDescriptorsWaitsInsteadOfSpinningAndRecovers.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // A limit that leaves room for fewer connections than the 32 at which kxd starts to drop
  // unauthenticated ones at random: only the descriptors stop the crowd.
  KxdWithACode service(40);
  ASSERT_NE(service.ssh_port, 0);
  ASSERT_FALSE(service.host_key.empty());

  Crowd crowd = crowdUntilSilent(service.ssh_port, 200);
  ASSERT_GE(crowd.silent, 0) << "kxd never ran out of descriptors";
  std::vector<int>& held = crowd.held;
  const int silent = crowd.silent;
  ASSERT_GE(held.size(), 2u);

  asio::io_context io;
  const auto signed_in = kx::testing::RunToEnd(io, [&]() -> asio::awaitable<Result<void>> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.2.1"), 0});
    auto [ec] =
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), service.ssh_port},
                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail("connect: " + ec.message());
    // Two descriptors come free: one for the waiting connection ahead of ours, one for ours.
    // The process is full again when ours signs in.
    for (int i = 0; i < 2; ++i) {
      ::close(held.back());
      held.pop_back();
    }
    ssh::ClientConfig config;
    config.user = "tcp";
    config.password = crypto::SecretBytes(AsBytes(service.code));
    config.host_key = service.host_key;
    auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(config));
    if (!link) co_return std::unexpected(link.error());
    co_return Result<void>{};
  }());
  EXPECT_TRUE(signed_in) << signed_in.error().message();
  for (int fd : held) ::close(fd);
  ::close(silent);
  EXPECT_EQ(service.kxd->Finish(SIGTERM), 0);
}

// How many descriptors process `pid` has open.
std::size_t openDescriptors(pid_t pid) {
  const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

// Signs in to kxd at 127.0.0.1:`port` from `source` as `user` with `code` (empty: anonymous),
// pinning `host_key`.
asio::awaitable<Result<std::shared_ptr<ssh::Connection>>> signInFrom(const std::string& source,
                                                                     std::uint16_t port,
                                                                     std::string user,
                                                                     std::string_view code,
                                                                     const Bytes& host_key) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind({asio::ip::make_address(source), 0}, ec);
  if (!ec) {
    std::tie(ec) = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return Fail("connect: " + ec.message());
  ssh::ClientConfig config;
  config.user = std::move(user);
  config.password = crypto::SecretBytes(AsBytes(code));
  config.host_key = host_key;
  auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(config));
  if (!link) co_return std::unexpected(link.error());
  co_return std::make_shared<ssh::Connection>(executor, std::move(*link));
}

// Strangers never take the descriptors kept for attached tunnels: with few descriptors, anonymous
// tunnels and then connections that never sign in, from many addresses, get what is left over
// the reserve, and a code's tunnel still gets its visitors.
TEST(KxdProgramTest, StrangersLeaveTheDescriptorReserveToAttachedTunnels) {
#if defined(__SANITIZE_ADDRESS__)
  // As in OutOfDescriptorsWaitsInsteadOfSpinningAndRecovers.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  KxdWithACode service(128);
  ASSERT_NE(service.ssh_port, 0);
  ASSERT_FALSE(service.host_key.empty());
  const std::uint16_t ssh_port = service.ssh_port;
  const Bytes& host_key = service.host_key;

  asio::io_context io;
  std::shared_ptr<ssh::Connection> owner;
  ssh::ForwardListener tunnel;
  std::vector<std::shared_ptr<ssh::Connection>> strangers;
  kx::testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto signed_in = co_await signInFrom("127.0.2.1", ssh_port, "tcp", service.code, host_key);
    KX_CO_ASSERT(signed_in);
    owner = *signed_in;
    auto listener = co_await owner->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    tunnel = std::move(*listener);
    // Anonymous tunnels, four from each address, until kxd gives no more of them a port (it
    // ends the connection instead of refusing, so that a client tries again later).
    for (int i = 0; i < 200; ++i) {
      auto stranger = co_await signInFrom("127.0.1." + std::to_string(1 + i / 4), ssh_port, "tcp",
                                          "", host_key);
      if (!stranger) break;
      if (!co_await (*stranger)->ListenRemote("0.0.0.0", 0)) break;
      strangers.push_back(*stranger);
    }
  }());
  EXPECT_GE(strangers.size(), 10u) << "anonymous tunnels are served while descriptors last";
  EXPECT_LT(strangers.size(), 200u) << "kxd never ran short of descriptors";

  // Then connections that never sign in, up to the first that kxd leaves in its backlog.
  Crowd crowd = crowdUntilSilent(ssh_port, 200);
  ASSERT_GE(crowd.silent, 0) << "kxd greeted every stranger";
  // What strangers hold leaves the reserve (a quarter of the limit) free, give or take the
  // descriptor or two that a sign-in in progress holds for a moment.
  EXPECT_LE(openDescriptors(service.kxd->pid()), 128 - 32 + 4);

  // The code's tunnel is served all the same: a visitor's request reaches its client.
  kx::testing::RunToEnd(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::socket visitor(executor);
        co_await visitor.async_connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(tunnel.port())},
            asio::use_awaitable);
        co_await asio::async_write(visitor, asio::buffer(std::string("request")),
                                   asio::use_awaitable);
        auto channel = co_await tunnel.Accept();
        KX_CO_ASSERT(channel);
        char buffer[16];
        const std::size_t n =
            co_await asio::async_read(*channel, asio::buffer(buffer, 7), asio::use_awaitable);
        EXPECT_EQ(std::string(buffer, n), "request");
      }(),
      std::chrono::seconds(20));
  // Served while the strangers were still there.
  for (int fd : crowd.held) {
    char byte;
    EXPECT_NE(::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0) << "a stranger was let go";
    ::close(fd);
  }
  ::close(crowd.silent);
  EXPECT_EQ(service.kxd->Finish(SIGTERM), 0);
}

}  // namespace
}  // namespace kx::service
