// The tunnel benchmark: kx against OpenSSH's `ssh -R`, both signed in to one kxd on 127.0.0.1
// with a tcp code each and the same cipher, both relaying visitors to one local target that this
// program serves. For each client, in the same run: single-stream throughput both ways, bytes
// moved per CPU-second of the client process, small-request latency (one kept-alive connection,
// 50 concurrent ones, a new connection per request), the client's RSS idle and with 128 busy
// visitors, and a soak (visitors one after another, then 128 at once for a while) with the
// client's descriptors and RSS before and after. The target reached directly, without a tunnel,
// is the baseline. Prints a Markdown table.
//
// With --windows it measures instead what a peer that stops reading pins and what a far peer
// gets (see docs/performance.md, "Windows"): kxd's RSS per stalled signed-in connection and per
// visitor that never reads, kx's RSS per visitor whose target never reads, and one visitor's
// throughput both ways through a delay proxy of its own (100 ms round trip) in front of kxd's
// SSH endpoint, beside the same on plain loopback, and kxd's RSS after visitors of one
// connection that, one after another, download fast, stall, then crawl, each staying.
//
// Not a test: run it by hand, through bench/tunnel_bench.sh, which builds it first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/event.h"
#include "tests/support/openssh.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx::bench {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

constexpr std::size_t kChunk = std::size_t{256} << 10;  // bytes per bulk write
constexpr std::size_t kRequest = 64;                    // bytes of a small request and its reply
constexpr std::size_t kBusyMessage = 4096;  // bytes each busy visitor sends and gets back per turn
constexpr double kMiB = 1024.0 * 1024.0;

/// What to run; every count and duration is a flag (see usage()).
struct Options {
  std::string kx = KX_BENCH_KX;
  std::string kxd = KX_BENCH_KXD;
  std::string ssh = "/usr/bin/ssh";
  std::string socat = "/usr/bin/socat";           // the floor: a plain relay, no encryption
  std::string cipher = "aes128-gcm@openssh.com";  // kx's first choice on a CPU with AES
  std::size_t transfer_mib = 256;  // MiB per direction per round of the throughput runs
  int rounds = 3;                  // throughput rounds; the median counts
  int requests = 5000;             // requests over the kept-alive connection
  int concurrent = 50;             // kept-alive connections at once; each makes requests/concurrent
  int new_connections = 500;       // requests on a new connection each
  int busy_visitors = 128;         // visitors at once for the RSS figure and the soak
  int busy_seconds = 5;            // s of the busy-visitors phase
  int soak_visitors = 10000;       // visitors one after another in the soak
  int soak_seconds = 60;           // s of busy visitors at the end of the soak
  int connect_runs = 20;           // kx started this many times for the time to "Connected:"
  bool windows = false;            // the stalled-reader and long-path figures instead
  int delay_ms = 50;               // one-way delay of the proxy in front of kxd (--windows)
  std::size_t far_mib = 128;       // MiB per direction through the delay proxy (--windows)
};

// ---------------------------------------------------------------------------------------------
// The local target. The first byte of a connection chooses what it does:
//   'E' echoes every byte back; 'S' swallows everything, then answers with the count (8 bytes);
//   'G' reads a count (8 bytes), sends that many bytes, then waits for the visitor to close.

asio::awaitable<void> serveTarget(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  std::vector<char> buffer(kChunk);
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), kTuple);
  if (ec) co_return;
  if (mode == 'E') {
    for (;;) {
      auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (got > 0) {
        auto [write_ec, _] =
            co_await asio::async_write(socket, asio::buffer(buffer.data(), got), kTuple);
        if (write_ec) co_return;
      }
      if (read_ec) break;
    }
  } else if (mode == 'S') {
    std::uint64_t total = 0;
    for (;;) {
      auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      total += got;
      if (read_ec) break;
    }
    co_await asio::async_write(socket, asio::buffer(&total, sizeof total), kTuple);
  } else if (mode == 'N') {
    // Never reads: what the visitor sends waits in the client. Ends when the benchmark stops.
    asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
    co_await forever.async_wait(kTuple);
    co_return;
  } else if (mode == 'G') {
    std::uint64_t left = 0;
    auto [read_ec, _] = co_await asio::async_read(socket, asio::buffer(&left, sizeof left), kTuple);
    while (!read_ec && left > 0) {
      const auto n_write = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      auto [write_ec, sent] =
          co_await asio::async_write(socket, asio::buffer(buffer.data(), n_write), kTuple);
      if (write_ec) co_return;
      left -= sent;
    }
  }
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Until the visitor closes, so that the visitor's side ends first.
  for (;;) {
    auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (read_ec) break;
  }
}

asio::awaitable<void> acceptTargets(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec)
      asio::co_spawn(acceptor.get_executor(), serveTarget(std::move(socket)), asio::detached);
  }
}

// ---------------------------------------------------------------------------------------------
// Visitors. Failures throw out of the coroutine and end the run with their message.

// Visitors come from many addresses, as on the internet: kxd caps the visitors of one tunnel
// per source network, so 50 or 128 visitors from 127.0.0.1 alone would be refused. Each dial
// without a given source takes the next of 127.0.1.1 to 127.0.1.200.
asio::ip::address_v4 nextVisitorSource() {
  static unsigned next = 0;
  return asio::ip::make_address_v4("127.0.1." + std::to_string(1 + next++ % 200));
}

asio::awaitable<tcp::socket> dial(std::uint16_t port, char mode,
                                  asio::ip::address_v4 host = kLoopback,
                                  asio::ip::address_v4 from = {}) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (from.is_unspecified()) from = nextVisitorSource();
  socket.open(tcp::v4());
  socket.bind({from, 0});
  co_await socket.async_connect({host, port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  co_await asio::async_write(socket, asio::buffer(&mode, 1), asio::use_awaitable);
  co_return socket;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// printf into a string.
__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Seconds to move `bytes` from a visitor to the target (until the target has counted them all).
asio::awaitable<double> upload(std::uint16_t port, std::size_t bytes,
                               asio::ip::address_v4 host = kLoopback) {
  static const std::vector<char> data(kChunk, 'u');
  const auto start = Clock::now();
  auto socket = co_await dial(port, 'S', host);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, kChunk);
    co_await asio::async_write(socket, asio::buffer(data.data(), n), asio::use_awaitable);
    left -= n;
  }
  socket.shutdown(tcp::socket::shutdown_send);
  std::uint64_t counted = 0;
  co_await asio::async_read(socket, asio::buffer(&counted, sizeof counted), asio::use_awaitable);
  if (counted != bytes) throw std::runtime_error("upload: the target counted a different size");
  co_return secondsSince(start);
}

// Seconds to move `bytes` from the target to a visitor.
asio::awaitable<double> download(std::uint16_t port, std::size_t bytes,
                                 asio::ip::address_v4 host = kLoopback) {
  std::vector<char> buffer(kChunk);
  const auto start = Clock::now();
  auto socket = co_await dial(port, 'G', host);
  const std::uint64_t want = bytes;
  co_await asio::async_write(socket, asio::buffer(&want, sizeof want), asio::use_awaitable);
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    got += n;
    if (ec) break;
  }
  if (got != bytes) throw std::runtime_error("download: a different size arrived");
  co_return secondsSince(start);
}

// One small request and its echo; microseconds.
asio::awaitable<double> roundTrip(tcp::socket& socket) {
  std::array<char, kRequest> out{}, in{};
  const auto start = Clock::now();
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
  co_return secondsSince(start) * 1e6;
}

asio::awaitable<void> keptAlive(std::uint16_t port, int count, std::vector<double>& micros) {
  auto socket = co_await dial(port, 'E');
  for (int i = 0; i < count; ++i) micros.push_back(co_await roundTrip(socket));
}

// Microseconds from the start of the connect to the reply of one request, per new connection.
asio::awaitable<void> newConnections(std::uint16_t port, int count, std::vector<double>& micros) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto socket = co_await dial(port, 'E');
    co_await roundTrip(socket);
    micros.push_back(secondsSince(start) * 1e6);
  }
}

// A visitor that sends kBusyMessage bytes and reads them back, again and again, until `until`.
asio::awaitable<void> busyVisitor(std::uint16_t port, Clock::time_point until) {
  std::vector<char> out(kBusyMessage, 'b'), in(kBusyMessage);
  auto socket = co_await dial(port, 'E');
  while (Clock::now() < until) {
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
  }
}

// Runs `count` copies of `task(i)` at once and returns when all have ended; rethrows the first
// failure.
template <typename Task>
asio::awaitable<void> all(int count, Task task) {
  auto executor = co_await asio::this_coro::executor;
  net::Event done(executor);
  int left = count;
  std::exception_ptr first;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor, task(i), [&](std::exception_ptr e) {
      if (e && !first) first = e;
      if (--left == 0) done.Notify();
    });
  }
  while (left > 0) co_await done.Wait();
  if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------------------------
// The client processes.

// CPU seconds of process `pid`; with `children`, also those of its children that it has reaped
// (socat runs each connection in a child of its own).
double cpuSeconds(pid_t pid, bool children = false) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i == 14 || i == 15 || (children && i >= 16)) ticks += std::stoul(field);  // u/s time
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits (at most 5 s) until process `pid` has no child left: socat reaps each connection's child
// once it ends, and only then does the child's CPU time count in its parent's.
void waitForChildren(pid_t pid) {
  const std::string children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (testing::ReadFile(children).find_first_not_of(' ') != std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon").
long statusKib(pid_t pid, std::string_view field) {
  std::istringstream in(testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

int openDescriptors(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// True once child `pid` has exited; it is left to be reaped by its owner.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// Waits until something listens on 127.0.0.1:`port` (read from /proc/net/tcp: connecting to find
// out would count as a visitor); fails after 10 s or when `pid` has ended.
void waitForListener(std::uint16_t port, pid_t pid) {
  const std::string local = text(" 0100007F:%04X 00000000:0000 0A ", port);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (testing::ReadFile("/proc/net/tcp").find(local) == std::string::npos) {
    if (ended(pid) || Clock::now() > deadline) {
      throw std::runtime_error(text("nothing listens on port %u", port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The rest of the `nth` line (from 1) of `file` that starts with `prefix`, once it is there;
// fails after 30 s or when `pid` has ended, with what the file holds (kxd's, kx's and ssh's
// output, none of which ever holds a code).
std::string waitForLine(const fs::path& file, std::string_view prefix, int nth, pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::istringstream in(testing::ReadFile(file));
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix) && ++seen == nth) return line.substr(prefix.size());
    }
    if (ended(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no \"" + std::string(prefix) + "\" line in " + file.string() + ":\n" +
                           testing::ReadFile(file));
}

std::uint16_t portOf(std::string_view address) {
  const auto colon = address.rfind(':');
  unsigned port = 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  if (colon == std::string_view::npos || port == 0 || port > 65535) {
    throw std::runtime_error("no port in \"" + std::string(address) + "\"");
  }
  return static_cast<std::uint16_t>(port);
}

// kxd's host key (Base64 of the SSH wire form) from its metadata endpoint.
std::string hostKey(std::uint16_t metadata_port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({kLoopback, metadata_port});
  const std::string request = "GET /api/connection HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string reply;
  asio::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  const std::string field = "\"host_key\":\"";
  const auto start = reply.find(field);
  if (start == std::string::npos) throw std::runtime_error("no host key in kxd's metadata");
  const auto end = reply.find('"', start + field.size());
  return reply.substr(start + field.size(), end - start - field.size());
}

std::string newCode(const Options& options, const fs::path& codes) {
  auto result = testing::RunCommand({options.kxd, "code", "new", "tcp", "--codes", codes});
  // The output is the code alone; it is never printed.
  if (!result.ok()) throw std::runtime_error("kxd code new failed");
  while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back()))) {
    result.output.pop_back();
  }
  return result.output;
}

int writeOnlyFile(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

/// A started process, stopped (SIGTERM, then SIGKILL after a grace) and reaped with the object.
struct Process {
  pid_t pid = -1;
  explicit Process(pid_t started) : pid(started) {
    if (pid <= 0) throw std::runtime_error("a process did not start");
  }
  ~Process() { testing::Stop(pid); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Figures and the report.

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct Latency {
  double p50 = 0, p99 = 0;  // microseconds
};

Latency latencyOf(const std::vector<double>& micros) {
  return {percentile(micros, 0.5), percentile(micros, 0.99)};
}

struct ProcessState {
  long rss_kib = 0;   // resident set, shared library pages included
  long anon_kib = 0;  // the private, anonymous part of it: heap, stacks
  int descriptors = 0;
};

/// One way to reach the target: directly, or through one of the clients.
struct Path {
  std::string name;
  std::uint16_t port = 0;
  pid_t pid = -1;           // the client process; -1 for the direct path
  bool relay_only = false;  // socat: throughput and CPU only, with its children's CPU counted
  std::vector<double> up_seconds, down_seconds;
  double cpu_seconds = 0;  // of the client, over the throughput runs
  Latency kept_alive, concurrent, new_connection;
  double concurrent_requests_per_second = 0;
  ProcessState idle, busy, before_soak, after_soak;
  Latency soak_sequential;
  double soak_sequential_seconds = 0;
};

ProcessState stateOf(pid_t pid) {
  return {statusKib(pid, "VmRSS"), statusKib(pid, "RssAnon"), openDescriptors(pid)};
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  int Run();
  int Windows();

 private:
  template <typename T>
  T visit(asio::awaitable<T> task) {
    return asio::co_spawn(visitors_, std::move(task), asio::use_future).get();
  }

  void throughput(std::vector<Path>& paths);
  void latency(std::vector<Path>& paths);
  void busy(Path& path, int seconds, ProcessState& peak);
  void soak(Path& path);
  void connectTimes(const std::string& origin, const std::string& target, int null_fd);
  void report(const std::vector<Path>& paths) const;

  const Options& options_;
  asio::io_context visitors_;
  std::vector<double> connect_ms_;  // kx started to its "Connected:" line, one per run
};

// Starts kx (an anonymous tunnel) connect_runs times, one after another, and takes the time from
// the start to its "Connected:" line on its standard output, as a user sees it.
void Bench::connectTimes(const std::string& origin, const std::string& target, int null_fd) {
  for (int run = 0; run < options_.connect_runs; ++run) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto start = Clock::now();
    Process kx(
        testing::Spawn({options_.kx, "--server", origin, "tcp", target}, null_fd, out[1], null_fd));
    ::close(out[1]);
    std::string seen;
    while (seen.find("Connected: ") == std::string::npos) {
      pollfd ready{.fd = out[0], .events = POLLIN, .revents = 0};
      char buffer[512];
      const ssize_t n = ::poll(&ready, 1, 30000) == 1 ? ::read(out[0], buffer, sizeof buffer) : 0;
      if (n <= 0) {
        ::close(out[0]);
        throw std::runtime_error("kx did not connect: " + seen);
      }
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    connect_ms_.push_back(secondsSince(start) * 1e3);
    ::close(out[0]);
  }
}

void Bench::throughput(std::vector<Path>& paths) {
  const std::size_t bytes = options_.transfer_mib << 20;
  for (int round = 0; round < options_.rounds; ++round) {
    for (auto& path : paths) {
      const double cpu_before = path.pid > 0 ? cpuSeconds(path.pid, path.relay_only) : 0;
      path.up_seconds.push_back(visit(upload(path.port, bytes)));
      path.down_seconds.push_back(visit(download(path.port, bytes)));
      if (path.relay_only) waitForChildren(path.pid);
      if (path.pid > 0) path.cpu_seconds += cpuSeconds(path.pid, path.relay_only) - cpu_before;
    }
  }
}

void Bench::latency(std::vector<Path>& paths) {
  const int each = std::max(1, options_.requests / options_.concurrent);
  for (auto& path : paths) {
    std::vector<double> micros;
    visit(keptAlive(path.port, options_.requests, micros));
    path.kept_alive = latencyOf(micros);
    // A plain relay's kept-alive figure is the cost of one relaying hop, which a tunnel pays
    // twice (kxd, then the client); socat forks per connection, so the rest says nothing.
    if (path.relay_only) continue;
    micros.clear();
    const auto start = Clock::now();
    visit(all(options_.concurrent, [&](int) { return keptAlive(path.port, each, micros); }));
    path.concurrent_requests_per_second = static_cast<double>(micros.size()) / secondsSince(start);
    path.concurrent = latencyOf(micros);
    micros.clear();
    visit(newConnections(path.port, options_.new_connections, micros));
    path.new_connection = latencyOf(micros);
  }
}

// Busy visitors for `seconds`; the client's largest RSS and descriptor count meanwhile.
void Bench::busy(Path& path, int seconds, ProcessState& peak) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  auto done = asio::co_spawn(
      visitors_, all(options_.busy_visitors, [&](int) { return busyVisitor(path.port, until); }),
      asio::use_future);
  peak = {};
  do {
    const auto now = stateOf(path.pid);
    peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
    peak.anon_kib = std::max(peak.anon_kib, now.anon_kib);
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
  } while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  done.get();
}

void Bench::soak(Path& path) {
  path.before_soak = stateOf(path.pid);
  std::vector<double> micros;
  const auto start = Clock::now();
  visit(newConnections(path.port, options_.soak_visitors, micros));
  path.soak_sequential_seconds = secondsSince(start);
  path.soak_sequential = latencyOf(micros);
  ProcessState peak;
  busy(path, options_.soak_seconds, peak);
  // The client closes its side of each visitor as the relay ends, a moment after the visitor
  // has gone: give the descriptor count up to 10 s to come back down.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    path.after_soak = stateOf(path.pid);
    if (path.after_soak.descriptors <= path.before_soak.descriptors) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  // kx hands freed memory back to the system a second after the last visitor of a burst has
  // gone (its channels are freed once kxd has answered their close); RSS is read after that.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  path.after_soak = stateOf(path.pid);
}

std::string mib(long kib) { return text("%.2f MiB", static_cast<double>(kib) / 1024.0); }

void Bench::report(const std::vector<Path>& paths) const {
  const Path& direct = paths[0];
  const Path& kx = paths[1];
  const Path& ssh = paths[2];
  const Path& socat = paths[3];
  const double bytes = static_cast<double>(options_.transfer_mib << 20);
  auto rate = [&](const std::vector<double>& seconds) { return bytes / median(seconds) / kMiB; };
  auto perCpu = [&](const Path& p) {
    return 2.0 * bytes * options_.rounds / std::max(p.cpu_seconds, 1e-9) / kMiB;
  };
  auto ratio = [](double a, double b) { return b > 0 ? text("%.2f", a / b) : "-"; };
  auto row = [](const std::string& what, const std::string& k, const std::string& s,
                const std::string& r, const std::string& d) {
    std::cout << "| " << what << " | " << k << " | " << s << " | " << r << " | " << d << " |\n";
  };
  auto throughputRow = [&](const char* what, std::vector<double> Path::*field) {
    const double k = rate(kx.*field), s = rate(ssh.*field);
    row(what, text("%.0f MiB/s", k), text("%.0f MiB/s", s), ratio(k, s),
        text("%.0f MiB/s", rate(direct.*field)));
  };
  auto latencyRows = [&](const std::string& what, Latency Path::*field) {
    const Latency d = direct.*field, k = kx.*field, s = ssh.*field;
    row(what + " p50 (added by the tunnel)", text("%.0f µs (%.0f)", k.p50, k.p50 - d.p50),
        text("%.0f µs (%.0f)", s.p50, s.p50 - d.p50), ratio(k.p50 - d.p50, s.p50 - d.p50),
        text("%.0f µs", d.p50));
    row(what + " p99", text("%.0f µs", k.p99), text("%.0f µs", s.p99), ratio(k.p99, s.p99),
        text("%.0f µs", d.p99));
  };
  auto stateCells = [](const ProcessState& state) {
    return mib(state.rss_kib) + " (anon " + mib(state.anon_kib) + ") / " +
           std::to_string(state.descriptors);
  };

  std::cout << "\n| | kx | ssh -R | kx / ssh | direct |\n|---|---|---|---|---|\n";
  throughputRow("throughput visitor → target", &Path::up_seconds);
  throughputRow("throughput target → visitor", &Path::down_seconds);
  row("bytes per client CPU-second", text("%.0f MiB", perCpu(kx)), text("%.0f MiB", perCpu(ssh)),
      ratio(perCpu(kx), perCpu(ssh)), "-");
  latencyRows("kept-alive", &Path::kept_alive);
  latencyRows(text("%d concurrent", options_.concurrent), &Path::concurrent);
  row(text("%d concurrent, requests per second", options_.concurrent),
      text("%.0f", kx.concurrent_requests_per_second),
      text("%.0f", ssh.concurrent_requests_per_second),
      ratio(kx.concurrent_requests_per_second, ssh.concurrent_requests_per_second),
      text("%.0f", direct.concurrent_requests_per_second));
  latencyRows("new connection", &Path::new_connection);
  row("RSS (anonymous part) / descriptors idle", stateCells(kx.idle), stateCells(ssh.idle),
      ratio(kx.idle.rss_kib, ssh.idle.rss_kib), "-");
  row(text("RSS / descriptors peak, %d busy visitors", options_.busy_visitors), stateCells(kx.busy),
      stateCells(ssh.busy), ratio(kx.busy.rss_kib, ssh.busy.rss_kib), "-");
  row(text("soak: %d visitors one after another", options_.soak_visitors),
      text("%.1f s, p50 %.0f µs", kx.soak_sequential_seconds, kx.soak_sequential.p50),
      text("%.1f s, p50 %.0f µs", ssh.soak_sequential_seconds, ssh.soak_sequential.p50),
      ratio(kx.soak_sequential_seconds, ssh.soak_sequential_seconds), "-");
  row("soak: RSS / descriptors before", stateCells(kx.before_soak), stateCells(ssh.before_soak),
      "-", "-");
  row("soak: RSS / descriptors after", stateCells(kx.after_soak), stateCells(ssh.after_soak), "-",
      "-");
  std::cout << text(
      "\nRun: %zu MiB each way x %d rounds (median), %d kept-alive requests of %zu bytes, %d "
      "concurrent connections x %d requests, %d new connections, %d busy visitors x %d s, soak "
      "%d visitors then %d busy for %d s; cipher %s.\n",
      options_.transfer_mib, options_.rounds, options_.requests, kRequest, options_.concurrent,
      std::max(1, options_.requests / options_.concurrent), options_.new_connections,
      options_.busy_visitors, options_.busy_seconds, options_.soak_visitors, options_.busy_visitors,
      options_.soak_seconds, options_.cipher.c_str());

  // The floor: what a plain relay costs for the same stream.
  std::cout << "\n| floor: socat, unencrypted | visitor → target | target → visitor | bytes per "
               "CPU-second | kx's bytes per CPU-second, as a fraction of it | kept-alive p50 "
               "(added by one relaying hop) |\n|---|---|---|---|---|---|\n";
  std::cout << text("| socat | %.0f MiB/s | %.0f MiB/s | %.0f MiB | %.2f | %.0f µs (%.0f) |\n",
                    rate(socat.up_seconds), rate(socat.down_seconds), perCpu(socat),
                    perCpu(kx) / std::max(perCpu(socat), 1e-9), socat.kept_alive.p50,
                    socat.kept_alive.p50 - direct.kept_alive.p50);

  // The aims, each a ratio to ssh -R in this run (or a bound of its own).
  const double added = 1;  // µs: an added latency below this counts as this, so ratios stay finite
  auto addedP50 = [&](Latency Path::*field) {
    return std::pair{std::max((kx.*field).p50 - (direct.*field).p50, added),
                     std::max((ssh.*field).p50 - (direct.*field).p50, added)};
  };
  const double connect_ms = median(connect_ms_);
  std::cout << "\n| aim | kx | ssh -R | kx / ssh | met |\n|---|---|---|---|---|\n";
  auto aim = [](const std::string& what, const std::string& k, const std::string& s,
                const std::string& r, bool met) {
    std::cout << "| " << what << " | " << k << " | " << s << " | " << r << " | "
              << (met ? "met" : "not met") << " |\n";
  };
  auto atLeast = [&](const std::string& what, double k, double s, double want, const char* unit) {
    aim(what + text(" ≥ %.2f×", want), text("%.0f %s", k, unit), text("%.0f %s", s, unit),
        ratio(k, s), s > 0 && k / s >= want);
  };
  auto atMost = [&](const std::string& what, std::pair<double, double> ks, double want) {
    aim(what + text(" ≤ %.2f×", want), text("%.0f µs", ks.first), text("%.0f µs", ks.second),
        ratio(ks.first, ks.second), ks.first / ks.second <= want);
  };
  atLeast("bytes per client CPU-second", perCpu(kx), perCpu(ssh), 1.25, "MiB");
  atLeast("throughput visitor → target", rate(kx.up_seconds), rate(ssh.up_seconds), 1.2, "MiB/s");
  atLeast("throughput target → visitor", rate(kx.down_seconds), rate(ssh.down_seconds), 1.2,
          "MiB/s");
  atLeast(text("%d concurrent, requests per second", options_.concurrent),
          kx.concurrent_requests_per_second, ssh.concurrent_requests_per_second, 1.3, "/s");
  atMost(text("%d concurrent, p50 added", options_.concurrent), addedP50(&Path::concurrent), 0.5);
  atMost("new connection per request, p50 added", addedP50(&Path::new_connection), 0.5);
  const std::string busy_visitors = text("%d busy visitors", options_.busy_visitors);
  for (const auto& [what, k, s] : {std::tuple{std::string("idle"), kx.idle, ssh.idle},
                                   std::tuple{busy_visitors, kx.busy, ssh.busy}}) {
    aim("RssAnon " + what + " ≤ ssh's", mib(k.anon_kib), mib(s.anon_kib),
        ratio(k.anon_kib, s.anon_kib), k.anon_kib <= s.anon_kib);
    aim("RSS " + what + " ≤ ssh's + 2 MiB", mib(k.rss_kib), mib(s.rss_kib),
        ratio(k.rss_kib, s.rss_kib), k.rss_kib <= s.rss_kib + 2048);
  }
  aim(text("time to \"Connected:\" ≤ 10 ms (median of %zu)", connect_ms_.size()),
      text("%.1f ms", connect_ms), "-", "-", connect_ms <= 10);
}

int Bench::Run() {
  testing::TempDir dir;
  const fs::path codes = dir.path / "codes";
  const std::string kx_code = newCode(options_, codes);
  const std::string ssh_code = newCode(options_, codes);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int kxd_out = writeOnlyFile(dir.path / "kxd.out");
  const int kx_out = writeOnlyFile(dir.path / "kx.out");
  const int ssh_out = writeOnlyFile(dir.path / "ssh.out");

  Process kxd(testing::Spawn({options_.kxd, "--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0",
                              "--host-key", dir.path / "host_key", "--codes", codes},
                             null_fd, kxd_out, kxd_out));
  const std::string origin = waitForLine(dir.path / "kxd.out", "metadata: ", 1, kxd.pid);
  const std::uint16_t ssh_port = portOf(waitForLine(dir.path / "kxd.out", "ssh: ", 1, kxd.pid));

  // The local target, on a thread of its own as a separate server would be.
  asio::io_context target_io;
  tcp::acceptor acceptor(target_io, {kLoopback, 0});
  asio::co_spawn(target_io, acceptTargets(acceptor), asio::detached);
  std::thread target_thread([&] { target_io.run(); });
  struct StopTarget {
    asio::io_context& io;
    std::thread& thread;
    ~StopTarget() {
      io.stop();
      thread.join();
    }
  } stop_target{target_io, target_thread};
  const std::uint16_t target_port = acceptor.local_endpoint().port();
  const std::string target = "127.0.0.1:" + std::to_string(target_port);

  auto work = asio::make_work_guard(visitors_);
  std::thread visitor_thread([&] { visitors_.run(); });
  struct StopVisitors {
    asio::io_context& io;
    std::thread& thread;
    ~StopVisitors() {
      io.stop();
      thread.join();
    }
  } stop_visitors{visitors_, visitor_thread};

  Process kx(testing::Spawn({options_.kx, "--server", origin, "tcp", target}, null_fd, kx_out,
                            kx_out, {"KX_CODE=" + kx_code}));
  const std::uint16_t kx_port = portOf(waitForLine(dir.path / "kx.out", "Connected: ", 1, kx.pid));

  // ssh pins kxd's host key and gets its code from an askpass helper's environment.
  testing::SshTunnel tunnel{.ssh = options_.ssh,
                            .directory = dir.path,
                            .ssh_port = ssh_port,
                            .host_key = hostKey(portOf(origin)),
                            .target = target,
                            .options = {"-c", options_.cipher}};
  const testing::SshCommand ssh_command = testing::SshRemoteForward(tunnel, ssh_code);
  Process ssh(testing::Spawn(ssh_command.argv, null_fd, ssh_out, ssh_out, ssh_command.env));
  // The second tunnel that attaches is ssh's (kx's attached before it printed its address).
  const std::uint16_t ssh_tunnel_port =
      portOf(waitForLine(dir.path / "kxd.out", "tunnel attached: tcp ", 2, ssh.pid));

  // The floor: socat relaying the same stream between two loopback sockets, unencrypted. It
  // takes a port the system just gave out and closed again, and a 128 KiB buffer (-b; 8 KiB by
  // default) so that it does not pay for small reads.
  std::uint16_t socat_port = 0;
  {
    tcp::acceptor probe(target_io, {kLoopback, 0});
    socat_port = probe.local_endpoint().port();
  }
  Process socat(
      testing::Spawn({options_.socat, "-b", "131072",
                      "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
                      "TCP:" + target},
                     null_fd, null_fd, null_fd));
  waitForListener(socat_port, socat.pid);

  std::vector<Path> paths(4);
  paths[3].name = "socat";
  paths[3].port = socat_port;
  paths[3].pid = socat.pid;
  paths[3].relay_only = true;
  paths[0].name = "direct";
  paths[0].port = target_port;
  paths[1].name = "kx";
  paths[1].port = kx_port;
  paths[1].pid = kx.pid;
  paths[2].name = "ssh -R";
  paths[2].port = ssh_tunnel_port;
  paths[2].pid = ssh.pid;
  std::vector<Path*> clients = {&paths[1], &paths[2]};

  std::this_thread::sleep_for(std::chrono::seconds(1));  // let both settle after the sign-in
  for (auto* client : clients) client->idle = stateOf(client->pid);

  std::cerr << "throughput...\n";
  throughput(paths);
  std::cerr << "latency...\n";
  latency(paths);
  std::cerr << "busy visitors...\n";
  for (auto* client : clients) busy(*client, options_.busy_seconds, client->busy);
  std::cerr << "soak...\n";
  for (auto* client : clients) soak(*client);
  std::cerr << "time to Connected...\n";
  connectTimes(origin, target, null_fd);

  for (auto* client : clients) {
    if (ended(client->pid)) throw std::runtime_error(client->name + " ended during the run");
  }
  report(paths);
  for (int fd : {null_fd, kxd_out, kx_out, ssh_out}) ::close(fd);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// --windows: stalled readers and a long path.

// A TCP proxy that holds every byte for `delay` in each direction: a path with a round trip of
// twice that, on loopback. It reads as fast as the kernel gives, so the path itself never limits
// the rate below what TCP and the tunnel sustain; at most kProxyQueue bytes wait per direction.
class DelayProxy {
 public:
  DelayProxy(tcp::endpoint listen, tcp::endpoint upstream, std::chrono::milliseconds delay)
      : acceptor_(io_, listen), upstream_(upstream), delay_(delay) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayProxy() {
    io_.stop();
    thread_.join();
  }

 private:
  static constexpr std::size_t kProxyQueue = std::size_t{64} << 20;  // bytes per direction

  struct Direction {
    explicit Direction(const asio::any_io_executor& executor) : wake(executor), room(executor) {}
    std::deque<std::pair<Clock::time_point, std::vector<char>>> queue;
    std::size_t queued = 0;
    bool ended = false;
    net::Event wake, room;
  };

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      auto down = std::make_shared<tcp::socket>(std::move(socket));
      auto up = std::make_shared<tcp::socket>(io_);
      auto [connect_ec] = co_await up->async_connect(upstream_, kTuple);
      if (connect_ec) continue;
      for (auto* s : {down.get(), up.get()}) s->set_option(tcp::no_delay(true));
      for (auto [from, to] : {std::pair{down, up}, std::pair{up, down}}) {
        auto direction = std::make_shared<Direction>(io_.get_executor());
        asio::co_spawn(io_, pump(from, direction), asio::detached);
        asio::co_spawn(io_, deliver(to, direction), asio::detached);
      }
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<Direction> d) {
    for (;;) {
      while (d->queued > kProxyQueue) co_await d->room.Wait();
      std::vector<char> buffer(kChunk);
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
      if (n > 0) {
        buffer.resize(n);
        d->queued += n;
        d->queue.emplace_back(Clock::now() + delay_, std::move(buffer));
        d->wake.Notify();
      }
      if (ec) break;
    }
    d->ended = true;
    d->wake.Notify();
  }

  asio::awaitable<void> deliver(std::shared_ptr<tcp::socket> to, std::shared_ptr<Direction> d) {
    asio::steady_timer timer(io_);
    for (;;) {
      if (d->queue.empty()) {
        if (d->ended) break;
        co_await d->wake.Wait();
        continue;
      }
      auto& [due, bytes] = d->queue.front();
      timer.expires_at(due);
      co_await timer.async_wait(kTuple);
      auto [ec, n] = co_await asio::async_write(*to, asio::buffer(bytes), kTuple);
      if (ec) break;
      d->queued -= bytes.size();
      d->queue.pop_front();
      d->room.Notify();
    }
    asio::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint upstream_;
  std::chrono::milliseconds delay_;
  std::thread thread_;
};

// Visitors that send (mode 'S' or 'N') or ask for data ('G') and never read, or that download,
// stop reading, then crawl; they hold their connections until Close().
class StalledVisitors {
 public:
  explicit StalledVisitors(asio::io_context& io) : io_(io) {}

  // `count` visitors from 127.0.1.x (at most 16 per address, below kxd's per-source share).
  void Start(std::uint16_t port, asio::ip::address_v4 host, char mode, int count) {
    asio::co_spawn(io_, start(port, host, mode, count), asio::use_future).get();
  }

  // One visitor that asks the target for 1 TiB, reads `fast` bytes of it as fast as they come,
  // reads nothing for `stall`, then reads kCrawlStep bytes every kCrawlEvery until Close().
  // Returns once it crawls.
  static constexpr std::size_t kCrawlStep = std::size_t{256} << 10;  // bytes
  static constexpr auto kCrawlEvery = std::chrono::milliseconds(250);
  void Crawl(std::uint16_t port, std::size_t fast, Clock::duration stall) {
    asio::co_spawn(io_, startCrawl(port, fast, stall), asio::use_future).get();
  }
  void Close() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (auto& socket : sockets_) {
            asio::error_code ignored;
            socket->close(ignored);
          }
          sockets_.clear();
          co_return;
        },
        asio::use_future)
        .get();
  }

 private:
  asio::awaitable<void> start(std::uint16_t port, asio::ip::address_v4 host, char mode, int count) {
    for (int i = 0; i < count; ++i) {
      const auto from = asio::ip::make_address_v4("127.0.1." + std::to_string(1 + i / 16));
      auto socket = std::make_shared<tcp::socket>(co_await dial(port, mode, host, from));
      sockets_.push_back(socket);
      if (mode == 'G') {
        const std::uint64_t want = std::uint64_t{1} << 40;
        co_await asio::async_write(*socket, asio::buffer(&want, sizeof want), asio::use_awaitable);
      } else {
        asio::co_spawn(io_, push(socket), asio::detached);
      }
    }
  }
  asio::awaitable<void> startCrawl(std::uint16_t port, std::size_t fast, Clock::duration stall) {
    auto socket = std::make_shared<tcp::socket>(co_await dial(port, 'G'));
    sockets_.push_back(socket);
    const std::uint64_t want = std::uint64_t{1} << 40;
    co_await asio::async_write(*socket, asio::buffer(&want, sizeof want), asio::use_awaitable);
    std::vector<char> buffer(kChunk);
    for (std::size_t left = fast; left > 0;) {
      auto [ec, n] = co_await socket->async_read_some(
          asio::buffer(buffer.data(), std::min(left, kChunk)), kTuple);
      left -= n;
      if (ec)
        throw std::runtime_error("a crawling visitor's download ended early: " + ec.message());
    }
    asio::steady_timer timer(io_, stall);
    co_await timer.async_wait(asio::use_awaitable);
    asio::co_spawn(io_, crawl(socket), asio::detached);
  }
  static asio::awaitable<void> crawl(std::shared_ptr<tcp::socket> socket) {
    std::vector<char> buffer(kCrawlStep);
    asio::steady_timer timer(socket->get_executor());
    for (;;) {
      auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(buffer), kTuple);
      if (ec) co_return;
      timer.expires_after(kCrawlEvery);
      co_await timer.async_wait(kTuple);
    }
  }
  static asio::awaitable<void> push(std::shared_ptr<tcp::socket> socket) {
    static const std::vector<char> data(kChunk, 'x');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(data), kTuple);
      if (ec) co_return;
    }
  }

  asio::io_context& io_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

// The largest anonymous RSS of `pid` over `seconds`, in KiB.
long peakAnonKib(pid_t pid, int seconds) {
  long peak = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    peak = std::max(peak, statusKib(pid, "RssAnon"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return peak;
}

int Bench::Windows() {
  testing::TempDir dir;
  const fs::path codes = dir.path / "codes";
  std::vector<std::string> code;
  for (int i = 0; i < 6; ++i) code.push_back(newCode(options_, codes));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> outputs;
  auto output = [&](const std::string& name) {
    outputs.push_back(writeOnlyFile(dir.path / name));
    return outputs.back();
  };
  const auto far_host = asio::ip::make_address_v4("127.0.0.2");

  // kxd as usual, and a second one whose SSH endpoint listens on 127.0.0.2 while its metadata
  // names 127.0.0.1 and the same port: the delay proxy sits there.
  const int kxd_out = output("kxd.out"), far_kxd_out = output("far_kxd.out");
  Process kxd(testing::Spawn({options_.kxd, "--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0",
                              "--host-key", dir.path / "host_key", "--codes", codes},
                             null_fd, kxd_out, kxd_out));
  const std::string origin = waitForLine(dir.path / "kxd.out", "metadata: ", 1, kxd.pid);
  Process far_kxd(testing::Spawn(
      {options_.kxd, "--http", "127.0.0.1:0", "--ssh", "127.0.0.2:0", "--public-host", "127.0.0.1",
       "--host-key", dir.path / "host_key", "--codes", codes},
      null_fd, far_kxd_out, far_kxd_out));
  const std::string far_origin =
      waitForLine(dir.path / "far_kxd.out", "metadata: ", 1, far_kxd.pid);
  const std::uint16_t far_ssh =
      portOf(waitForLine(dir.path / "far_kxd.out", "ssh: ", 1, far_kxd.pid));
  DelayProxy proxy({kLoopback, far_ssh}, {far_host, far_ssh},
                   std::chrono::milliseconds(options_.delay_ms));

  asio::io_context target_io;
  tcp::acceptor acceptor(target_io, {kLoopback, 0});
  asio::co_spawn(target_io, acceptTargets(acceptor), asio::detached);
  std::thread target_thread([&] { target_io.run(); });
  struct StopIo {
    asio::io_context& io;
    std::thread& thread;
    ~StopIo() {
      io.stop();
      thread.join();
    }
  } stop_target{target_io, target_thread};
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto work = asio::make_work_guard(visitors_);
  std::thread visitor_thread([&] { visitors_.run(); });
  StopIo stop_visitors{visitors_, visitor_thread};

  auto startKx = [&](const std::string& from, int index) {
    const std::string name = "kx" + std::to_string(index) + ".out";
    const int out = output(name);
    auto process =
        std::make_unique<Process>(testing::Spawn({options_.kx, "--server", from, "tcp", target},
                                                 null_fd, out, out, {"KX_CODE=" + code[index]}));
    const auto port = portOf(waitForLine(dir.path / name, "Connected: ", 1, process->pid));
    return std::pair{std::move(process), port};
  };
  auto [kx, kx_port] = startKx(origin, 0);
  auto [far_kx, far_port] = startKx(far_origin, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double kMB = 1e6;

  std::cerr << "throughput, loopback and through the delay proxy...\n";
  const std::size_t near_bytes = options_.transfer_mib << 20, far_bytes = options_.far_mib << 20;
  std::vector<double> near_up, near_down;
  for (int round = 0; round < options_.rounds; ++round) {
    near_up.push_back(visit(upload(kx_port, near_bytes)));
    near_down.push_back(visit(download(kx_port, near_bytes)));
  }
  const double far_up = visit(upload(far_port, far_bytes, far_host));
  const double far_down = visit(download(far_port, far_bytes, far_host));

  std::cerr << "visitors that never read...\n";
  StalledVisitors stalled(visitors_);
  constexpr int kKxdVisitors = 16;
  long base = statusKib(kxd.pid, "RssAnon");
  stalled.Start(kx_port, kLoopback, 'G', kKxdVisitors);
  const long kxd_visitors = peakAnonKib(kxd.pid, 5) - base;
  stalled.Close();

  std::cerr << "targets that never read...\n";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  base = statusKib(kx->pid, "RssAnon");
  constexpr int kFewTargets = 32;
  stalled.Start(kx_port, kLoopback, 'N', kFewTargets);
  const long kx_few = peakAnonKib(kx->pid, 5) - base;
  stalled.Start(kx_port, kLoopback, 'N', options_.busy_visitors - kFewTargets);
  const long kx_all = peakAnonKib(kx->pid, 5) - base;
  stalled.Close();

  std::cerr << "signed-in connections that never read...\n";
  constexpr int kSessions = 3, kPerSession = 16;
  std::vector<std::pair<std::unique_ptr<Process>, std::uint16_t>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(startKx(origin, 2 + i));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  base = statusKib(kxd.pid, "RssAnon");
  for (auto& [process, port] : sessions) stalled.Start(port, kLoopback, 'S', kPerSession);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the data flows, windows grow
  for (auto& [process, port] : sessions) ::kill(process->pid, SIGSTOP);
  const long kxd_sessions = peakAnonKib(kxd.pid, 4) - base;

  for (auto& [process, port] : sessions) ::kill(process->pid, SIGCONT);
  stalled.Close();

  // Visitors of one connection, one after another, each staying: kxd's window for each grows
  // while it downloads (on loopback once it has read 16 MiB), fills while it stalls, and halves
  // while it crawls (a half window then takes well over 1 s), so that what one gives back of the
  // connection's budget the next can take. A kx of its own: the first one still holds the
  // visitors whose target never reads, 128, as many as it relays at once.
  std::cerr << "visitors that download fast, stall, then crawl...\n";
  constexpr int kCrawlers = 4;
  constexpr std::size_t kFastBytes = std::size_t{40} << 20;
  constexpr auto kStall = std::chrono::seconds(2);
  constexpr int kCrawlSeconds = 12;  // before the next visitor starts
  auto [crawl_kx, crawl_port] = startKx(origin, 5);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long kxd_crawl_base = statusKib(kxd.pid, "RssAnon");
  const long kx_crawl_base = statusKib(crawl_kx->pid, "RssAnon");
  std::vector<long> kxd_crawl;  // kxd's growth once each visitor has crawled for kCrawlSeconds
  long kxd_crawl_peak = 0;
  for (int i = 0; i < kCrawlers; ++i) {
    stalled.Crawl(crawl_port, kFastBytes, kStall);
    kxd_crawl_peak = std::max(kxd_crawl_peak, peakAnonKib(kxd.pid, kCrawlSeconds) - kxd_crawl_base);
    kxd_crawl.push_back(statusKib(kxd.pid, "RssAnon") - kxd_crawl_base);
  }
  const long kx_crawl = statusKib(crawl_kx->pid, "RssAnon") - kx_crawl_base;
  stalled.Close();

  auto perOne = [](long kib, int count) {
    return text("%.0f KiB", static_cast<double>(kib) / count);
  };
  std::cout << "\n| figure | measured |\n|---|---|\n";
  std::cout << text("| loopback, visitor → target (median of %d) | %.0f MB/s |\n", options_.rounds,
                    near_bytes / median(near_up) / kMB);
  std::cout << text("| loopback, target → visitor (median of %d) | %.0f MB/s |\n", options_.rounds,
                    near_bytes / median(near_down) / kMB);
  std::cout << text("| %d ms round trip, visitor → target | %.1f MB/s |\n", 2 * options_.delay_ms,
                    far_bytes / far_up / kMB);
  std::cout << text("| %d ms round trip, target → visitor | %.1f MB/s |\n", 2 * options_.delay_ms,
                    far_bytes / far_down / kMB);
  std::cout << "| kxd RSS per stalled signed-in connection (" << kSessions << " × " << kPerSession
            << " uploading visitors) | " << perOne(kxd_sessions, kSessions) << " |\n";
  std::cout << "| kxd RSS per visitor that never reads (" << kKxdVisitors << ") | "
            << perOne(kxd_visitors, kKxdVisitors) << " |\n";
  std::cout << "| kx RSS per visitor whose target never reads (" << kFewTargets << "; the "
            << options_.busy_visitors - kFewTargets << " after them) | "
            << perOne(kx_few, kFewTargets) << " ("
            << perOne(kx_all - kx_few, options_.busy_visitors - kFewTargets) << ") |\n";
  std::cout << "| kx RSS, " << options_.busy_visitors << " visitors whose target never reads | "
            << mib(kx_all) << " |\n";
  std::string each;
  for (std::size_t i = 0; i + 1 < kxd_crawl.size(); ++i) {
    each += text("%.2f, ", static_cast<double>(kxd_crawl[i]) / 1024.0);
  }
  if (!each.empty()) each.replace(each.size() - 2, 2, " MiB");
  std::cout
      << "| kxd RSS after " << kCrawlers
      << " visitors on one connection that each download fast, stall, then crawl (after 1, 2, "
         "3 of them; the peak) | "
      << mib(kxd_crawl.back()) << " (" << each << "; peak " << mib(kxd_crawl_peak) << ") |\n";
  std::cout << "| kx RSS, the same " << kCrawlers << " visitors | " << mib(kx_crawl) << " |\n";
  std::cout << text(
      "\nRun: %zu MiB each way on loopback, %zu MiB each way through a proxy "
      "delaying %d ms each way; RSS is the growth of RssAnon (its peak over 4-5 s). Crawling "
      "visitors read %zu MiB, nothing for %lld s, then %zu KiB every %lld ms; the next starts "
      "%d s into the crawl, and RSS is read then.\n",
      options_.transfer_mib, options_.far_mib, options_.delay_ms, kFastBytes >> 20,
      static_cast<long long>(kStall.count()), StalledVisitors::kCrawlStep >> 10,
      static_cast<long long>(StalledVisitors::kCrawlEvery.count()), kCrawlSeconds);
  for (int fd : outputs) ::close(fd);
  ::close(null_fd);
  return 0;
}

void usage() {
  std::cerr << "usage: tunnel_bench [--transfer-mib=N] [--rounds=N] [--requests=N] "
               "[--concurrent=N] [--new-connections=N] [--busy-visitors=N] [--busy-seconds=N] "
               "[--soak-visitors=N] [--soak-seconds=N] [--cipher=NAME] [--kx=PATH] [--kxd=PATH] "
               "[--ssh=PATH] [--socat=PATH] [--connect-runs=N]\n"
               "       tunnel_bench --windows [--transfer-mib=N] [--rounds=N] [--far-mib=N] "
               "[--delay-ms=N] [--busy-visitors=N] [--kx=PATH] [--kxd=PATH]\n";
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--windows") {
      options.windows = true;
      continue;
    }
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    auto number = [&](auto& field) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), field);
      return ec == std::errc() && end == value.data() + value.size() && field > 0;
    };
    bool ok = true;
    if (name == "transfer-mib")
      ok = number(options.transfer_mib);
    else if (name == "rounds")
      ok = number(options.rounds);
    else if (name == "requests")
      ok = number(options.requests);
    else if (name == "concurrent")
      ok = number(options.concurrent);
    else if (name == "new-connections")
      ok = number(options.new_connections);
    else if (name == "busy-visitors")
      ok = number(options.busy_visitors);
    else if (name == "busy-seconds")
      ok = number(options.busy_seconds);
    else if (name == "soak-visitors")
      ok = number(options.soak_visitors);
    else if (name == "soak-seconds")
      ok = number(options.soak_seconds);
    else if (name == "connect-runs")
      ok = number(options.connect_runs);
    else if (name == "far-mib")
      ok = number(options.far_mib);
    else if (name == "delay-ms")
      ok = number(options.delay_ms);
    else if (name == "cipher")
      options.cipher = value;
    else if (name == "kx")
      options.kx = value;
    else if (name == "kxd")
      options.kxd = value;
    else if (name == "ssh")
      options.ssh = value;
    else if (name == "socat")
      options.socat = value;
    else
      ok = false;
    if (!ok) return std::nullopt;
  }
  return options;
}

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
  auto options = kx::bench::parse(argc, argv);
  if (!options) {
    kx::bench::usage();
    return 2;
  }
  try {
    kx::bench::Bench bench(*options);
    return options->windows ? bench.Windows() : bench.Run();
  } catch (const std::exception& e) {
    std::cerr << "tunnel_bench: " << e.what() << "\n";
    return 1;
  }
}
