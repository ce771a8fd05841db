// Bulk transfer through one forwarded TCP connection on 127.0.0.1, the path a tunnel visitor
// takes: visitor socket -> SSH server -> SSH connection over loopback TCP -> SSH client ->
// target socket. Measured for our client and server (each on its own io thread) and, in the
// same run, for OpenSSH (ssh -R to sshd), each with every cipher both offer; plain loopback
// TCP is the ceiling. Reports MB/s and the SSH client's CPU seconds per GiB.
//
// The OpenSSH cases need root (sshd runs in inetd mode on an accepted socket and signs in
// with a key made for the run) and are skipped otherwise.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "crypto/init.h"
#include "ssh/host_key.h"
#include "ssh/socket_link.h"
#include "tests/support/remote_forwarder.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx::ssh {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace kx::testing;
using asio::ip::tcp;

// Must stay a multiple of kChunk, because the visitor writes whole chunks only: 256 MiB / 256 KiB
// = 1024 writes. Any remainder would be rounded up to another full chunk.
constexpr std::size_t kTransfer = std::size_t{256} << 20;  // bytes per iteration
constexpr std::size_t kChunk = std::size_t{256} << 10;     // visitor write size, bytes
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// The MAC paired with the CTR ciphers, the same on both implementations.
constexpr const char* kMac = "hmac-sha2-256-etm@openssh.com";

// Reads the CPU clock of another thread while that thread runs, so the handle must belong to a
// thread not yet joined. The value counts from the thread's start; callers subtract two readings.
double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system time since the process started, all threads included. For example, 150 user
// ticks and 50 system ticks at 100 ticks per second give 2.0 s. If the stat text has no closing
// parenthesis, as when the file could not be read, the result is 0.
double processCpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Field 2 is the command name in parentheses, which may itself hold spaces or parentheses.
  // Searching for the last ')' and skipping two characters lands on field 3, which is why the loop
  // below counts from 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One visitor: connects to `port`, sends kTransfer bytes, half-closes; the target, accepted on
// `target`, reads until EOF. Returns the bytes the target got.
std::size_t transferOnce(asio::io_context& io, tcp::acceptor& target, std::uint16_t port) {
  static const Bytes chunk(kChunk, 0x5a);
  std::size_t received = 0;
  auto send = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                              kUseTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    for (std::size_t sent = 0; sent < kTransfer; sent += kChunk) {
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(chunk), kUseTuple);
      if (error) co_return;
    }
    // Ends only the sending direction: the target sees EOF once all relayed bytes have reached it,
    // while this socket stays open for reading.
    HalfClose(socket);
    Bytes rest(1);
    // The target never sends anything, so this read completes when the far side closes or fails.
    // Waiting for it keeps the visitor's socket alive until the relay has finished, instead of
    // closing it with data still under way.
    co_await socket.async_read_some(asio::buffer(rest), kUseTuple);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await target.async_accept(kUseTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    Bytes buffer(kChunk);
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
      // Added before the error is looked at, so bytes delivered together with an error still
      // count; a plain EOF adds 0.
      received += n;
      if (error) break;
    }
  };
  // Both halves have to run at once on this single thread, since the visitor's writes stall as
  // soon as the buffers on the way are full and nobody reads. The frame refers to locals of this
  // function, which is sound because run() returns only after the coroutine has ended.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await (send() && receive()); }, asio::detached);
  // Each benchmark iteration reuses the same context, which the previous run() left stopped.
  io.restart();
  io.run();
  return received;
}

// `bytes` and `cpu_seconds` are totals over all iterations. kIsRate divides MB/s by the elapsed
// time, in units of 1e6 bytes, whereas the CPU figure is per 2^30 bytes. Three iterations move
// 0.75 GiB, so 1.5 CPU seconds are reported as 2.0 per GiB. Zero bytes give 0 rather than a
// division by zero.
void report(benchmark::State& state, std::size_t bytes, double cpu_seconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["client_cpu_s_per_GiB"] =
      bytes ? cpu_seconds / (static_cast<double>(bytes) / kGiB) : 0;
}

// The ceiling: the same transfer over one plain loopback connection.
void BM_LoopbackTcp(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor target(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::size_t total = 0;
  for (auto _ : state) total += transferOnce(io, target, target.local_endpoint().port());
  report(state, total, 0);
}
// Wall time is the measure, as in the tunnel cases, where much of the work happens in other
// threads or processes and this thread's CPU time would miss it.
BENCHMARK(BM_LoopbackTcp)
    ->Name("loopback_tcp")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Our client (io thread of its own, relaying to the target) and our server (io thread of its
// own, relaying the visitor) over loopback TCP.
void BM_Ours(benchmark::State& state, std::string cipher) {
  crypto::Init();
  // Driven by the benchmark's own thread, inside transferOnce(). The SSH client's thread reaches
  // the target only by connecting to its port, so visitor and target work does not count towards
  // the client's CPU time.
  asio::io_context io;  // visitor and target
  tcp::acceptor target(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::io_context server_io, client_io;
  // The guards keep both run() calls from returning while a context has nothing pending, such as
  // before its first coroutine step or between visitors.
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  PrivateHostKey key = PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate());
  // A connected loopback pair, handed over as descriptors to the two io threads.
  auto [client_fd, server_fd] = [&] {
    asio::io_context setup;
    std::pair<int, int> fds{-1, -1};
    asio::co_spawn(
        setup,
        [&]() -> asio::awaitable<void> {
          auto [client_socket, server_socket] = co_await LoopbackSocketPair();
          // An asio socket is tied to the context it was made on. release() gives up the
          // descriptor without closing it, so each end can be wrapped again in a socket of the
          // io_context that will drive it, after `setup` is gone.
          fds = {client_socket.release(), server_socket.release()};
        },
        asio::detached);
    setup.run();
    return fds;
  }();
  auto forwarder = std::make_shared<RemoteForwarder>(server_io.get_executor());
  // These live out here rather than in the coroutines because the connections must outlast the
  // handshake coroutines that fill them. Being declared after the io_contexts, they are also
  // destroyed before them.
  std::optional<Connection> server;
  std::optional<Connection> client;
  std::optional<ForwardListener> listener;
  std::string failure;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        ServerConfig config;
        config.host_keys = {key};
        config.check_password = [](std::string_view, ByteView) { return true; };
        auto session = co_await ServerHandshake(tcp::socket(server_io, tcp::v4(), server_fd),
                                                std::move(config));
        if (!session) co_return;
        ConnectionOptions options;
        options.role = Role::kServer;
        // The handler has to be in the options before the Connection is built from them, yet the
        // forwarder needs that Connection; Attach() below closes the circle once the object has
        // its final address inside the optional.
        options.global_requests = forwarder->Handler();
        server.emplace(server_io.get_executor(), std::move(session->link), std::move(options));
        forwarder->Attach(&*server);
      },
      asio::detached);
  std::thread server_thread([&] { server_io.run(); });
  // Carries the outcome of the set-up from the client's thread to this one. Everything written
  // before set_value(), namely `failure` and `listener`, is visible here after wait(). Every
  // normal way out of the set-up must call it exactly once: without a call this thread would wait
  // forever, and a second call would throw.
  std::promise<void> ready;
  asio::co_spawn(
      client_io,
      [&]() -> asio::awaitable<void> {
        ClientConfig config;
        config.user = "tcp";
        config.host_key = key.public_blob();
        Algorithms algorithms = DefaultAlgorithms();
        // One entry per list leaves negotiation no choice, so the server can keep its defaults.
        // The MAC matters for the CTR ciphers only, as the GCM and ChaCha20-Poly1305 ones
        // authenticate by themselves.
        algorithms.cipher = {cipher};
        algorithms.mac = {kMac};
        config.algorithms = algorithms;
        auto link = co_await ClientHandshake(tcp::socket(client_io, tcp::v4(), client_fd),
                                             std::move(config));
        if (!link) {
          failure = "handshake: " + link.error().message();
          ready.set_value();
          co_return;
        }
        client.emplace(client_io.get_executor(), std::move(*link));
        // Port 0 lets the server choose; the benchmark reads the choice from listener->port()
        // later.
        auto forward = co_await client->ListenRemote("0.0.0.0", 0);
        if (!forward) {
          failure = "listen";
          ready.set_value();
          co_return;
        }
        listener.emplace(std::move(*forward));
        ready.set_value();
        std::uint16_t target_port = target.local_endpoint().port();
        for (;;) {
          auto channel = co_await listener->Accept();
          if (!channel) co_return;
          // One coroutine per visitor, so that accepting the next does not wait for the relay to
          // end. Channel and port are passed as parameters because those are moved into the
          // coroutine's frame; captures would stay in the temporary lambda, which is destroyed at
          // the end of this statement while the coroutine still runs.
          asio::co_spawn(
              client_io,
              [](Channel channel, std::uint16_t port) -> asio::awaitable<void> {
                tcp::socket socket(co_await asio::this_coro::executor);
                auto [ec] = co_await socket.async_connect(
                    tcp::endpoint(asio::ip::address_v4::loopback(), port), kUseTuple);
                if (ec) co_return;
                socket.set_option(tcp::no_delay(true));
                co_await Relay(std::move(socket), std::move(channel));
              }(std::move(*channel), target_port),
              asio::detached);
        }
      },
      asio::detached);
  std::thread client_thread([&] { client_io.run(); });
  ready.get_future().wait();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  } else {
    auto port = static_cast<std::uint16_t>(listener->port());
    std::size_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
      // Sampled around each transfer, so key exchange, sign-in and the listen request stay out of
      // the figure.
      double before = threadCpuSeconds(client_thread.native_handle());
      total += transferOnce(io, target, port);
      cpu += threadCpuSeconds(client_thread.native_handle()) - before;
    }
    report(state, total, cpu);
  }
  asio::post(client_io, [&] {
    listener.reset();
    if (client) client->Close();
  });
  asio::post(server_io, [&] {
    if (server) server->Close();
    forwarder->Stop();
  });
  client_work.reset();
  server_work.reset();
  // The accept loop would otherwise keep its context busy; stop() makes run() return with
  // coroutines still pending.
  client_io.stop();
  server_io.stop();
  // Both threads must have ended before this function returns, since their coroutines hold
  // references to its locals, and a std::thread destroyed while joinable terminates the program.
  client_thread.join();
  server_thread.join();
}

// OpenSSH: ssh -N -R 0:127.0.0.1:TARGET to sshd -i, which we start on the socket we accept
// from ssh. The client's CPU is that of the ssh process.
void BM_OpenSsh(benchmark::State& state, std::string cipher) {
  if (geteuid() != 0 || !fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) {
    state.SkipWithError("needs root and OpenSSH");
    return;
  }
  TempDir dir;
  fs::path host_key = dir.path / "host";
  fs::path user_key = dir.path / "user";
  // Two key pairs without a passphrase: one identifies sshd, the other signs ssh in.
  for (const auto& key : {host_key, user_key}) {
    auto made = kx::testing::RunCommand(
        {"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", key});
    if (!made.ok()) throw std::runtime_error("ssh-keygen: " + made.output);
  }
  // Makes the public half of the user key the only one sshd accepts; passwords are turned off in
  // the configuration below.
  fs::copy_file(user_key.string() + ".pub", dir.path / "authorized_keys");
  if (auto failed = kx::testing::EnsureSshdRunDirectory(); !failed.empty())
    throw std::runtime_error(failed);
  fs::path config = dir.path / "sshd_config";
  {
    // The inner scope closes the stream, so the text is on disk before sshd is started with this
    // file.
    std::ofstream f(config);
    f << "HostKey " << host_key.string() << "\nAuthorizedKeysFile "
      << (dir.path / "authorized_keys").string() << "\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
      << "StrictModes no\nPidFile none\nLogLevel ERROR\nAllowTcpForwarding yes\n"
      << "GatewayPorts no\n";
  }
  asio::io_context io;
  tcp::acceptor target(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // ssh dials this acceptor. sshd never listens itself; it gets the accepted socket.
  tcp::acceptor endpoint(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  int null = open("/dev/null", O_RDWR);
  // -F /dev/null shuts out the machine's own ssh configuration. LogLevel=INFO is needed because
  // the allocated port, the only way to learn where visitors must connect, is an informational
  // message on stderr. Remote port 0 makes sshd choose that port.
  std::vector<std::string> argv = {"/usr/bin/ssh",
                                   "-F",
                                   "/dev/null",
                                   "-N",
                                   "-i",
                                   user_key,
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "LogLevel=INFO",
                                   "-c",
                                   cipher,
                                   "-m",
                                   kMac,
                                   "-p",
                                   std::to_string(endpoint.local_endpoint().port()),
                                   "-R",
                                   "0:127.0.0.1:" + std::to_string(target.local_endpoint().port()),
                                   "root@127.0.0.1"};
  pid_t ssh = Spawn(argv, null, null, err[1]);
  // With this copy of the write end closed, ssh holds the last one. If ssh exits early, fgets()
  // below then sees EOF instead of blocking forever.
  close(err[1]);
  tcp::socket accepted = endpoint.accept();
  accepted.set_option(tcp::no_delay(true));
  // In inetd mode sshd talks to its client over stdin and stdout, so both are the accepted socket.
  pid_t sshd = Spawn({"/usr/sbin/sshd", "-i", "-e", "-f", config}, accepted.native_handle(),
                     accepted.native_handle(), null);
  // sshd has its own copies by now. Keeping this one open would hold the connection up after sshd
  // had exited, and ssh would not see it end.
  accepted.close();
  close(null);
  FILE* lines = fdopen(err[0], "r");
  char line[512];
  unsigned port = 0;
  // Skips other output until the port appears: "Allocated port 40123 for remote forward" sets port
  // to 40123. A line that does not match leaves it 0, and so does EOF, which is reported as an
  // error below.
  while (port == 0 && fgets(line, sizeof line, lines)) {
    std::sscanf(line, "Allocated port %u", &port);
  }
  if (port == 0) {
    state.SkipWithError("ssh did not report a forwarded port");
  } else {
    std::size_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
      // These readings advance in whole clock ticks, coarser than the thread clock used for our
      // own client, which is one reason for moving 256 MiB per sample.
      double before = processCpuSeconds(ssh);
      total += transferOnce(io, target, static_cast<std::uint16_t>(port));
      cpu += processCpuSeconds(ssh) - before;
    }
    report(state, total, cpu);
  }
  // Ending ssh closes the connection, upon which sshd in inetd mode exits by itself and needs only
  // to be waited for.
  Stop(ssh);
  WaitFor(sshd);
  // Also closes err[0]. It comes last so that ssh never writes its closing messages into a pipe
  // without a reader.
  fclose(lines);
}

// Registered by name: the transport's own list is not built yet during static start-up.
#define KX_CIPHER_CASES(name, cipher)                      \
  BENCHMARK_CAPTURE(BM_Ours, name, std::string(cipher))    \
      ->Name("ours/" cipher)                               \
      ->Unit(benchmark::kMillisecond)                      \
      ->UseRealTime()                                      \
      ->Iterations(3);                                     \
  BENCHMARK_CAPTURE(BM_OpenSsh, name, std::string(cipher)) \
      ->Name("openssh/" cipher)                            \
      ->Unit(benchmark::kMillisecond)                      \
      ->UseRealTime()                                      \
      ->Iterations(3)

KX_CIPHER_CASES(aes128_gcm, "aes128-gcm@openssh.com");
KX_CIPHER_CASES(aes256_gcm, "aes256-gcm@openssh.com");
KX_CIPHER_CASES(chacha20_poly1305, "chacha20-poly1305@openssh.com");
KX_CIPHER_CASES(aes128_ctr, "aes128-ctr");
KX_CIPHER_CASES(aes256_ctr, "aes256-ctr");

}  // namespace
}  // namespace kx::ssh
