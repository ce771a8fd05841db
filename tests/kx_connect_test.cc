// kx and kxd as programs, used as a new user would: kx connects and prints "Connected:", an
// interrupt ends it with status 0, a stopped kxd makes it retry and connect again once kxd is
// back, a wrong code ends it with the code message and status 1, and an interrupt during a
// metadata lookup that hangs ends it at once. The same tests run against kx.exe under Wine.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/programs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testing::Kxd;
using testing::Program;

TEST(KxConnect, ConnectsRetriesAfterALossAndEndsCleanlyOnAnInterrupt) {
  testing::TempDir dir;
  // kxd comes back on the same ports, so they are reserved: a port of the kernel's ephemeral
  // range could be taken while kxd is down, even as the source port of kx's own retries.
  const std::optional<testing::ReservedPorts> ports = testing::ReservePorts(2);
  ASSERT_TRUE(ports);
  const std::string http = "127.0.0.1:" + std::to_string(ports->first);
  const std::string ssh = "127.0.0.1:" + std::to_string(ports->last);
  auto kxd = std::make_unique<Kxd>(dir.path, http, ssh);
  ASSERT_TRUE(kxd->ready());
  const std::string origin = kxd->origin;
  // The local target is kxd's metadata port: checked only at the start, it may go with kxd.
  Program kx(Program::KxCommand({"--server", origin, "tcp", origin.substr(7)}));
  EXPECT_TRUE(kx.Line().value_or("").starts_with("Connected: 127.0.0.1:"));

  kxd->program.Signal(SIGTERM);
  EXPECT_EQ(kxd->program.Wait(), 0);
  EXPECT_EQ(kx.Line(), "Connection lost; retrying in 1s.");
  kxd = std::make_unique<Kxd>(dir.path, http, ssh);
  ASSERT_TRUE(kxd->ready());
  // Attempts during the outage fail at once and are retried after 2 s, 4 s, ...
  std::optional<std::string> line;
  while ((line = kx.Line()) && line->starts_with("Connection lost; retrying in ")) {
  }
  EXPECT_TRUE(line.value_or("").starts_with("Connected: 127.0.0.1:")) << line.value_or("");

  kx.Signal(SIGINT);
  const Program::Finished finished = kx.Finish();
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, "");
}

TEST(KxConnect, AWrongCodeEndsTheRunWithTheCodeMessage) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  Program kx(Program::KxCommand({"--server", kxd.origin, "tcp", kxd.origin.substr(7)}),
             {.extra_env = {"KX_CODE=" + testing::UnissuedCode()}});
  const Program::Finished finished = kx.Finish();
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, "tunnel code is incorrect, paused, or belongs to a different protocol\n");
}

TEST(KxConnect, AnInterruptDuringAHangingLookupEndsTheRunAtOnce) {
  // A metadata endpoint that accepts and never answers; it doubles as the local target, whose
  // check connects and closes without a word.
  testing::LoopbackServer silent(testing::SilentHandler());
  Program kx(
      Program::KxCommand({"--server", "http://" + silent.address(), "tcp", silent.address()}));
  // The check's connection comes first, the lookup's second.
  ASSERT_TRUE(silent.WaitForAccepted(2));
  ASSERT_TRUE(silent.WaitForFinished(1));
  ASSERT_TRUE(kx.Signal(SIGINT));
  // The lookup's own limit is 10 s; the run must end well before it.
  const auto start = std::chrono::steady_clock::now();
  const Program::Finished finished = kx.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, "");
}

// Every local user can read /proc/PID/cmdline, and a privileged one /proc/PID/environ: once kx
// has taken the code in, neither shows it, whether it came with --code or in KX_CODE (whose
// bytes stay in the initial environment block unless overwritten).
TEST(KxConnect, TheCodeLeavesTheCommandLineAndTheInitialEnvironment) {
  if (testing::KxIsWindowsProgram()) GTEST_SKIP() << "Wine's /proc shows the loader's memory";
  const std::string code = testing::UnissuedCode();
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"--code=", {"--code=" + code}, {}},
      {"--code and its value", {"--code", code}, {}},
      {"KX_CODE", {}, {"KX_CODE=" + code}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A metadata endpoint that never answers holds kx in its first attempt, past the point where
    // it has taken the code in.
    testing::LoopbackServer silent(testing::SilentHandler());
    Program kx(Program::KxCommand(testing::KxArgsAgainst(silent, c.flags)), {.extra_env = c.env});
    ASSERT_TRUE(silent.WaitForAccepted(2));
    const std::string proc = "/proc/" + std::to_string(kx.pid());
    const std::string cmdline = testing::ReadFile(proc + "/cmdline");
    const std::string environ = testing::ReadFile(proc + "/environ");
    EXPECT_NE(cmdline.find("tcp"), std::string::npos);  // the file was read
    EXPECT_EQ(cmdline.find(code), std::string::npos);
    EXPECT_EQ(cmdline.find(code.substr(4)), std::string::npos);
    if (::geteuid() == 0) {
      EXPECT_NE(environ.find("PATH="), std::string::npos);  // the file was read
      EXPECT_EQ(environ.find(code), std::string::npos);
      EXPECT_EQ(environ.find(code.substr(4)), std::string::npos);
    } else {
      // A kx that holds a code is closed to the user's other processes (KxSecrets): only a
      // privileged reader opens its environment at all.
      EXPECT_EQ(environ, "");
    }
    ASSERT_TRUE(kx.Signal(SIGINT));
    EXPECT_EQ(kx.Finish().status, 0);
  }
}

// A proxy that asks for credentials (407 with a Basic challenge) until a CONNECT carries them,
// then records that request and refuses it; it reads at most a few KiB per request head.
class AuthenticatingProxy {
 public:
  AuthenticatingProxy() : server_([this](int connection, int stop) { serve(connection, stop); }) {}

  std::string url(const std::string& credentials) const {
    return "http://" + credentials + "@" + server_.address();
  }
  /// Waits for the first request head, or for one that carries credentials; nullopt when none
  /// came within `limit`.
  std::optional<std::string> WaitForFirst(std::chrono::milliseconds limit = 60s) {
    return waitFor(first_, limit);
  }
  std::optional<std::string> WaitForAuthorized(std::chrono::milliseconds limit = 60s) {
    return waitFor(authorized_, limit);
  }

 private:
  std::optional<std::string> waitFor(const std::string& head, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&head] { return !head.empty(); })) return std::nullopt;
    return head;
  }

  void serve(int connection, int stop) {
    std::string pending;
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0 || pending.size() > 16384) return;
        char buffer[4096];
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(count));
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      {
        std::lock_guard lock(mutex_);
        if (first_.empty()) first_ = head;
      }
      changed_.notify_all();
      if (lower.find("\r\nproxy-authorization:") == std::string::npos) {
        testing::SendAll(
            connection,
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"kx test\"\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        authorized_ = head;
      }
      changed_.notify_all();
      testing::SendAll(
          connection, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string first_;
  std::string authorized_;
  testing::LoopbackServer server_;  // last: its threads stop before the members they use go
};

// Credentials in HTTPS_PROXY ("user:password@") reach a proxy that asks for them, on Linux
// (libcurl) and on Windows (WinHTTP, whose proxy string takes none), and never reach the output.
TEST(KxConnect, ProxyCredentialsReachTheProxyAndNotTheOutput) {
  AuthenticatingProxy proxy;
  testing::LoopbackServer target(testing::SilentHandler());
  // A name no resolver knows: only the proxy is asked for it, so the lookup must go through it.
  Program kx(
      Program::KxCommand({"--server", "https://kx-proxied.invalid", "tcp", target.address()}),
      {.extra_env = {"HTTPS_PROXY=" + proxy.url("al%40ice:s3cr%3At"), "NO_PROXY="}});
  const std::optional<std::string> first = proxy.WaitForFirst();
  ASSERT_TRUE(first) << "the lookup did not go through the proxy";
  EXPECT_TRUE(first->starts_with("CONNECT kx-proxied.invalid:443 ")) << *first;
  // Wine's WinHTTP neither reports a CONNECT's 407 nor answers it, so there the credentials
  // cannot be shown to arrive; what is printed is still checked.
  if (!testing::KxIsWindowsProgram()) {
    const std::optional<std::string> head = proxy.WaitForAuthorized();
    ASSERT_TRUE(head) << "no CONNECT with credentials";
    EXPECT_TRUE(head->starts_with("CONNECT kx-proxied.invalid:443 ")) << *head;
    // Basic credentials of "al@ice:s3cr:t": the percent-escapes of the setting are decoded.
    EXPECT_NE(head->find("Basic YWxAaWNlOnMzY3I6dA=="), std::string::npos) << *head;
  }
  // The refused tunnel makes the first lookup fail, which ends the run.
  const Program::Finished finished = kx.Finish();
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.err, "connection metadata unavailable\n");
  for (const char* secret : {"s3cr", "YWxAaWNlOnMzY3I6dA"}) {
    EXPECT_EQ(finished.out.find(secret), std::string::npos) << finished.out;
    EXPECT_EQ(finished.err.find(secret), std::string::npos) << finished.err;
  }
}

}  // namespace
}  // namespace kx
