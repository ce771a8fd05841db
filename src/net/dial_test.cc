#include "net/dial.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/task_group.h"
#include "tests/support/async.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/lookup.h"
#endif

#ifndef _WIN32
// A system resolver that never answers for names under "slow.test": the lookup blocks until
// the test releases it (then finds nothing). Every other name goes to the system's own
// getaddrinfo. Defined in the test program, this getaddrinfo is the one our code calls.
namespace slow_resolver {
std::mutex mutex;
std::condition_variable changed;
int started = 0;   // slow lookups so far
int released = 0;  // the first `released` of them may return

bool isSlow(const char* node) {
  std::string_view name = node ? node : "";
  return name.ends_with(".slow.test");
}

int Started() {
  std::lock_guard lock(mutex);
  return started;
}

// Waits until `count` slow lookups have started.
void WaitForStarted(int count) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return started >= count; });
}

// Lets every slow lookup started so far return; later ones block again.
void Release() {
  std::lock_guard lock(mutex);
  released = started;
  changed.notify_all();
}

// The slow lookup itself: blocks until released, then finds nothing.
int Lookup() {
  std::unique_lock lock(mutex);
  int number = ++started;
  changed.notify_all();
  changed.wait(lock, [&] { return released >= number; });
  return EAI_NONAME;
}
}  // namespace slow_resolver
#endif

namespace kx::net {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

/// A listener on a loopback address with port 0; with `full` its accept queue is filled so
/// that further connection attempts stay pending.
struct Listener {
  Listener(asio::io_context& io, const char* address, bool full = false)
      : acceptor(io), filler(io) {
    tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(full ? 0 : asio::socket_base::max_listen_connections);
    if (full) filler.connect(acceptor.local_endpoint());
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

bool haveIpv6Loopback() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

/// True when `name` resolves to both an IPv4 and an IPv6 address here.
bool hasBothFamilies(const char* name) {
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  bool v4 = false, v6 = false;
  for (const auto& entry : resolver.resolve(name, "1", ec)) {
    (entry.endpoint().address().is_v4() ? v4 : v6) = true;
  }
  return v4 && v6;
}

// Runs `dial` to its end. However it ended, it leaves nothing scheduled behind it: not a timer,
// not a lookup that the system resolver still holds.
template <class Socket>
Result<Socket> runDial(asio::io_context& io, asio::awaitable<Result<Socket>> dial) {
  Result<Socket> result = kx::testing::RunToEnd(io, std::move(dial));
  EXPECT_TRUE(kx::testing::NothingScheduled(io)) << "the dial left work behind";
  return result;
}

TEST(DialTcp, ConnectsToEveryKindOfLoopbackTarget) {
  struct Case {
    const char* name;
    const char* listen;  // nullptr: a port that had a listener and is closed now
    const char* host;
    std::string port_prefix;
    const char* error;  // nullptr: connects
    bool needs_both = false;
  };
  const Case cases[] = {
      {"IPv4 literal", "127.0.0.1", "127.0.0.1", "", nullptr},
      {"IPv6 literal", "::1", "::1", "", nullptr},
      {"name resolving to IPv4", "127.0.0.1", "localhost", "", nullptr},
      // Succeeds only if, when the name has both families, each address is tried in turn.
      {"name with an IPv6 listener", "::1", "localhost", "", nullptr, true},
      // No host stands for the loopback address of each family (getaddrinfo): one of these
      // two cases needs the second address after the first one refused.
      {"no host, IPv4 listener", "127.0.0.1", "", "", nullptr, true},
      {"no host, IPv6 listener", "::1", "", "", nullptr, true},
      {"port with plus sign and zeros", "127.0.0.1", "127.0.0.1", "+00", nullptr},
      {"closed port", nullptr, "127.0.0.1", "", "connection failed"},
  };
  const bool ipv6 = haveIpv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!ipv6 && c.listen && std::string_view(c.listen) == "::1") continue;
    if (c.needs_both && !hasBothFamilies(c.host)) continue;
    asio::io_context io;
    std::optional<Listener> listener;
    std::string port;
    {
      Listener probe(io, c.listen ? c.listen : "127.0.0.1");
      port = probe.port();
      if (c.listen) listener.emplace(io, c.listen), port = listener->port();
    }
    auto ctx = Context::Make(io.get_executor());
    auto result = runDial(io, DialTcp(ctx, c.host, c.port_prefix + port, 5s));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(std::to_string(result->remote_endpoint().port()), port);
    tcp::no_delay no_delay;
    result->get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
  }
}

// Only a port number is dialled: no service name is looked up, nothing wraps to 16 bits.
TEST(DialTcp, OnlyAPortNumberIsDialled) {
  for (const char* port : {"ssh", "http", "99999", "65536", "0", "", "22 "}) {
    SCOPED_TRACE(port);
    asio::io_context io;
    auto ctx = Context::Make(io.get_executor());
    auto result = runDial(io, DialTcp(ctx, "127.0.0.1", port, 5s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid port");
    io.restart();
    auto udp = runDial(io, DialUdp(ctx, "localhost", port, 5s));
    ASSERT_FALSE(udp.has_value());
    EXPECT_EQ(udp.error().message(), "invalid port");
  }
}

TEST(DialTcp, EndsAtTheLimitOrOnCancel) {
  enum When { kBefore, kDuring, kNever };
  struct Case {
    const char* name;
    When cancel;
    std::chrono::nanoseconds limit;
    const char* error;
  };
  const Case cases[] = {
      {"limit passes", kNever, 50ms, "dial timed out"},
      {"cancelled while connecting", kDuring, 60s, "dial cancelled"},
      {"cancelled before", kBefore, 60s, "dial cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Listener full(io, "127.0.0.1", /*full=*/true);
    auto ctx = Context::Make(io.get_executor());
    if (c.cancel == kBefore) ctx->Cancel();
    // Posted before the dial starts, so it runs once the dial waits for its connection.
    if (c.cancel == kDuring) asio::post(io, [ctx] { ctx->Cancel(); });
    auto result = runDial(io, DialTcp(ctx, "127.0.0.1", full.port(), c.limit));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(DialUdp, ConnectsWithoutAListener) {
  asio::io_context io;
  udp::socket bound(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string port = std::to_string(bound.local_endpoint().port());
  bound.close();
  auto ctx = Context::Make(io.get_executor());
  auto result = runDial(io, DialUdp(ctx, "127.0.0.1", port, 5s));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(std::to_string(result->remote_endpoint().port()), port);

  io.restart();
  ctx->Cancel();
  auto cancelled = runDial(io, DialUdp(ctx, "127.0.0.1", port, 5s));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "dial cancelled");
}

#ifndef _WIN32
// Dials `host`:`port` into `result`.
asio::awaitable<void> dialInto(ContextPtr ctx, std::string host, std::string port,
                               std::chrono::nanoseconds limit,
                               std::optional<Result<tcp::socket>>& result) {
  result = co_await DialTcp(ctx, host, port, limit);
}

// A lookup that the system resolver holds holds nothing of ours: the dial ends at its limit
// or at once on a cancellation, and io_context::run() returns although the lookup is still
// blocked (Asio's own resolver thread would keep run() from returning until it came back).
TEST(DialTcp, ASlowLookupHoldsNothing) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    bool cancel;  // once the lookup has started
    ErrorKind want;
  };
  const Case cases[] = {
      {"limit passes", 50ms, false, ErrorKind::kTimedOut},
      {"cancelled", 600s, true, ErrorKind::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ctx = Context::Make(io.get_executor());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&io, ctx, ours = slow_resolver::Started() + 1] {
        slow_resolver::WaitForStarted(ours);
        asio::post(io, [ctx] { ctx->Cancel(); });
      });
    }
    auto result = runDial(io, DialTcp(ctx, "a.slow.test", "80", c.limit));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.want) << result.error().message();
  }
  // The abandoned lookups come back now; their results reach no one.
  slow_resolver::Release();
}

// One lookup that the system resolver holds does not delay another: a dial by name completes
// while the first lookup is still blocked.
TEST(DialTcp, AStuckLookupDoesNotDelayTheNext) {
  asio::io_context io;
  Listener listener(io, "127.0.0.1");
  auto stuck_ctx = Context::Make(io.get_executor());
  auto ctx = Context::Make(io.get_executor());
  std::optional<Result<tcp::socket>> stuck, next;
  auto dialNext = [&]() -> asio::awaitable<void> {
    next = co_await DialTcp(ctx, "localhost", listener.port(), 600s);
    // Only now is the stuck dial given up.
    stuck_ctx->Cancel();
  };
  kx::testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
    using asio::experimental::awaitable_operators::operator&&;
    co_await (dialInto(stuck_ctx, "b.slow.test", "80", 600s, stuck) && dialNext());
  }());
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->has_value()) << next->error().message();
  ASSERT_TRUE(stuck.has_value());
  ASSERT_FALSE(stuck->has_value());
  EXPECT_EQ(stuck->error().kind(), ErrorKind::kCancelled);
  slow_resolver::Release();
}

// Lookups that the system resolver holds take at most NameLookup::kMaxInFlight threads: a
// dial beyond them waits for a place within its own limit (a name that resolves at once then
// times out), and gets one, and connects, as soon as a held lookup returns.
TEST(DialTcp, LookupsBeyondTheCapWaitForAPlace) {
  asio::io_context io;
  Listener listener(io, "127.0.0.1");
  auto stuck_ctx = Context::Make(io.get_executor());
  const int before = slow_resolver::Started();
  std::vector<std::optional<Result<tcp::socket>>> stuck(NameLookup::kMaxInFlight);
  TaskGroup stuck_dials(io.get_executor());
  for (auto& result : stuck)
    stuck_dials.Spawn(dialInto(stuck_ctx, "c.slow.test", "80", 600s, result));
  // Every place is taken once they have all reached the resolver.
  asio::post(io, [&] {
    slow_resolver::WaitForStarted(before + static_cast<int>(NameLookup::kMaxInFlight));
  });
  auto ctx = Context::Make(io.get_executor());
  std::optional<Result<tcp::socket>> literal, late, waiting;
  kx::testing::RunToEnd(io, [&]() -> asio::awaitable<void> {
    // A literal address takes no place: it connects while every place is held.
    literal = co_await DialTcp(ctx, "127.0.0.1", listener.port(), 5s);
    late = co_await DialTcp(ctx, "localhost", listener.port(), 50ms);
    // The held lookups return now, and the next dial takes a freed place.
    slow_resolver::Release();
    waiting = co_await DialTcp(ctx, "localhost", listener.port(), 600s);
    stuck_ctx->Cancel();
    co_await stuck_dials.Wait();
  }());
  ASSERT_TRUE(literal.has_value());
  EXPECT_TRUE(literal->has_value()) << literal->error().message();
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->has_value()) << "a dial beyond the cap got a lookup at once";
  EXPECT_EQ(late->error().kind(), ErrorKind::kTimedOut);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->has_value()) << waiting->error().message();
  for (const auto& result : stuck) {
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << "a slow name resolved";
  }
}
#endif

}  // namespace
}  // namespace kx::net

#ifndef _WIN32
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (slow_resolver::isSlow(node)) return slow_resolver::Lookup();
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
#endif
