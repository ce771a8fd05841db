// The far-path benchmark's driver: kx and OpenSSH's `ssh -R` through one kxd, with the clients
// and their target in one network namespace and kxd and the visitors in another, the two
// joined by whatever link bench/far_path.sh built between them (a delay, a loss rate); one
// plain TCP connection from the visitors' side to the target over the same link is the
// reference, and one plain TCP connection kept open across rounds (as the clients' SSH
// connections are) a second one. Per round, alternating kx, ssh -R and plain TCP: throughput
// visitor → target and target → visitor, then the time of a request and its response on a new
// visitor connection. Prints one line per figure (for the script to gather) and, with
// KX_WINDOW_TRACE set in kx and kxd (window traces in --dir), the start and end of each transfer on
// the same clock.
//
// Run it through bench/far_path.sh, which builds the namespaces; it needs root (setns).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/openssh.h"
#include "tests/support/system.h"

namespace kx::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = std::size_t{256} << 10;
constexpr std::size_t kRequest = 64;

struct Options {
  std::string kx = KX_BENCH_KX, kxd = KX_BENCH_KXD, ssh = "/usr/bin/ssh";
  std::string client_ns, server_ns, client_addr, server_addr, cipher = "aes128-gcm@openssh.com";
  fs::path dir;
  std::size_t mib = 64;
  int rounds = 3, requests = 5;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Moves the calling thread into the network namespace `name` (made by `ip netns add`).
void enterNamespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) fail("setns " + path);
  ::close(fd);
}

sockaddr_in addressOf(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error(host);
  return a;
}

// A socket with 60 s bounds on every read and write: a stalled path ends the run, not hangs it.
int boundedSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const void* data, std::size_t n) {
  for (auto* p = static_cast<const char*>(data); n > 0;) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) fail("send");
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
}

void readAll(int fd, void* data, std::size_t n) {
  for (auto* p = static_cast<char*>(data); n > 0;) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) fail(got == 0 ? "early end of stream" : "recv");
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// The target, one thread per connection; the first byte picks what it does: 'S' reads to the
// end and answers with the count (8 bytes), 'G' reads a count and sends that many bytes, 'E'
// echoes.
void serveTarget(int fd) {
  std::vector<char> buffer(kChunk);
  char mode = 0;
  try {
    readAll(fd, &mode, 1);
    if (mode == 'S') {
      std::uint64_t total = 0;
      for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += got;
      writeAll(fd, &total, sizeof total);
    } else if (mode == 'G') {
      std::uint64_t left = 0;
      readAll(fd, &left, sizeof left);
      for (; left > 0; left -= std::min<std::uint64_t>(left, kChunk)) {
        writeAll(fd, buffer.data(), std::min<std::uint64_t>(left, kChunk));
      }
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
    } else if (mode == 'K') {
      // Kept alive: 'U' and a count: reads that many and answers 8 bytes; 'D' and a count:
      // sends that many. Until the visitor closes.
      for (char op; ::recv(fd, &op, 1, 0) == 1;) {
        std::uint64_t count = 0;
        readAll(fd, &count, sizeof count);
        for (std::uint64_t left = count; left > 0;) {
          const std::size_t n = std::min<std::uint64_t>(left, kChunk);
          if (op == 'U') {
            readAll(fd, buffer.data(), n);
          } else {
            writeAll(fd, buffer.data(), n);
          }
          left -= n;
        }
        if (op == 'U') writeAll(fd, &count, sizeof count);
      }
    } else if (mode == 'E') {
      for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        writeAll(fd, buffer.data(), static_cast<std::size_t>(got));
      }
    }
  } catch (const std::exception&) {
  }
  ::close(fd);
}

// Listens on every address of the client namespace; returns the port.
std::uint16_t startTarget(const Options& options) {
  std::uint16_t port = 0;
  std::thread([&] {
    enterNamespace(options.client_ns);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = addressOf("0.0.0.0", 0);
    socklen_t size = sizeof any;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &size) != 0) {
      fail("target listener");
    }
    port = ntohs(any.sin_port);
    // The listener is in the client namespace for good; its thread may serve from anywhere.
    std::thread([listener] {
      for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::thread(serveTarget, fd).detach();
      }
    }).detach();
  }).join();
  return port;
}

int dial(const std::string& host, std::uint16_t port, char mode) {
  const int fd = boundedSocket();
  const sockaddr_in to = addressOf(host, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
  if (mode != 0) writeAll(fd, &mode, 1);
  return fd;
}

double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One transfer of `bytes` each way as the visitor sees it; MB/s (10^6 bytes per second).
double upload(const std::string& host, std::uint16_t port, std::uint64_t bytes) {
  std::vector<char> buffer(kChunk, 'u');
  const auto start = Clock::now();
  const int fd = dial(host, port, 'S');
  for (std::uint64_t left = bytes; left > 0; left -= std::min<std::uint64_t>(left, kChunk)) {
    writeAll(fd, buffer.data(), std::min<std::uint64_t>(left, kChunk));
  }
  ::shutdown(fd, SHUT_WR);
  std::uint64_t total = 0;
  readAll(fd, &total, sizeof total);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (total != bytes) throw std::runtime_error("the target got a different count");
  return static_cast<double>(bytes) / seconds / 1e6;
}

double download(const std::string& host, std::uint16_t port, std::uint64_t bytes) {
  std::vector<char> buffer(kChunk);
  const auto start = Clock::now();
  const int fd = dial(host, port, 'G');
  writeAll(fd, &bytes, sizeof bytes);
  for (std::uint64_t left = bytes; left > 0;) {
    const ssize_t got = ::recv(fd, buffer.data(), std::min<std::uint64_t>(left, kChunk), 0);
    if (got <= 0) fail("download");
    left -= static_cast<std::uint64_t>(got);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(bytes) / seconds / 1e6;
}

// The same over one connection kept open across rounds (`fd`, opened with mode 'K'), as the
// clients' SSH connections are: what one long-lived TCP connection gets after its own history
// of losses and idle time.
double keptUpload(int fd, std::uint64_t bytes) {
  std::vector<char> buffer(kChunk, 'u');
  const auto start = Clock::now();
  const char op = 'U';
  writeAll(fd, &op, 1);
  writeAll(fd, &bytes, sizeof bytes);
  for (std::uint64_t left = bytes; left > 0; left -= std::min<std::uint64_t>(left, kChunk)) {
    writeAll(fd, buffer.data(), std::min<std::uint64_t>(left, kChunk));
  }
  std::uint64_t total = 0;
  readAll(fd, &total, sizeof total);
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count() /
         1e6;
}

double keptDownload(int fd, std::uint64_t bytes) {
  std::vector<char> buffer(kChunk);
  const auto start = Clock::now();
  const char op = 'D';
  writeAll(fd, &op, 1);
  writeAll(fd, &bytes, sizeof bytes);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, kChunk);
    readAll(fd, buffer.data(), n);
    left -= n;
  }
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count() /
         1e6;
}

// A request and its response on a new connection, from connect() to the last byte; ms.
double request(const std::string& host, std::uint16_t port) {
  char message[kRequest] = {};
  const auto start = Clock::now();
  const int fd = dial(host, port, 'E');
  writeAll(fd, message, sizeof message);
  readAll(fd, message, sizeof message);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return ms;
}

// The rest of the first line of `file` that starts with `prefix`, once there (30 s at most).
std::string waitForLine(const fs::path& file, const std::string& prefix, int nth = 1) {
  for (int i = 0; i < 1500; ++i) {
    std::istringstream in(testing::ReadFile(file));
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix) && ++seen == nth) return line.substr(prefix.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no \"" + prefix + "\" in " + file.string() + ":\n" +
                           testing::ReadFile(file));
}

// Waits until something accepts on 127.0.0.1:`port` in namespace `ns` (10 s at most).
void waitForListener(const std::string& ns, std::uint16_t port) {
  bool up = false;
  std::thread([&] {
    enterNamespace(ns);
    for (int i = 0; i < 500 && !up; ++i) {
      const int fd = boundedSocket();
      const sockaddr_in to = addressOf("127.0.0.1", port);
      up = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
      ::close(fd);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).join();
  if (!up) throw std::runtime_error("the metadata relay did not start");
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

std::string newCode(const Options& options) {
  auto result = testing::RunCommand(
      {options.kxd, "code", "new", "tcp", "--codes", (options.dir / "codes").string()});
  if (!result.ok()) throw std::runtime_error("kxd code new failed");  // its output is the code
  while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back())))
    result.output.pop_back();
  return result.output;
}

std::string hostKey(const Options& options, std::uint16_t http_port) {
  const int fd = dial(options.server_addr, http_port, 0);
  const std::string request =
      "GET /api/connection HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  writeAll(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  ::close(fd);
  const std::string field = "\"host_key\":\"";
  const auto start = reply.find(field);
  if (start == std::string::npos) throw std::runtime_error("no host key in kxd's metadata");
  const auto end = reply.find('"', start + field.size());
  return reply.substr(start + field.size(), end - start - field.size());
}

// The processes started, for the signal handler: an interrupted run ends them too.
volatile pid_t g_started[8];
volatile std::sig_atomic_t g_count = 0;

extern "C" void endStarted(int) {
  for (int i = 0; i < g_count; ++i) ::kill(g_started[i], SIGTERM);
  ::_exit(130);
}

struct Process {
  pid_t pid;
  explicit Process(pid_t started) : pid(started) {
    if (pid <= 0) throw std::runtime_error("a process did not start");
    if (g_count < 8) {
      g_started[g_count] = pid;
      g_count = g_count + 1;
    }
  }
  ~Process() { testing::Stop(pid); }
};

int Run(const Options& options) {
  std::signal(SIGINT, endStarted);
  std::signal(SIGTERM, endStarted);
  const std::uint16_t target_port = startTarget(options);
  enterNamespace(options.server_ns);  // kxd and the visitors, from here on
  const std::string kx_code = newCode(options), ssh_code = newCode(options);
  const auto out = [&](const char* name) {
    return ::open((options.dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  };
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int kxd_out = out("kxd.out"), kx_out = out("kx.out"), ssh_out = out("ssh.out");
  const std::string listen = options.server_addr + ":0";
  Process kxd(testing::Spawn(
      {options.kxd, "--http", listen, "--ssh", listen, "--public-host", options.server_addr,
       "--host-key", (options.dir / "host_key").string(), "--codes",
       (options.dir / "codes").string()},
      null_fd, kxd_out, kxd_out, {"KX_WINDOW_TRACE=" + (options.dir / "kxd.trace").string()}));
  const std::string origin = waitForLine(options.dir / "kxd.out", "metadata: ");
  const std::uint16_t ssh_port = portOf(waitForLine(options.dir / "kxd.out", "ssh: "));
  const std::string target = "127.0.0.1:" + std::to_string(target_port);
  const std::vector<std::string> in_client = {"/usr/bin/nsenter",
                                              "--net=/run/netns/" + options.client_ns, "--"};

  // kx takes plain HTTP only from loopback: a relay on the client's loopback carries its
  // metadata lookup over the link to kxd (the same port number, free in the client's namespace).
  const std::uint16_t http_port = portOf(origin);
  std::vector<std::string> socat_argv = in_client;
  socat_argv.insert(socat_argv.end(),
                    {"/usr/bin/socat",
                     "TCP-LISTEN:" + std::to_string(http_port) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:" + options.server_addr + ":" + std::to_string(http_port)});
  Process socat(testing::Spawn(socat_argv, null_fd, null_fd, null_fd));
  waitForListener(options.client_ns, http_port);
  std::vector<std::string> kx_argv = in_client;
  kx_argv.insert(kx_argv.end(), {options.kx, "--server",
                                 "http://127.0.0.1:" + std::to_string(http_port), "tcp", target});
  Process kx(testing::Spawn(
      kx_argv, null_fd, kx_out, kx_out,
      {"KX_CODE=" + kx_code, "KX_WINDOW_TRACE=" + (options.dir / "kx.trace").string()}));
  const std::uint16_t kx_port = portOf(waitForLine(options.dir / "kx.out", "Connected: "));

  testing::SshTunnel tunnel{.ssh = options.ssh,
                            .directory = options.dir,
                            .ssh_port = ssh_port,
                            .host_key = hostKey(options, portOf(origin)),
                            .target = target,
                            .host = options.server_addr,
                            .options = {"-c", options.cipher}};
  testing::SshCommand ssh_command = testing::SshRemoteForward(tunnel, ssh_code);
  ssh_command.argv.insert(ssh_command.argv.begin(), in_client.begin(), in_client.end());
  Process ssh(testing::Spawn(ssh_command.argv, null_fd, ssh_out, ssh_out, ssh_command.env));
  const std::uint16_t ssh_tunnel_port =
      portOf(waitForLine(options.dir / "kxd.out", "tunnel attached: tcp ", 2));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  struct Way {
    const char* name;
    std::string host;
    std::uint16_t port;
  };
  const Way ways[] = {{"kx", options.server_addr, kx_port},
                      {"ssh", options.server_addr, ssh_tunnel_port},
                      {"tcp", options.client_addr, target_port},
                      {"tcp-kept", options.client_addr, target_port}};
  const int kept = dial(options.client_addr, target_port, 'K');
  const std::uint64_t bytes = std::uint64_t{options.mib} << 20;
  for (int round = 1; round <= options.rounds; ++round) {
    for (const Way& way : ways) {
      const bool is_kept = std::string_view(way.name) == "tcp-kept";
      const double t0 = wallClock();
      const double up = is_kept ? keptUpload(kept, bytes) : upload(way.host, way.port, bytes);
      const double t1 = wallClock();
      const double down = is_kept ? keptDownload(kept, bytes) : download(way.host, way.port, bytes);
      const double t2 = wallClock();
      std::vector<double> ms;
      for (int i = 0; i < options.requests; ++i) ms.push_back(request(way.host, way.port));
      std::sort(ms.begin(), ms.end());
      std::printf(
          "round %d %s up %.2f down %.2f request_ms %.1f up_at %.3f-%.3f down_at %.3f-%.3f\n",
          round, way.name, up, down, ms[ms.size() / 2], t0, t1, t1, t2);
      std::fflush(stdout);
    }
  }
  for (int fd : {kept, null_fd, kxd_out, kx_out, ssh_out}) ::close(fd);
  return 0;
}

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
  kx::bench::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq),
                      value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--client-ns")
      options.client_ns = value;
    else if (name == "--server-ns")
      options.server_ns = value;
    else if (name == "--client-addr")
      options.client_addr = value;
    else if (name == "--server-addr")
      options.server_addr = value;
    else if (name == "--dir")
      options.dir = value;
    else if (name == "--mib")
      options.mib = std::stoul(value);
    else if (name == "--rounds")
      options.rounds = std::stoi(value);
    else if (name == "--requests")
      options.requests = std::stoi(value);
    else if (name == "--cipher")
      options.cipher = value;
    else if (name == "--kx")
      options.kx = value;
    else if (name == "--kxd")
      options.kxd = value;
    else {
      std::cerr << "usage: far_path --client-ns=NS --server-ns=NS --client-addr=A --server-addr=A "
                   "--dir=DIR [--mib=64] [--rounds=3] [--requests=5] [--cipher=NAME] [--kx=PATH] "
                   "[--kxd=PATH]  (run through bench/far_path.sh)\n";
      return 2;
    }
  }
  try {
    return kx::bench::Run(options);
  } catch (const std::exception& e) {
    std::cerr << "far_path: " << e.what() << "\n";
    return 1;
  }
}
