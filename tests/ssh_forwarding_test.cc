// Remote TCP forwarding over real SSH connections on loopback: our client with our server,
// our client with OpenSSH's sshd (inetd mode on an accepted socket), and OpenSSH's ssh -R
// with our server.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/encoding.h"
#include "crypto/init.h"
#include "net/event.h"
#include "ssh/host_key.h"
#include "ssh/socket_link.h"
#include "tests/support/async.h"
#include "tests/support/remote_forwarder.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx::ssh {
namespace {

using asio::ip::tcp;
using namespace kx::testing;

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
// Runs remote TCP forwarding end to end and compares what arrives at both ends. Each test brings
// up an SSH client and server, one of which may be an OpenSSH process, and sends a generated byte
// pattern through the forwarded port; the far end answers with the same bytes reversed. Two tests
// share forwardOnce, which runs visitor against answerReversed and fills an Observed, while the
// ssh -R test plays the target itself. The coroutines return what they saw, and the main checks
// follow RunToEnd, once any spawned process has been waited for.
constexpr const char* kTestUser = "kxforward";

// `i * 7` alone repeats every 256 bytes, so `i >> 9` shifts the values by one every 512 bytes and
// the sequence repeats after 128 KiB instead, which helps expose lost or misplaced blocks. With
// seed 3, index 0 gives 3, index 1 gives 10 and index 512 gives 4. The cast wraps each sum to a
// byte.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 9));
  return out;
}

// How far each side of the exchange has come, for the report of one that hangs: a test that
// does not finish in time says where each side stopped.
struct Progress {
  std::size_t visitor_sent = 0, visitor_got = 0, client_read = 0, client_wrote = 0;
  std::string step = "not started";
  std::string Describe() const {
    return step + "; visitor sent " + std::to_string(visitor_sent) + ", got " +
           std::to_string(visitor_got) + "; client read " + std::to_string(client_read) +
           ", wrote " + std::to_string(client_wrote);
  }
};
Progress progress;

// Runs the test's coroutine to its end; one that hangs fails with where the exchange stopped.
template <class T>
T runReporting(asio::io_context& io, asio::awaitable<T> task) {
  progress = Progress{};
  try {
    return RunToEnd(io, std::move(task));
  } catch (const std::exception&) {
    ADD_FAILURE() << "the exchange stopped at: " << progress.Describe();
    throw;
  }
}

// A visitor of the forwarded port: sends `data`, half-closes, and returns all it reads.
asio::awaitable<Bytes> visitor(std::uint16_t port, const Bytes& data) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            kUseTuple);
  if (ec) co_return Bytes{};
  socket.set_option(tcp::no_delay(true));
  auto send = [&]() -> asio::awaitable<void> {
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple);
    progress.visitor_sent = n;
    HalfClose(socket);
  };
  Bytes got;
  auto receive = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16384> buffer;
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      progress.visitor_got = got.size();
      if (error) break;
    }
  };
  co_await (send() && receive());
  co_return got;
}

// The client side of one forwarded connection: reads until EOF, then answers with the bytes
// it read, reversed, and half-closes. Returns how many bytes it read, or -1 when Accept failed.
asio::awaitable<long> answerReversed(ForwardListener& listener) {
  auto channel = co_await listener.Accept();
  if (!channel) co_return -1;
  progress.step = "channel accepted";
  Bytes got;
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto [error, n] = co_await channel->async_read_some(asio::buffer(buffer), kUseTuple);
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    progress.client_read = got.size();
    if (error) {
      EXPECT_EQ(error, asio::error::eof);
      break;
    }
  }
  Bytes reply(got.rbegin(), got.rend());
  progress.step = "client read to its end";
  auto [wrote_ec, wrote] = co_await asio::async_write(*channel, asio::buffer(reply), kUseTuple);
  progress.client_wrote = wrote;
  progress.step = "client wrote its reply";
  EXPECT_TRUE(channel->ShutdownSend());
  // The visitor's side closes once both directions are done.
  auto [end, n] = co_await channel->async_read_some(asio::buffer(buffer), kUseTuple);
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(n, 0u);
  co_return static_cast<long>(got.size());
}

// What the forwarding exchange against a server observed.
struct Observed {
  std::string failure;  // empty when every step worked
  // The port the server bound; it stays 0 when listening failed.
  std::uint32_t port = 0;
  // Tells that a reply came back, not what the reply said.
  bool keepalive_answered = false;
  // The count from answerReversed, so -1 means that Accept failed.
  long client_read = 0;
  Bytes visitor_got;
  bool cancelled = false;
};

// Our client's whole forwarding story on an established connection: listen on port 0, answer a
// keep-alive, carry one visitor both ways with half-close, cancel the forward.
asio::awaitable<Observed> forwardOnce(Connection& client, const Bytes& data) {
  Observed seen;
  auto listener = co_await client.ListenRemote("0.0.0.0", 0);
  if (!listener) {
    seen.failure = "listen: " + listener.error().message();
    co_return seen;
  }
  seen.port = listener->port();
  progress.step = "listening";
  auto keepalive = co_await client.GlobalRequest(kKeepAliveRequest, true);
  seen.keepalive_answered = keepalive.has_value();
  progress.step = "keep-alive answered";
  auto [read, got] =
      co_await (answerReversed(*listener) && visitor(static_cast<std::uint16_t>(seen.port), data));
  seen.client_read = read;
  seen.visitor_got = std::move(got);
  progress.step = "exchange over, cancelling the forward";
  seen.cancelled = (co_await listener->Close()).has_value();
  progress.step = "forward cancelled";
  co_return seen;
}

class Forwarding : public ::testing::Test {
 protected:
  // Runs once, before the first test generates keys or starts a handshake.
  static void SetUpTestSuite() { crypto::Init(); }
};

// Our client and our server over a real socket, through every cipher, with transfers larger
// than a window so the window adjusts cross the transport.
TEST_F(Forwarding, OurClientWithOurServer) {
  struct Case {
    std::string cipher;
    std::size_t size;
  };
  std::vector<Case> cases;
  for (const auto& cipher : DefaultAlgorithms().cipher) cases.push_back({cipher, 5 << 20});
  cases.push_back({"", 0});
  cases.push_back({"", 1});
  PrivateHostKey key = PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate());
  std::string secret = kx::testing::RandomLetters(16);
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher + " " + std::to_string(c.size));
    Bytes data = pattern(c.size, 3);
    auto forwarder = std::make_shared<RemoteForwarder>(io.get_executor());
    auto task = [&]() -> asio::awaitable<Observed> {
      auto [ours, theirs] = co_await LoopbackSocketPair();
      ClientConfig client_config;
      client_config.user = "tcp";
      client_config.password = crypto::SecretBytes(AsBytes(secret));
      client_config.host_key = key.public_blob();
      if (!c.cipher.empty()) {
        Algorithms algorithms = DefaultAlgorithms();
        algorithms.cipher = {c.cipher};
        client_config.algorithms = algorithms;
      }
      ServerConfig server_config;
      server_config.host_keys = {key};
      server_config.check_password = [&](std::string_view, ByteView given) {
        return AsText(given) == secret;
      };
      auto [link, session] =
          co_await (ClientHandshake(std::move(ours), std::move(client_config)) &&
                    ServerHandshake(std::move(theirs), std::move(server_config)));
      Observed seen;
      if (!link || !session) {
        seen.failure = "handshake";
        co_return seen;
      }
      ConnectionOptions server_options;
      server_options.role = Role::kServer;
      server_options.global_requests = forwarder->Handler();
      Connection server(io.get_executor(), std::move(session->link), std::move(server_options));
      forwarder->Attach(&server);
      Connection client(io.get_executor(), std::move(*link));
      seen = co_await forwardOnce(client, data);
      client.Close();
      Error end = co_await server.Wait();
      EXPECT_FALSE(end.message().empty());
      forwarder->Stop();
      co_return seen;
    };
    Observed seen = runReporting(io, task());
    EXPECT_EQ(seen.failure, "");
    ASSERT_EQ(forwarder->ports().size(), 1u);
    EXPECT_EQ(seen.port, forwarder->ports()[0]);
    EXPECT_TRUE(seen.keepalive_answered);
    EXPECT_EQ(seen.client_read, static_cast<long>(c.size));
    EXPECT_TRUE(seen.visitor_got == Bytes(data.rbegin(), data.rend()));
    EXPECT_TRUE(seen.cancelled);
    EXPECT_EQ(forwarder->cancels(), 1);
  }
}

bool haveRootAndOpenSsh() {
  return geteuid() == 0 && fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/ssh") &&
         fs::exists("/usr/bin/ssh-keygen");
}

// A .pub file holds the key type, the base64 blob and perhaps a comment, separated by spaces; the
// second word is the one needed. Text that does not decode gives an empty blob.
Bytes publicBlobOf(const fs::path& pub) {
  std::istringstream in(ReadFile(pub));
  std::string type, b64;
  in >> type >> b64;
  return Base64Decode(b64).value_or(Bytes{});
}

// Our client against OpenSSH's sshd: remote forwarding on port 0, the bound port from the
// reply, a visitor's bytes both ways with half-close, a keep-alive answered, the forward
// cancelled.
TEST_F(Forwarding, OurClientWithSshd) {
  if (!haveRootAndOpenSsh()) GTEST_SKIP() << "needs root and OpenSSH to run sshd";
  TempDir dir;
  std::string secret = kx::testing::RandomLetters(16);
  auto lease = kx::testing::LeaseLocalUser(kTestUser, secret);
  ASSERT_TRUE(lease) << lease.error();
  ASSERT_EQ(kx::testing::EnsureSshdRunDirectory(), "");
  fs::path key = dir.path / "host_ed25519";
  auto made =
      kx::testing::RunCommand({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", key});
  ASSERT_TRUE(made.ok()) << made.output;
  fs::path config = dir.path / "sshd_config";
  {
    std::ofstream f(config);
    f << "HostKey " << key.string() << "\n"
      << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\nStrictModes no\n"
      << "PidFile none\nAuthorizedKeysFile none\nLogLevel ERROR\n"
      << "AllowTcpForwarding yes\nGatewayPorts no\n"
      // IPv4 alone: with both families, sshd binds the port it picked for "localhost" on ::1
      // first and keeps going when that port is taken on 127.0.0.1 by another test's socket,
      // and the visitor of 127.0.0.1 then reaches that socket instead of the forward.
      << "AddressFamily inet\n";
  }
  struct Case {
    std::size_t size;
  };
  asio::io_context io;
  for (const Case& c : {Case{1 << 20}, Case{0}}) {
    SCOPED_TRACE(c.size);
    Bytes data = pattern(c.size, 9);
    fs::path log = dir.path / "sshd.log";
    auto [ours, theirs] = RunToEnd(io, LoopbackSocketPair());
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = Spawn({"/usr/sbin/sshd", "-i", "-e", "-f", config}, theirs.native_handle(),
                      theirs.native_handle(), err);
    close(err);
    ASSERT_GT(pid, 0);
    theirs.close();
    auto task = [&]() -> asio::awaitable<Observed> {
      ClientConfig client_config;
      client_config.user = kTestUser;
      client_config.password = crypto::SecretBytes(AsBytes(secret));
      client_config.host_key = publicBlobOf(key.string() + ".pub");
      auto link = co_await ClientHandshake(std::move(ours), std::move(client_config));
      Observed seen;
      if (!link) {
        seen.failure = "handshake: " + link.error().message();
        co_return seen;
      }
      Connection client(io.get_executor(), std::move(*link));
      seen = co_await forwardOnce(client, data);
      client.Close();
      co_return seen;
    };
    Observed seen = runReporting(io, task());
    WaitFor(pid);
    EXPECT_EQ(seen.failure, "") << ReadFile(log);
    EXPECT_GT(seen.port, 0u);
    EXPECT_TRUE(seen.keepalive_answered);
    EXPECT_EQ(seen.client_read, static_cast<long>(c.size));
    EXPECT_TRUE(seen.visitor_got == Bytes(data.rbegin(), data.rend()));
    EXPECT_TRUE(seen.cancelled);
  }
}

// OpenSSH's ssh -N -R 0:127.0.0.1:PORT signs in to our server role; a visitor of the port we
// bound reaches the target through ssh, both ways, with half-close.
TEST_F(Forwarding, SshRemoteForwardToOurServer) {
  if (!haveRootAndOpenSsh()) GTEST_SKIP() << "needs OpenSSH's ssh client";
  TempDir dir;
  PrivateHostKey key = PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate());
  std::string secret = kx::testing::RandomLetters(16);
  fs::path askpass = dir.path / "askpass";
  {
    std::ofstream f(askpass);
    // ssh runs this script and takes its output as the password. The secret travels in the
    // environment, so the file itself does not contain it.
    f << "#!/bin/sh\nprintf '%s\\n' \"$KX_FORWARDING_SECRET\"\n";
  }
  // ssh executes the script directly, so it needs the execute bit. The stream was closed above, as
  // a file still open for writing may be refused for execution.
  fs::permissions(askpass, fs::perms::owner_all);
  asio::io_context io;
  for (std::size_t size : {std::size_t{3} << 20, std::size_t{5}}) {
    SCOPED_TRACE(size);
    Bytes data = pattern(size, 1);
    // The target behind ssh: reads until EOF, answers the bytes reversed, half-closes.
    tcp::acceptor target(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Where ssh connects. It listens before ssh starts, so an early connection waits in the
    // backlog until it is accepted.
    tcp::acceptor endpoint(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    fs::path known = dir.path / "known_hosts";
    {
      std::ofstream f(known);
      // A port other than 22 needs the bracketed form. The file is rewritten for each size because
      // the port changes, and strict checking would refuse an unlisted key.
      f << "[127.0.0.1]:" << endpoint.local_endpoint().port() << " ssh-ed25519 "
        << Base64Encode(key.public_blob()) << "\n";
    }
    fs::path log = dir.path / "ssh.log";
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    // -F /dev/null keeps the machine's ssh settings out, -N runs no command, and the leading 0 in
    // -R asks our server to pick the port. One password prompt makes a refusal final.
    pid_t pid =
        Spawn({"/usr/bin/ssh", "-F", "/dev/null", "-N", "-p",
               std::to_string(endpoint.local_endpoint().port()), "-o",
               "UserKnownHostsFile=" + known.string(), "-o", "StrictHostKeyChecking=yes", "-o",
               "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1", "-R",
               "0:127.0.0.1:" + std::to_string(target.local_endpoint().port()), "tcp@127.0.0.1"},
              null, null, err,
              {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0",
               "KX_FORWARDING_SECRET=" + secret});
    close(err);
    close(null);
    ASSERT_GT(pid, 0);
    auto forwarder = std::make_shared<RemoteForwarder>(io.get_executor());
    // Returns the count it read, or 0 when the accept failed; it waits for EOF before replying, as
    // answerReversed does.
    auto serveTarget = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, socket] = co_await target.async_accept(kUseTuple);
      if (ec) co_return 0;
      Bytes got;
      std::array<std::uint8_t, 16384> buffer;
      for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        if (error) break;
      }
      Bytes reply(got.rbegin(), got.rend());
      co_await asio::async_write(socket, asio::buffer(reply), kUseTuple);
      HalfClose(socket);
      co_return got.size();
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      auto [ec, socket] = co_await endpoint.async_accept(kUseTuple);
      if (ec) co_return "accept failed";
      socket.set_option(tcp::no_delay(true));
      ServerConfig server_config;
      server_config.host_keys = {key};
      server_config.check_password = [&](std::string_view user, ByteView given) {
        return user == "tcp" && AsText(given) == secret;
      };
      auto session = co_await ServerHandshake(std::move(socket), std::move(server_config));
      if (!session) co_return "handshake: " + session.error().message();
      net::Event listening(io.get_executor());
      std::uint16_t port = 0;
      // Set before the server connection exists, so the report of the bound port cannot be missed.
      forwarder->OnListen([&](std::uint16_t bound) {
        port = bound;
        listening.Notify();
      });
      ConnectionOptions options;
      options.role = Role::kServer;
      options.global_requests = forwarder->Handler();
      Connection server(io.get_executor(), std::move(session->link), std::move(options));
      forwarder->Attach(&server);
      // The port may already be known by now, so it is checked before waiting and once more
      // afterwards.
      if (port == 0) co_await listening.Wait();
      if (port == 0) co_return "no forward";
      // The visitor's bytes go through our server and ssh to the target, and return the same way.
      auto [target_read, got] = co_await (serveTarget() && visitor(port, data));
      std::string outcome = "target read " + std::to_string(target_read);
      if (got != Bytes(data.rbegin(), data.rend())) outcome += ", visitor got other bytes";
      // ssh -N has no command to finish, so closing the connection is what lets it exit and
      // WaitFor return.
      server.Close();
      forwarder->Stop();
      co_return outcome;
    };
    std::string outcome = RunToEnd(io, task());
    WaitFor(pid);
    // One string covers both ends: 3 MiB must give exactly "target read 3145728", and a wrong
    // reply adds text that breaks the match.
    EXPECT_EQ(outcome, "target read " + std::to_string(size)) << ReadFile(log);
  }
}

}  // namespace
}  // namespace kx::ssh
