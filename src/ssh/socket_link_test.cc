#include "ssh/socket_link.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include "crypto/init.h"
#include "crypto/random.h"
#include "net/context.h"
#include "net/event.h"
#include "ssh/connection.h"
#include "tests/support/async.h"
#include "tests/support/sockets.h"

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
  // Optional: on Windows the handle type has no empty value.
  std::optional<asio::ip::tcp::socket::native_handle_type> server_socket;
};

// With `small_buffers`, the kernel holds little of what the server sends (16 KiB each side), so
// that its output stays the server's own.
asio::awaitable<Sides> handshakeBoth(ClientConfig c, ServerConfig s, bool small_buffers = false) {
  auto [a, b] = co_await kx::testing::LoopbackSocketPair();
  if (small_buffers) {
    a.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    b.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  }
  Sides out;
  out.server_socket = b.native_handle();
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

// How a test ends a handshake that its peer has left hanging.
enum class Ending { kDeadline, kContext, kOwnCancellation };

// Runs our side of a handshake in `role` against a peer that sends its identification, reads
// ours and then says nothing more. Once ours has arrived, the peer cancels the context or the
// handshake's own coroutine, as `ending` says, or (for the deadline) just waits. Returns our
// side's error (or "succeeded") and whether the peer then saw the connection closed.
asio::awaitable<std::pair<Result<void>, bool>> cutSilentHandshake(Role role, Ending ending) {
  auto executor = co_await asio::this_coro::executor;
  auto [ours, peer] = co_await kx::testing::LoopbackSocketPair();
  auto context = net::Context::Make(executor);
  asio::cancellation_signal own;
  HandshakeBounds bounds;
  // Only the case's own ending is armed: any other way to end would hang the test instead.
  if (ending == Ending::kDeadline) bounds.limit = std::chrono::milliseconds(50);
  if (ending == Ending::kContext) bounds.context = context;
  std::string password = randomPassword();

  auto ourSide = [&]() -> asio::awaitable<Result<void>> {
    auto token = asio::bind_cancellation_slot(own.slot(), asio::use_awaitable);
    if (role == Role::kClient) {
      auto link = co_await asio::co_spawn(
          executor, ClientHandshake(std::move(ours), clientConfig(password), bounds), token);
      if (!link) co_return std::unexpected(link.error());
    } else {
      auto session = co_await asio::co_spawn(
          executor, ServerHandshake(std::move(ours), serverConfig(password), bounds), token);
      if (!session) co_return std::unexpected(session.error());
    }
    co_return Result<void>{};
  };
  auto silentPeer = [&]() -> asio::awaitable<bool> {
    std::string identification = "SSH-2.0-silent\r\n";
    auto [wec, wn] = co_await asio::async_write(peer, asio::buffer(identification), kUseTuple);
    asio::streambuf theirs;
    auto [rec, rn] = co_await asio::async_read_until(peer, theirs, "\r\n", kUseTuple);
    if (wec || rec) co_return false;
    if (ending == Ending::kContext) context->Cancel();
    if (ending == Ending::kOwnCancellation) own.emit(asio::cancellation_type::terminal);
    // Whatever else our side sent (its first key exchange message) is read up to the close.
    for (;;) {
      std::array<char, 4096> sink;
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  };
  auto [result, closed] = co_await (ourSide() && silentPeer());
  co_return std::make_pair(std::move(result), closed);
}

// A handshake whose peer goes silent after the identification ends at its deadline, and one
// that is cancelled (through its context or its coroutine) ends at once, in both roles; the
// peer sees the connection closed. No case arms a second way to end, so a handshake that
// missed its ending would hang.
TEST(SocketLinkTest, SilentPeerCutByDeadlineOrCancellation) {
  struct Case {
    std::string name;
    Role role;
    Ending ending;
    ErrorKind want;
  };
  const Case cases[] = {
      {"client deadline", Role::kClient, Ending::kDeadline, ErrorKind::kTimedOut},
      {"server deadline", Role::kServer, Ending::kDeadline, ErrorKind::kTimedOut},
      {"client context", Role::kClient, Ending::kContext, ErrorKind::kCancelled},
      {"server context", Role::kServer, Ending::kContext, ErrorKind::kCancelled},
      {"client coroutine", Role::kClient, Ending::kOwnCancellation, ErrorKind::kCancelled},
      {"server coroutine", Role::kServer, Ending::kOwnCancellation, ErrorKind::kCancelled},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto [result, closed] = kx::testing::RunToEnd(io, cutSilentHandshake(tc.role, tc.ending));
    ASSERT_FALSE(result.has_value()) << "succeeded";
    EXPECT_EQ(result.error().kind(), tc.want) << result.error().message();
    EXPECT_TRUE(closed);
  }
}

// A context cancelled before the handshake starts ends it before a byte is sent, and a
// cancellation after a successful handshake leaves the returned link alone.
TEST(SocketLinkTest, CancellationOutsideTheHandshake) {
  std::string password = randomPassword();
  auto task = [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto [a, b] = co_await kx::testing::LoopbackSocketPair();
    auto early = net::Context::Make(executor);
    early->Cancel();
    // Named bounds. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a braced
    // temporary inside co_await).
    HandshakeBounds early_bounds{early, {}};
    auto refused = co_await ClientHandshake(std::move(a), clientConfig(password), early_bounds);
    if (refused || refused.error().kind() != ErrorKind::kCancelled)
      co_return "early: not cancelled";
    std::array<char, 64> sink;
    auto [ec, n] = co_await b.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec != asio::error::eof) co_return "early: bytes or no close";

    auto [c, d] = co_await kx::testing::LoopbackSocketPair();
    auto late = net::Context::Make(executor);
    HandshakeBounds late_bounds{late, {}};
    auto [client, server] =
        co_await (ClientHandshake(std::move(c), clientConfig(password), late_bounds) &&
                  ServerHandshake(std::move(d), serverConfig(password), late_bounds));
    if (!client || !server) co_return "late: handshake failed";
    late->Cancel();
    // Hooks start as posted coroutines; once our own post has run, any would have run too.
    co_await asio::post(executor, asio::use_awaitable);
    Bytes m = {94, 1, 2, 3};
    if (!(*client)->Send({m}) || !server->link->Send({m})) co_return "late: send failed";
    auto [there, back] = co_await (server->link->Receive() && (*client)->Receive());
    if (!there || !back) co_return "late: receive failed";
    co_return "";
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), "");
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes m(size);
  m[0] = 94;
  for (std::size_t i = 1; i < size; ++i) m[i] = static_cast<std::uint8_t>(seed + i * 13);
  return m;
}

// Megabytes flow both ways at once, with keys changed every 64 KiB, bulk senders paced by
// HasRoom and the room handler, as channel writes are; every message arrives intact and in
// order.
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
      // Shared with the handler, which the link keeps after an early return of this sender.
      auto room = std::make_shared<net::Event>(co_await asio::this_coro::executor);
      link.SetRoomHandler([room] { room->Notify(); });
      for (int i = 0; i < kMessages; ++i) {
        while (!link.HasRoom()) {
          if (!co_await room->Wait()) co_return false;
        }
        Bytes m = pattern(1 + (i * 7919) % 40000, seed + i);
        if (!link.Send({ByteView(m).first(1), ByteView(m).subspan(1)})) co_return false;
      }
      link.SetRoomHandler(nullptr);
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

// Messages sent during a key exchange are held until it ends. A sender that adds them only
// while the link has room, as channel writes do, keeps what is held far below the read stop,
// so the link still reads the peer's key exchange messages that release them: every message
// arrives.
TEST(SocketLinkTest, HeldMessagesDoNotStopReadingDuringRekey) {
  constexpr std::size_t kMessageBytes = 64 * 1024;
  constexpr int kMessages = 320;  // 20 MiB, across several key exchanges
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
    // The messages after each of the server's KEXINITs are held until that exchange ends.
    Bytes m = pattern(kMessageBytes, 5);
    auto send = [&]() -> asio::awaitable<int> {
      auto room = std::make_shared<net::Event>(co_await asio::this_coro::executor);
      server.SetRoomHandler([room] { room->Notify(); });
      for (int i = 0; i < kMessages; ++i) {
        while (!server.HasRoom()) {
          if (!co_await room->Wait()) co_return -2;
        }
        if (!server.Send({m})) co_return -2;
      }
      server.SetRoomHandler(nullptr);
      co_return 0;
    };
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
    auto [sent, got] = co_await ((drive() && send()) && receive());
    co_return sent < 0 ? sent : got;
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), kMessages);
}

// Bytes waiting in the kernel to be read from `socket`.
std::size_t unreadBytes(asio::ip::tcp::socket::native_handle_type socket) {
#ifdef _WIN32
  u_long n = 0;
  ::ioctlsocket(socket, FIONREAD, &n);
#else
  int n = 0;
  ::ioctl(socket, FIONREAD, &n);
#endif
  return static_cast<std::size_t>(n);
}

// A peer that does not read what we send holds at most the configured unsent output: past it,
// the link leaves the peer's next message in the socket until the peer reads again, and then
// takes it.
TEST(SocketLinkTest, ReadingWaitsWhileUnsentOutputPassesTheBound) {
  std::string password = randomPassword();
  ServerConfig s = serverConfig(password);
  s.max_unsent_bytes = 64 * 1024;
  auto task = [&]() -> asio::awaitable<std::string> {
    Sides sides = co_await handshakeBoth(clientConfig(password), std::move(s), true);
    if (!sides.client || !sides.server) co_return "handshake failed";
    const auto server_socket = *sides.server_socket;
    MessageLink& client = **sides.client;
    MessageLink& server = *sides.server->link;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer step(executor);

    // 1 MiB towards a client that does not read, then one message from the client.
    const Bytes chunk = pattern(64 * 1024, 1);
    for (int i = 0; i < 16; ++i)
      if (!server.Send({chunk})) co_return "server send failed";
    const Bytes ask = pattern(100, 2);
    if (!client.Send({ask})) co_return "client send failed";
    while (unreadBytes(server_socket) == 0) {
      step.expires_after(std::chrono::milliseconds(1));
      co_await step.async_wait(asio::use_awaitable);
    }
    const std::size_t waiting = unreadBytes(server_socket);

    // The server's receive starts; with its output over the bound it must leave the message
    // where it is. A read would take it at once, as it is already there.
    std::optional<Result<ByteView>> received;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto r = co_await server.Receive();
          received.emplace(std::move(r));
        },
        asio::detached);
    for (int i = 0; i < 8; ++i) co_await asio::post(executor, asio::use_awaitable);
    if (received) co_return "the server read while its output was over the bound";
    if (unreadBytes(server_socket) != waiting) co_return "the server took bytes from the socket";

    // Once the client reads everything, the server reads the client's message.
    for (int i = 0; i < 16; ++i) {
      auto r = co_await client.Receive();
      if (!r || !std::equal(r->begin(), r->end(), chunk.begin(), chunk.end()))
        co_return "client receive failed";
    }
    while (!received) {
      step.expires_after(std::chrono::milliseconds(1));
      co_await step.async_wait(asio::use_awaitable);
    }
    if (!*received) co_return "server receive failed";
    if (!std::equal((*received)->begin(), (*received)->end(), ask.begin(), ask.end()))
      co_return "the server received other bytes";
    co_return "";
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), "");
}

// A peer that keeps making us answer and leaves our key exchange unanswered is read only until
// what is held for it passes the unsent bound, as a peer that does not read is: the rest of its
// messages stay in the socket, and nothing more of it is held.
TEST(SocketLinkTest, AnUnansweredKeyExchangeStopsReadingAtTheBound) {
  constexpr std::size_t kBound = 256 * 1024;
  constexpr std::size_t kMessageBytes = 32 * 1024;
  constexpr std::size_t kAsks = 64;  // 2 MiB each way: far more than one read takes
  std::string password = randomPassword();
  ServerConfig s = serverConfig(password);
  s.max_unsent_bytes = kBound;
  s.rekey_bytes = 64 * 1024;  // the server starts a key exchange after its first answers
  auto task = [&]() -> asio::awaitable<std::string> {
    Sides sides = co_await handshakeBoth(clientConfig(password), std::move(s));
    if (!sides.client || !sides.server) co_return "handshake failed";
    MessageLink& client = **sides.client;
    MessageLink& server = *sides.server->link;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer step(executor);

    // The server answers each message at once, as it answers requests: without room to wait
    // for. The client does not receive yet, so it never sees the server's KEXINIT.
    const Bytes ask = pattern(kMessageBytes, 3);
    const Bytes answer = pattern(kMessageBytes, 4);
    std::size_t asked = 0;
    std::size_t unexpected = 0;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (asked < kAsks) {
            auto r = co_await server.Receive();
            if (!r) co_return;
            if (!std::equal(r->begin(), r->end(), ask.begin(), ask.end())) ++unexpected;
            ++asked;
            if (!server.Send({answer})) co_return;
          }
        },
        asio::detached);
    for (std::size_t i = 0; i < kAsks; ++i)
      if (!client.Send({ask})) co_return "client send failed";
    while (asked == 0 || unreadBytes(*sides.server_socket) == 0) {
      if (asked == kAsks) co_return "the server read every message";
      step.expires_after(std::chrono::milliseconds(1));
      co_await step.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < 8; ++i) co_await asio::post(executor, asio::use_awaitable);
    const std::size_t held_back_at = asked;
    if (held_back_at == kAsks) co_return "the server read every message";
    if (unreadBytes(*sides.server_socket) == 0) co_return "the server left nothing in the socket";
    // What it answered before it stopped: the bound, and what the last read brought past it.
    if (held_back_at * kMessageBytes > kBound + 256 * 1024) {
      co_return "the server answered " + std::to_string(held_back_at) + " messages";
    }
    if (unexpected != 0) co_return "the server received other bytes";
    client.Close();
    server.Close();
    co_return "";
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), "");
}

// Channel writes of several channels through a socket whose kernel buffers (16 KiB) are far
// smaller than one gathered write (up to the 512 KiB mark and more), so that each socket write
// takes only part of what is queued: every byte of every channel arrives once and in order, both
// ways.
TEST(SocketLinkTest, ChannelDataSurvivesPartialSocketWrites) {
  constexpr std::size_t kChannels = 8;
  constexpr std::size_t kBytes = 128 * 1024;  // per channel and direction
  std::string password = randomPassword();
  auto task = [&]() -> asio::awaitable<std::string> {
    auto [a, b] = co_await kx::testing::LoopbackSocketPair();
    for (auto* socket : {&a, &b}) {
      socket->set_option(asio::socket_base::send_buffer_size(16 * 1024));
      socket->set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    }
    auto [client_link, session] = co_await (ClientHandshake(std::move(a), clientConfig(password)) &&
                                            ServerHandshake(std::move(b), serverConfig(password)));
    if (!client_link || !session) co_return "handshake failed";
    auto executor = co_await asio::this_coro::executor;
    ConnectionOptions server_options;
    server_options.role = Role::kServer;
    Connection client(executor, std::move(*client_link));
    Connection server(executor, std::move(session->link), server_options);
    auto queue = server.RegisterChannelType("test@kx");
    if (!queue) co_return "no queue";

    // Each end of a channel writes its pattern and reads the other's, to the end.
    auto exchange = [](Channel& channel, std::uint32_t out_seed,
                       std::uint32_t in_seed) -> asio::awaitable<bool> {
      const Bytes out = pattern(kBytes, out_seed);
      auto send = [&]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(channel, asio::buffer(out), kUseTuple);
        co_return !ec && n == out.size() && channel.ShutdownSend();
      };
      auto receive = [&]() -> asio::awaitable<bool> {
        Bytes in(kBytes + 1);
        auto [ec, n] = co_await asio::async_read(channel, asio::buffer(in), kUseTuple);
        in.resize(n);
        co_return ec == asio::error::eof&& in == pattern(kBytes, in_seed);
      };
      auto [sent, received] = co_await (send() && receive());
      co_return sent&& received;
    };
    std::size_t good = 0, done = 0;
    net::Event finished(executor);
    for (std::size_t i = 0; i < kChannels; ++i) {
      const auto seed = static_cast<std::uint32_t>(100 * i);
      asio::co_spawn(
          executor,
          [&, seed]() -> asio::awaitable<void> {
            const std::string name = std::to_string(seed);
            auto channel = co_await client.OpenChannel("test@kx", AsBytes(name));
            bool intact = false;
            if (channel) intact = co_await exchange(*channel, seed, seed + 1);
            if (intact) ++good;
            ++done;
            finished.Notify();
          },
          asio::detached);
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto offer = co_await queue->Next();
            std::optional<Result<Channel>> channel;
            if (offer) channel.emplace(offer->Accept());
            bool intact = false;
            if (channel && *channel) {
              const auto peer_seed = static_cast<std::uint32_t>(
                  std::stoul(std::string(AsText((*channel)->extra_data()))));
              intact = co_await exchange(**channel, peer_seed + 1, peer_seed);
            }
            if (intact) ++good;
            ++done;
            finished.Notify();
          },
          asio::detached);
    }
    while (done < 2 * kChannels) co_await finished.Wait();
    client.Close();
    server.Close();
    if (good != 2 * kChannels) co_return std::to_string(good) + " of 16 ends exchanged intact";
    co_return "";
  };
  asio::io_context io;
  EXPECT_EQ(kx::testing::RunToEnd(io, task()), "");
}

}  // namespace
}  // namespace kx::ssh
