#include "ssh/socket_link.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "crypto/init.h"
#include "crypto/random.h"
#include "tests/support/async.h"

namespace kx::ssh {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string randomPassword() {
  std::uint8_t raw[12];
  crypto::Random(raw);
  std::string out;
  for (auto b : raw) out += static_cast<char>('a' + b % 26);
  return out;
}

const PrivateHostKey& hostKey() {
  static const PrivateHostKey* k = [] {
    crypto::Init();
    return new PrivateHostKey(PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate()));
  }();
  return *k;
}

struct Sides {
  Result<std::unique_ptr<MessageLink>> client = Fail("not run");
  Result<ServerSession> server = Fail("not run");
};

asio::awaitable<Sides> handshakeBoth(ClientConfig c, ServerConfig s) {
  auto [a, b] = co_await kx::testing::LoopbackSocketPair();
  Sides out;
  // The server's handshake ends with the client's failure too (the client closes), so both
  // can simply run to their ends side by side.
  auto [client, server] = co_await (ClientHandshake(std::move(a), std::move(c)) &&
                                    ServerHandshake(std::move(b), std::move(s)));
  out.client = std::move(client);
  out.server = std::move(server);
  co_return out;
}

ServerConfig serverConfig(const std::string& password) {
  ServerConfig s;
  s.host_keys = {hostKey()};
  s.check_password = [password](std::string_view user, ByteView given) {
    return user == "udp" && AsText(given) == password;
  };
  return s;
}

ClientConfig clientConfig(const std::string& password) {
  ClientConfig c;
  c.user = "udp";
  c.password = crypto::SecretBytes(AsBytes(password));
  c.host_key = hostKey().public_blob();
  return c;
}

TEST(SocketLinkTest, HandshakeOutcomes) {
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> change;
    std::optional<ErrorKind> failure;  // none: success
  };
  const Case cases[] = {
      {"right password", [](ClientConfig&) {}, std::nullopt},
      {"wrong password",
       [](ClientConfig& c) { c.password = crypto::SecretBytes(AsBytes("wrong")); },
       ErrorKind::kAuthenticationRefused},
      {"other host key",
       [](ClientConfig& c) {
         c.host_key =
             PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate()).public_blob();
       },
       ErrorKind::kHostKeyRefused},
  };
  std::string password = randomPassword();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig c = clientConfig(password);
    tc.change(c);
    asio::io_context io;
    Sides sides = kx::testing::RunToEnd(io, handshakeBoth(std::move(c), serverConfig(password)));
    if (!tc.failure) {
      ASSERT_TRUE(sides.client.has_value()) << sides.client.error().message();
      ASSERT_TRUE(sides.server.has_value()) << sides.server.error().message();
      EXPECT_EQ(sides.server->user, "udp");
    } else {
      ASSERT_FALSE(sides.client.has_value());
      EXPECT_EQ(sides.client.error().kind(), *tc.failure) << sides.client.error().message();
      EXPECT_FALSE(sides.server.has_value());
    }
  }
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes m(size);
  m[0] = 94;
  for (std::size_t i = 1; i < size; ++i) m[i] = static_cast<std::uint8_t>(seed + i * 13);
  return m;
}

// Megabytes flow both ways at once, with keys changed every 64 KiB, bulk senders paced by
// WaitForRoom; every message arrives intact and in order.
TEST(SocketLinkTest, BulkBothWaysAcrossRekeys) {
  constexpr int kMessages = 400;
  std::string password = randomPassword();
  ClientConfig c = clientConfig(password);
  c.rekey_bytes = 64 * 1024;
  ServerConfig s = serverConfig(password);
  s.rekey_bytes = 64 * 1024;
  auto task = [&]() -> asio::awaitable<bool> {
    Sides sides = co_await handshakeBoth(std::move(c), std::move(s));
    if (!sides.client || !sides.server) co_return false;
    MessageLink& a = **sides.client;
    MessageLink& b = *sides.server->link;
    auto sender = [](MessageLink& link, std::uint32_t seed) -> asio::awaitable<bool> {
      for (int i = 0; i < kMessages; ++i) {
        if (!co_await link.WaitForRoom()) co_return false;
        Bytes m = pattern(1 + (i * 7919) % 40000, seed + i);
        if (!link.Send({ByteView(m).first(1), ByteView(m).subspan(1)})) co_return false;
      }
      co_return true;
    };
    auto receiver = [](MessageLink& link, std::uint32_t seed) -> asio::awaitable<bool> {
      for (int i = 0; i < kMessages; ++i) {
        auto m = co_await link.Receive();
        if (!m) co_return false;
        Bytes want = pattern(1 + (i * 7919) % 40000, seed + i);
        if (!std::equal(m->begin(), m->end(), want.begin(), want.end())) co_return false;
      }
      co_return true;
    };
    auto [s1, s2, r1, r2] =
        co_await (sender(a, 1) && sender(b, 2) && receiver(b, 1) && receiver(a, 2));
    a.Close();
    b.Close();
    co_return s1&& s2&& r1&& r2;
  };
  asio::io_context io;
  EXPECT_TRUE(kx::testing::RunToEnd(io, task()));
}

// Close from another coroutine ends a pending Receive at once, and later calls fail.
TEST(SocketLinkTest, CloseEndsPendingReceive) {
  std::string password = randomPassword();
  auto task = [&]() -> asio::awaitable<std::string> {
    Sides sides = co_await handshakeBoth(clientConfig(password), serverConfig(password));
    if (!sides.client || !sides.server) co_return "handshake failed";
    MessageLink& a = **sides.client;
    auto closer = [&]() -> asio::awaitable<void> {
      a.Close();
      a.Close();  // idempotent
      co_return;
    };
    auto received = co_await (a.Receive() && closer());
    if (received) co_return "receive succeeded";
    if (a.Send({AsBytes("^")})) co_return "send after close succeeded";
    // The peer sees the end of the connection.
    auto peer = co_await sides.server->link->Receive();
    if (peer) co_return "peer receive succeeded";
    co_return "";
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), "");
}

// Messages sent during a key exchange are held until it ends. Far more of them than the read
// stop's 16 MiB must not stop the sender from reading the peer's key exchange messages that
// release them: every message arrives.
TEST(SocketLinkTest, HeldMessagesDoNotStopReadingDuringRekey) {
  constexpr std::size_t kMessageBytes = 64 * 1024;
  constexpr int kMessages = 320;  // 20 MiB, nearly all of it held
  std::string password = randomPassword();
  ServerConfig s = serverConfig(password);
  s.rekey_bytes = 256 * 1024;  // the server starts a key exchange early in the burst
  auto task = [&]() -> asio::awaitable<int> {
    Sides sides = co_await handshakeBoth(clientConfig(password), std::move(s));
    if (!sides.client || !sides.server) co_return -1;
    MessageLink& client = **sides.client;
    MessageLink& server = *sides.server->link;
    // A stalled exchange ends in a short count instead of a hung test.
    asio::steady_timer watchdog(co_await asio::this_coro::executor, std::chrono::seconds(60));
    watchdog.async_wait([&](std::error_code ec) {
      if (!ec) {
        client.Close();
        server.Close();
      }
    });
    // One burst without waiting for room: the messages after the server's KEXINIT are held.
    Bytes m = pattern(kMessageBytes, 5);
    for (int i = 0; i < kMessages; ++i)
      if (!server.Send({m})) co_return -2;
    // The server's reader sees no connection messages; it only has to keep reading.
    auto drive = [&]() -> asio::awaitable<void> { (void)co_await server.Receive(); };
    auto receive = [&]() -> asio::awaitable<int> {
      int got = 0;
      while (got < kMessages) {
        auto r = co_await client.Receive();
        if (!r || !std::equal(r->begin(), r->end(), m.begin(), m.end())) break;
        ++got;
      }
      watchdog.cancel();
      client.Close();
      server.Close();
      co_return got;
    };
    co_return co_await (drive() && receive());
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), kMessages);
}

}  // namespace
}  // namespace kx::ssh
