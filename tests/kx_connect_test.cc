// kx and kxd as programs, used as a new user would: kx connects and prints "Connected:", an
// interrupt ends it with status 0, a stopped kxd makes it retry and connect again once kxd is
// back, a wrong code ends it with the code message and status 1, and an interrupt during a
// metadata lookup that hangs ends it at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "tests/kxd_test_support.h"
#include "tunnel/code.h"

extern char** environ;

namespace kx {
namespace {

using namespace std::chrono_literals;

// A child process with its standard output (and optionally error) on pipes.
class Program {
 public:
  Program(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("KX_CODE=")) env_text.emplace_back(*e);
    }
    for (auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> env, argv;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  /// The next line of standard output (without its line feed), or "" after `limit`.
  std::string Line(std::chrono::milliseconds limit = 30s) {
    return readLine(out_, out_rest_, limit);
  }
  /// All of standard error up to the end of the process.
  std::string Errors() {
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = ::read(err_, buffer, sizeof(buffer))) > 0;) all.append(buffer, n);
    return all;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  /// Waits for the end and returns the exit status (128 + signal when a signal ended it).
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::string readLine(int fd, std::string& rest, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = rest.find('\n'); end != std::string::npos) {
        std::string line = rest.substr(0, end);
        rest.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[512];
      ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return "";
      rest.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_rest_;
};

struct Kxd {
  Kxd(const service::test::TempDir& dir, std::string http = "127.0.0.1:0",
      std::string ssh = "127.0.0.1:0")
      : program({KXD_BINARY, "--http", http, "--ssh", ssh, "--host-key", dir.File("key"), "--codes",
                 dir.File("codes")}) {
    std::string line = program.Line();
    EXPECT_TRUE(line.starts_with("metadata: ")) << line;
    origin = line.substr(line.find(' ') + 1);
    line = program.Line();
    EXPECT_TRUE(line.starts_with("ssh: ")) << line;
    ssh_address = line.substr(line.find(' ') + 1);
  }
  Program program;
  std::string origin, ssh_address;
};

std::string newCode() {
  std::array<std::uint8_t, tunnel::kCodeSecretBytes> secret;
  crypto::Random(secret);
  return tunnel::CodeFromSecret(secret);
}

TEST(KxConnect, ConnectsRetriesAfterALossAndEndsCleanlyOnAnInterrupt) {
  service::test::TempDir dir;
  auto kxd = std::make_unique<Kxd>(dir);
  const std::string origin = kxd->origin, ssh = kxd->ssh_address;
  // The local target is kxd's metadata port: checked only at the start, it may go with kxd.
  Program kx({KX_BINARY, "--server", origin, "tcp", origin.substr(7)});
  EXPECT_TRUE(kx.Line().starts_with("Connected: 127.0.0.1:"));

  kxd->program.Signal(SIGTERM);
  EXPECT_EQ(kxd->program.Wait(), 0);
  EXPECT_EQ(kx.Line(), "Connection lost; retrying in 1s.");
  kxd = std::make_unique<Kxd>(dir, origin.substr(7), ssh);
  // Attempts during the outage fail at once and are retried after 2 s, 4 s, ...
  std::string line;
  while ((line = kx.Line()).starts_with("Connection lost; retrying in ")) {
  }
  EXPECT_TRUE(line.starts_with("Connected: 127.0.0.1:")) << line;

  kx.Signal(SIGINT);
  EXPECT_EQ(kx.Wait(), 0);
  EXPECT_EQ(kx.Errors(), "");
}

TEST(KxConnect, AWrongCodeEndsTheRunWithTheCodeMessage) {
  service::test::TempDir dir;
  Kxd kxd(dir);
  Program kx({KX_BINARY, "--server", kxd.origin, "tcp", kxd.origin.substr(7)},
             {"KX_CODE=" + newCode()});
  EXPECT_EQ(kx.Wait(), 1);
  EXPECT_EQ(kx.Errors(), "tunnel code is incorrect, paused, or belongs to a different protocol\n");
}

TEST(KxConnect, AnInterruptDuringAHangingLookupEndsTheRunAtOnce) {
  // A metadata endpoint that accepts and never answers.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string origin = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The listener doubles as the local target: the preflight's connection comes first, the
  // lookup's second.
  Program kx({KX_BINARY, "--server", "http://" + origin, "tcp", origin});
  int preflight = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  int lookup = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(lookup, 0);
  // The lookup's request arrives; no answer ever will.
  char byte;
  ASSERT_EQ(::read(lookup, &byte, 1), 1);
  kx.Signal(SIGINT);
  // The lookup's own limit is 10 s; the run must end well before it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kx.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(kx.Errors(), "");
  ::close(lookup);
  ::close(preflight);
  ::close(listener);
}

}  // namespace
}  // namespace kx
