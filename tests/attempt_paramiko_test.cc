// kx's attempt against an SSH server that is not our own: a tunnel service's SSH side written
// with paramiko (attempt_paramiko_peer.py), which records every byte of the requests the client
// sends, so that the wire is not checked only against our own SSH code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "client/attempt.h"
#include "crypto/random.h"
#include "net/event.h"
#include "ssh/wire.h"
#include "tests/support/async.h"
#include "tests/support/scripted_http.h"
#include "tests/support/system.h"
#include "tunnel/code.h"
#include "tunnel/connection_info.h"
#include "tunnel/names.h"

extern char** environ;

namespace kx::client {
namespace {

using namespace std::chrono_literals;

// The hex form of a global request message (RFC 4254 §4): byte 80, the name, want reply, data.
std::string requestHex(std::string_view name, ByteView data) {
  // The writer appends to message: the name behind its 4-byte length, then 1 for want reply. The
  // data is added as it stands, with no length of its own, so for "tcpip-forward" the bytes are
  // 80, the number 13, 13 letters, 1, then the data.
  Bytes message = {80};
  ssh::Writer(message).String(name).Bool(true);
  message.insert(message.end(), data.begin(), data.end());
  return Hex(message);
}

// The peer as a child process whose event lines the test reads on its io thread.
class Peer {
 public:
  /// Starts the peer, accepting `password`; reads its port and host key.
  Peer(asio::io_context& io, const std::string& password) : lines_(io), event_(io.get_executor()) {
    const char* source_dir = std::getenv("KX_SOURCE_DIR");
    EXPECT_NE(source_dir, nullptr);
    std::string script = (std::filesystem::path(source_dir ? source_dir : ".") / "tests" /
                          "attempt_paramiko_peer.py")
                             .string();
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The secret reaches the peer through its environment only.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("KX_PEER_SECRET=" + password);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string python = "/usr/bin/python3";
    char* argv[] = {python.data(), script.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    lines_.assign(out[0]);
    std::string line = ReadLineNow();
    EXPECT_TRUE(line.starts_with("port ")) << line;
    port_ = line.size() > 5 ? line.substr(5) : "";
    line = ReadLineNow();
    EXPECT_TRUE(line.starts_with("hostkey ")) << line;
    host_key_ = line.size() > 8 ? line.substr(8) : "";
    asio::co_spawn(io, readEvents(), asio::detached);
  }
  ~Peer() {
    if (pid_ > 0) kx::testing::Stop(pid_);
  }

  std::string address() const { return "127.0.0.1:" + port_; }
  const std::string& host_key() const { return host_key_; }
  const std::vector<std::string>& events() const { return events_; }

  /// Waits until `count` events start with `prefix`.
  asio::awaitable<void> WaitFor(std::string prefix, int count) {
    // Counts the whole record anew after each wake-up. The end of the peer's output also returns,
    // so a lost peer cannot hang the caller, who must check the events afterwards.
    for (;;) {
      int seen = 0;
      for (const auto& e : events_) seen += e.starts_with(prefix);
      if (seen >= count || ended_) co_return;
      co_await event_.Wait();
    }
  }

 private:
  // One line read at once, before the io thread runs (the first two lines come at start).
  std::string ReadLineNow() {
    // Reading byte by byte leaves whatever follows the newline in the pipe for readEvents.
    std::string line;
    char c;
    while (::read(lines_.native_handle(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  asio::awaitable<void> readEvents() {
    asio::streambuf buffer;
    for (;;) {
      std::error_code ec;
      // n counts through the newline and the buffer may already hold part of the next line, so the
      // line is n - 1 bytes and just n are consumed.
      std::size_t n = co_await asio::async_read_until(
          lines_, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string line(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + n - 1);
      buffer.consume(n);
      events_.push_back(line);
      event_.Notify();
    }
    // Set before Notify, so that a waiter woken by it sees the end.
    ended_ = true;
    event_.Notify();
  }

  asio::posix::stream_descriptor lines_;
  net::Event event_;
  pid_t pid_ = -1;
  std::string port_, host_key_;
  std::vector<std::string> events_;
  bool ended_ = false;
};

std::string newCode() {
  std::array<std::uint8_t, tunnel::kCodeSecretBytes> secret;
  crypto::Random(secret);
  return tunnel::CodeFromSecret(secret);
}

struct PeerCase {
  std::string name;
  std::string protocol;
  bool anonymous;
};

TEST(AttemptAgainstParamiko, SendsExactlyTheRequestsOfTheTunnelProtocol) {
  if (std::system("/usr/bin/python3 -c 'import paramiko' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-paramiko missing";
  }
  const PeerCase cases[] = {
      {"tcp with a code", "tcp", false},
      {"udp with a code", "udp", false},
      {"anonymous http: an empty password", "http", true},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const std::string code = c.anonymous ? "" : newCode();
    Peer peer(io, code);
    tunnel::ConnectionInfo info{peer.address(), peer.host_key(), ""};
    kx::testing::HttpScript record;
    record.body = tunnel::EncodeConnectionInfo(info);
    kx::testing::ScriptedHttpServer metadata(io.get_executor(), record);

    AttemptTiming timing;
    // Short periods bring three keep-alives quickly, while the long reply limit keeps a slow peer
    // from ending the connection.
    timing.keepalive_period = 20ms;
    timing.keepalive_reply = 5s;
    auto run = net::Context::Make(io.get_executor());
    const std::string keepalive = requestHex("keepalive@openssh.com", {});
    std::optional<std::string> address;
    Config config{metadata.origin(), code, c.protocol, "127.0.0.1:9"};
    auto once = MakeAttempt({}, timing);
    const Result<void> result =
        kx::testing::RunToEnd(io,
                              once(
                                  run,
                                  [&](const std::string& a) {
                                    address = a;
                                    // Three keep-alives answered with failure must leave the
                                    // connection up.
                                    asio::co_spawn(
                                        io,
                                        [&]() -> asio::awaitable<void> {
                                          co_await peer.WaitFor("request " + keepalive, 3);
                                          run->Cancel();
                                        },
                                        asio::detached);
                                  },
                                  config),
                              30s);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(address, "peer.example:4242");
    // Tells the planned cancellation from a connection that broke by itself; the message is built
    // only if the check fails.
    EXPECT_TRUE(run->Cancelled()) << "the connection ended by itself: " << result.error().message();

    std::vector<std::string> want = {
        "auth none " + c.protocol,
        "auth password " + c.protocol + " ok",
    };
    if (c.protocol == "udp") {
      Bytes bind;
      ssh::Writer(bind).String(std::string_view("0.0.0.0")).Uint32(0);
      want.push_back("request " + requestHex(tunnel::kUdpForwardRequest, bind));
    } else {
      Bytes bind;
      ssh::Writer(bind).String(std::string_view("0.0.0.0")).Uint32(0);
      want.push_back("request " + requestHex("tcpip-forward", bind));
    }
    want.push_back("request " + requestHex(tunnel::kTunnelInfoRequest, {}));
    for (int i = 0; i < 3; ++i) want.push_back("request " + keepalive);
    std::vector<std::string> got = peer.events();
    // A fourth keep-alive may have gone out before the cancellation; nothing else may.
    if (got.size() > want.size() && got.back() == "request " + keepalive) got.pop_back();
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kx::client
