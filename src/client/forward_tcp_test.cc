#include <gtest/gtest.h>

#include <asio/connect.hpp>

#include "client/forward.h"
#include "tests/support/forward_fixture.h"

namespace kx::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::Pattern;
using testing::Seen;

class ForwardTcpTest : public testing::RelayTest {
 protected:
  /// Starts an attempt's TCP relay toward `target` over a fresh client and service.
  void StartRelay(std::string target, RelayTiming timing = {}) {
    Connect();
    Spawn([this]() -> asio::awaitable<void> {
      auto listener = co_await client_->ListenRemote("0.0.0.0", 0);
      EXPECT_TRUE(listener);
      if (listener) listener_.emplace(std::move(*listener));
    });
    ASSERT_TRUE(RunUntil([&] { return listener_.has_value(); }));
    // A context of the relay's own, which nothing but the relay and its tasks holds.
    auto relay_context = context_->Child();
    relay_context_ = relay_context;
    Spawn([this, target, timing, relay_context]() mutable -> asio::awaitable<void> {
      co_await forwardTCP(std::move(relay_context), *listener_, target, timing);
      relay_returned_ = true;
      context_held_at_return_ = !relay_context_.expired();
    });
  }

  void EndAttempt() override {
    RelayTest::EndAttempt();
    listener_.reset();
  }

  testing::TcpTarget& AddTarget(testing::TcpTarget::Serve serve) {
    return *targets_.emplace_back(std::make_unique<testing::TcpTarget>(io_, std::move(serve)));
  }

  ssh::Channel& Visitor() {
    ssh::Channel* channel = OpenVisitor("forwarded-tcpip");
    EXPECT_NE(channel, nullptr);
    return *channel;
  }

  /// Writes `data` to `channel` in a task of its own, then sends EOF when `eof` is set.
  void Send(ssh::Channel& channel, Bytes data, bool eof) {
    Spawn([&channel, data = std::move(data), eof]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await testing::WriteAll(channel, data));
      if (eof) {
        EXPECT_TRUE(channel.ShutdownSend());
      }
    });
  }

  /// A visitor served to the end: its data echoed whole, then its channel closed by the relay.
  void ExpectEchoed(ssh::Channel& visitor, const Bytes& data) {
    Seen& seen = ReadAll(visitor);
    Send(visitor, data, true);
    ASSERT_TRUE(RunUntil([&] { return seen.ended; }));
    EXPECT_EQ(seen.ec, asio::error::eof);
    EXPECT_EQ(seen.bytes, data);
    EXPECT_TRUE(AwaitClosed(visitor));
  }

  std::optional<ssh::ForwardListener> listener_;
  bool relay_returned_ = false;
  // Whether anything still held the relay's context when the relay returned: a task of the
  // relay that outlived it.
  bool context_held_at_return_ = false;
  std::weak_ptr<net::Context> relay_context_;
};

// Each order in which the two ends finish: bytes cross whole both ways, each end's EOF reaches
// the other, and the direction still open keeps flowing after the first one has ended.
TEST_F(ForwardTcpTest, HalfCloseInEachOrder) {
  const Bytes request = Pattern(300 << 10, 1);   // more than one channel window's half
  const Bytes response = Pattern(700 << 10, 2);  // and more than the copy buffer
  struct Case {
    const char* name;
    bool target_first;  // the target answers and ends its side before the visitor sends
  };
  for (Case c : {Case{"visitor ends first", false}, Case{"target ends first", true}}) {
    SCOPED_TRACE(c.name);
    Seen& at_target = NewSeen();
    auto& target = AddTarget([&, c](tcp::socket socket) -> asio::awaitable<void> {
      if (c.target_first) {
        EXPECT_FALSE(co_await testing::WriteAll(socket, response));
        socket.shutdown(asio::socket_base::shutdown_send);
        co_await testing::ReadToEnd(socket, at_target);
      } else {
        co_await testing::ReadToEnd(socket, at_target);
        EXPECT_FALSE(co_await testing::WriteAll(socket, response));
      }
    });
    StartRelay(target.address());
    ssh::Channel& visitor = Visitor();
    Seen& at_visitor = ReadAll(visitor);
    if (c.target_first) {
      ASSERT_TRUE(RunUntil([&] { return at_visitor.ended; }));
      EXPECT_TRUE(at_target.bytes.empty());
    }
    Send(visitor, request, true);
    ASSERT_TRUE(RunUntil([&] { return at_visitor.ended && at_target.ended; }));
    EXPECT_EQ(at_visitor.ec, asio::error::eof);
    EXPECT_EQ(at_visitor.bytes, response);
    EXPECT_EQ(at_target.ec, asio::error::eof);
    EXPECT_EQ(at_target.bytes, request);
    EXPECT_TRUE(AwaitClosed(visitor));
    EndAttempt();
  }
}

// 128 visitors are held; every further one is closed at once without data, also when they
// come faster than the connection's offer limit, and the held ones keep flowing meanwhile.
// Once one ends, the next visitor is served again.
TEST_F(ForwardTcpTest, HundredTwentyNinthVisitorTurnedAwayUntilOneEnds) {
  auto& target = AddTarget(testing::Echo);
  StartRelay(target.address());
  const Bytes ping{'p', 'i', 'n', 'g'};
  std::vector<ssh::Channel*> held;
  std::vector<Seen*> held_seen;
  for (int i = 0; i < 128; ++i) {
    held.push_back(&Visitor());
    held_seen.push_back(&ReadAll(*held.back()));
    Send(*held.back(), ping, false);
  }
  ASSERT_TRUE(RunUntil(
      [&] { return std::ranges::all_of(held_seen, [&](Seen* s) { return s->bytes == ping; }); }));
  EXPECT_EQ(target.accepted(), 128);

  // Far more than the 16 untaken offers after which the connection would stop reading.
  std::vector<Seen*> turned_away;
  for (int i = 0; i < 40; ++i) turned_away.push_back(&ReadAll(Visitor()));
  ASSERT_TRUE(
      RunUntil([&] { return std::ranges::all_of(turned_away, [](Seen* s) { return s->ended; }); }));
  for (Seen* s : turned_away) EXPECT_TRUE(s->bytes.empty());
  EXPECT_EQ(target.accepted(), 128);

  Send(*held[7], Pattern(100 << 10), false);
  Bytes expected = ping;
  const Bytes more = Pattern(100 << 10);
  expected.insert(expected.end(), more.begin(), more.end());
  ASSERT_TRUE(RunUntil([&] { return held_seen[7]->bytes.size() == expected.size(); }));
  EXPECT_EQ(held_seen[7]->bytes, expected);

  EXPECT_TRUE(held[0]->ShutdownSend());
  ASSERT_TRUE(RunUntil([&] { return held_seen[0]->ended; }));
  EXPECT_TRUE(AwaitClosed(*held[0]));
  ExpectEchoed(Visitor(), Pattern(1000, 3));
  EXPECT_EQ(target.accepted(), 129);
  EXPECT_FALSE(relay_returned_);
}

// A target that cannot be reached closes the visitor without data and frees its slot.
TEST_F(ForwardTcpTest, UnreachableTargetClosesTheVisitor) {
  // A port nobody listens on: the dial is refused.
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string refusing = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  // A listener whose accept queue is full: further connection requests go unanswered.
  tcp::acceptor full(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io_).async_connect(full.local_endpoint(), [](std::error_code) {});
  }
  const std::string silent = "127.0.0.1:" + std::to_string(full.local_endpoint().port());

  struct Case {
    const char* name;
    std::string target;
  };
  RelayTiming timing;
  timing.dial = 300ms;
  for (const Case& c : {Case{"refused", refusing}, Case{"never answers", silent},
                        Case{"name not found", "name.invalid:80"}}) {
    SCOPED_TRACE(c.name);
    StartRelay(c.target, timing);
    // More visitors than slots: each failed dial gives its slot back.
    std::vector<Seen*> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(&ReadAll(Visitor()));
    ASSERT_TRUE(
        RunUntil([&] { return std::ranges::all_of(seen, [](Seen* s) { return s->ended; }); }));
    for (Seen* s : seen) EXPECT_TRUE(s->bytes.empty());
    EndAttempt();
  }
}

// When the attempt ends, every pair is closed at both ends, whatever it was doing.
TEST_F(ForwardTcpTest, AttemptEndClosesEveryPair) {
  std::vector<Seen*> at_target;
  auto& target = AddTarget([&](tcp::socket socket) -> asio::awaitable<void> {
    Seen& seen = NewSeen();
    at_target.push_back(&seen);
    co_await testing::ReadToEnd(socket, seen);
  });
  StartRelay(target.address());
  std::vector<Seen*> at_visitor;
  for (int i = 0; i < 5; ++i) {
    ssh::Channel& visitor = Visitor();
    at_visitor.push_back(&ReadAll(visitor));
    if (i % 2 == 0) Send(visitor, Pattern(10 << 10, i), false);
  }
  ASSERT_TRUE(RunUntil([&] { return at_target.size() == 5; }));
  context_->Cancel();
  ASSERT_TRUE(RunUntil([&] {
    return std::ranges::all_of(at_visitor, [](Seen* s) { return s->ended; }) &&
           std::ranges::all_of(at_target, [](Seen* s) { return s->ended; });
  }));
  for (ssh::Channel& visitor : visitors_) EXPECT_TRUE(AwaitClosed(visitor));
}

// Nothing of the relay outlives it: once its listener has ended, it returns only after every
// visitor's task (and the task returning freed memory) has ended, here when the attempt's
// context is cancelled, since the target holds each pair open.
TEST_F(ForwardTcpTest, ItsVisitorTasksEndBeforeItReturns) {
  std::vector<Seen*> at_target;
  auto& target = AddTarget([&](tcp::socket socket) -> asio::awaitable<void> {
    Seen& seen = NewSeen();
    at_target.push_back(&seen);
    co_await testing::ReadToEnd(socket, seen);
  });
  RelayTiming timing;
  timing.memory_return = std::chrono::hours(1);
  StartRelay(target.address(), timing);
  std::vector<Seen*> at_visitor;
  for (int i = 0; i < 3; ++i) at_visitor.push_back(&ReadAll(Visitor()));
  ASSERT_TRUE(RunUntil([&] { return at_target.size() == 3; }));
  // The listener ends with the connection; the pairs stay open at the target.
  client_->Close();
  ASSERT_TRUE(
      RunUntil([&] { return std::ranges::all_of(at_visitor, [](Seen* s) { return s->ended; }); }));
  context_->Cancel();
  ASSERT_TRUE(RunUntil([&] { return relay_returned_; }));
  EXPECT_FALSE(context_held_at_return_) << "a task of the relay outlived it";
}

// The slots belong to one call: a second attempt serves its own 128 visitors while those of a
// first attempt still hold all of theirs.
TEST_F(ForwardTcpTest, SlotsAreCountedPerAttempt) {
  auto& target = AddTarget(testing::Echo);
  StartRelay(target.address());
  for (int i = 0; i < 128; ++i) ReadAll(Visitor());
  ASSERT_TRUE(RunUntil([&] { return target.accepted() == 128; }));
  // The next attempt: its own listener and relay on the same connection pair.
  std::optional<ssh::ForwardListener> second;
  Spawn([&]() -> asio::awaitable<void> {
    auto listener = co_await client_->ListenRemote("127.0.0.1", 0);
    if (listener) second.emplace(std::move(*listener));
  });
  ASSERT_TRUE(RunUntil([&] { return second.has_value(); }));
  bool second_returned = false;
  Spawn([&]() -> asio::awaitable<void> {
    co_await forwardTCP(context_->Child(), *second, target.address());
    second_returned = true;
  });
  // The service's forward for the second listener.
  Bytes extra;
  ssh::EncodeForwardedTcpip(extra, {"127.0.0.1", 8080, "192.0.2.7", 40001});
  std::optional<ssh::Channel> visitor;
  Spawn([&]() -> asio::awaitable<void> {
    auto opened = co_await service_->OpenChannel("forwarded-tcpip", extra);
    if (opened) visitor.emplace(std::move(*opened));
  });
  ASSERT_TRUE(RunUntil([&] { return visitor.has_value(); }));
  ExpectEchoed(*visitor, Pattern(5000, 9));
  EXPECT_EQ(target.accepted(), 129);
  EndAttempt();
  EXPECT_TRUE(second_returned);
}

}  // namespace
}  // namespace kx::client
