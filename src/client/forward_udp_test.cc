#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "client/forward.h"
#include "ssh/connection_messages.h"
#include "ssh/wire.h"
#include "tests/support/forward_fixture.h"
#include "tunnel/datagram.h"
#include "tunnel/names.h"

namespace kx::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::Pattern;

// A local UDP target on 127.0.0.1 (port 0) that records every datagram and, when echoing,
// sends it back to where it came from. The receive loop holds the state.
class UdpTarget {
 public:
  UdpTarget(asio::io_context& io, bool echo) : state_(std::make_shared<State>(io, echo)) {
    asio::co_spawn(io, receiveLoop(state_), asio::detached);
  }
  ~UdpTarget() { Close(); }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(state_->socket.local_endpoint().port());
  }
  const std::vector<Bytes>& received() const { return state_->received; }
  void Close() {
    std::error_code ignored;
    state_->socket.close(ignored);
  }

 private:
  struct State {
    State(asio::io_context& io, bool e)
        : socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), echo(e) {}
    udp::socket socket;
    bool echo;
    std::vector<Bytes> received;
  };

  static asio::awaitable<void> receiveLoop(std::shared_ptr<State> state) {
    Bytes buffer(65535);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] =
          co_await state->socket.async_receive_from(asio::buffer(buffer), from, testing::kUseTuple);
      if (ec) co_return;
      state->received.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
      if (state->echo) {
        co_await state->socket.async_send_to(asio::buffer(buffer.data(), n), from,
                                             testing::kUseTuple);
      }
    }
  }

  std::shared_ptr<State> state_;
};

// What the visitor's side of one flow saw: the datagrams that came back, and the end.
struct FlowSeen {
  std::vector<Bytes> datagrams;
  bool ended = false;
};

class ForwardUdpTest : public testing::RelayTest {
 protected:
  /// Starts an attempt's UDP relay toward `target` over a fresh client and service.
  void StartRelay(std::string target, RelayTiming timing = {}) {
    Connect();
    auto offers = client_->RegisterChannelType(tunnel::kUdpChannelType);
    ASSERT_TRUE(offers);
    offers_.emplace(std::move(*offers));
    // A context of the relay's own, which nothing but the relay and its tasks holds.
    auto relay_context = context_->Child();
    relay_context_ = relay_context;
    Spawn([this, target, timing, relay_context]() mutable -> asio::awaitable<void> {
      co_await forwardUDP(std::move(relay_context), *offers_, target, timing);
      relay_returned_ = true;
      context_held_at_return_ = !relay_context_.expired();
    });
  }

  void EndAttempt() override {
    RelayTest::EndAttempt();
    offers_.reset();
  }

  UdpTarget& AddTarget(bool echo) {
    return *udp_targets_.emplace_back(std::make_unique<UdpTarget>(io_, echo));
  }

  ssh::Channel& Flow() {
    ssh::Channel* channel = OpenVisitor(tunnel::kUdpChannelType);
    EXPECT_NE(channel, nullptr);
    return *channel;
  }

  /// Reads frames from `channel` until the flow ends.
  FlowSeen& ReadFrames(ssh::Channel& channel) {
    FlowSeen& seen = flow_seen_.emplace_back();
    Spawn([&channel, &seen]() -> asio::awaitable<void> {
      Bytes buffer(65535);
      for (;;) {
        auto payload = co_await tunnel::ReadDatagram(channel, buffer);
        if (!payload) break;
        seen.datagrams.emplace_back(payload->begin(), payload->end());
      }
      seen.ended = true;
    });
    return seen;
  }

  /// Sends each of `datagrams` as one frame, `gap` apart.
  void SendFrames(ssh::Channel& channel, std::vector<Bytes> datagrams,
                  std::chrono::milliseconds gap = 0ms) {
    Spawn([&channel, datagrams = std::move(datagrams), gap]() -> asio::awaitable<void> {
      asio::steady_timer pace(co_await asio::this_coro::executor);
      for (const Bytes& datagram : datagrams) {
        if (co_await tunnel::WriteDatagram(channel, datagram)) co_return;
        pace.expires_after(gap);
        co_await pace.async_wait(testing::kUseTuple);
      }
    });
  }

  std::optional<ssh::OfferQueue> offers_;
  bool relay_returned_ = false;
  // Whether anything still held the relay's context when the relay returned: a task of the
  // relay that outlived it.
  bool context_held_at_return_ = false;
  std::weak_ptr<net::Context> relay_context_;
  std::deque<FlowSeen> flow_seen_;
  std::deque<std::unique_ptr<UdpTarget>> udp_targets_;
};

// Datagrams of every size cross whole both ways, each as one datagram: empty ones as the
// frame 00 00 and as an empty UDP datagram, and the largest IPv4 payload.
TEST_F(ForwardUdpTest, DatagramsBothWaysWhole) {
  auto& target = AddTarget(/*echo=*/true);
  StartRelay(target.address());
  ssh::Channel& flow = Flow();
  FlowSeen& seen = ReadFrames(flow);
  const std::vector<Bytes> sent{Bytes{}, Pattern(1, 1),     Pattern(1400, 2),
                                Bytes{}, Pattern(65507, 3), Pattern(9, 5)};
  SendFrames(flow, sent);
  ASSERT_TRUE(RunUntil([&] { return seen.datagrams.size() == sent.size(); }));
  EXPECT_EQ(target.received(), sent);
  EXPECT_EQ(seen.datagrams, sent);
  EXPECT_FALSE(seen.ended);
}

// With 128 flows in progress the next channel is refused with reason 4 and "too many
// visitors", also when many arrive at once; once a flow has ended, a new one is accepted.
TEST_F(ForwardUdpTest, HundredTwentyNinthFlowRefusedUntilOneEnds) {
  auto& target = AddTarget(/*echo=*/true);
  StartRelay(target.address());
  std::vector<ssh::Channel*> held;
  for (int i = 0; i < 128; ++i) held.push_back(&Flow());

  std::vector<Error> failures(40);
  int answered = 0;
  for (auto& failure : failures) {
    Spawn([&]() -> asio::awaitable<void> {
      auto channel = co_await service_->OpenChannel(tunnel::kUdpChannelType);
      EXPECT_FALSE(channel);
      if (!channel) failure = channel.error();
      ++answered;
    });
  }
  ASSERT_TRUE(RunUntil([&] { return answered == 40; }));
  for (const auto& failure : failures) {
    EXPECT_EQ(failure.kind(), ErrorKind::kChannelRefused);
    EXPECT_EQ(failure.peer_code(), 4u);
    EXPECT_EQ(failure.peer_words(), "too many visitors");
  }

  // The held flows still carry datagrams.
  FlowSeen& seen = ReadFrames(*held[5]);
  SendFrames(*held[5], {Pattern(100, 7)});
  ASSERT_TRUE(RunUntil([&] { return seen.datagrams.size() == 1; }));

  EXPECT_TRUE(AwaitClosed(*held[0]));
  ssh::Channel& next = Flow();
  FlowSeen& next_seen = ReadFrames(next);
  SendFrames(next, {Pattern(10, 8)});
  ASSERT_TRUE(RunUntil([&] { return next_seen.datagrams.size() == 1; }));
  EXPECT_FALSE(relay_returned_);
}

// A target silent for the idle limit ends the flow, however much the visitor sends meanwhile;
// a target that is not listening (its port answers with ICMP port unreachable) is no
// different: the datagrams are lost and the flow lives until the idle limit.
TEST_F(ForwardUdpTest, SilentOrAbsentTargetEndsTheFlowAtTheIdleLimit) {
  udp::socket closed(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string absent = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto& silent = AddTarget(/*echo=*/false);
  struct Case {
    const char* name;
    std::string target;
  };
  RelayTiming timing;
  timing.udp_idle = 1500ms;
  for (const Case& c : {Case{"silent", silent.address()}, Case{"absent", absent}}) {
    SCOPED_TRACE(c.name);
    StartRelay(c.target, timing);
    // The idle limit counts from the flow's first receive, which opening the flow may already
    // have started: the clock is read before the flow opens.
    const auto start = Clock::now();
    ssh::Channel& flow = Flow();
    FlowSeen& seen = ReadFrames(flow);
    // Datagrams every 20 ms, for longer than the idle limit.
    SendFrames(flow, std::vector<Bytes>(150, Pattern(50)), 20ms);
    ASSERT_TRUE(RunUntil([&] { return seen.ended; }));
    EXPECT_GE(Clock::now() - start, timing.udp_idle);
    EXPECT_TRUE(seen.datagrams.empty());
    EXPECT_TRUE(AwaitClosed(flow));
    EndAttempt();
  }
  EXPECT_GE(silent.received().size(), 10u);
}

// A frame that announces more bytes than the channel delivers before its end ends the flow;
// nothing of it reaches the target, while the whole frame before it did.
TEST_F(ForwardUdpTest, FrameCutShortEndsTheFlow) {
  auto& target = AddTarget(/*echo=*/false);
  StartRelay(target.address());
  ssh::Channel& flow = Flow();
  FlowSeen& seen = ReadFrames(flow);
  Spawn([&]() -> asio::awaitable<void> {
    Bytes bytes{0, 3, 'a', 'b', 'c', 0, 100};
    const Bytes part = Pattern(10);
    bytes.insert(bytes.end(), part.begin(), part.end());
    EXPECT_FALSE(co_await testing::WriteAll(flow, bytes));
    EXPECT_TRUE(flow.ShutdownSend());
  });
  ASSERT_TRUE(RunUntil([&] { return seen.ended; }));
  EXPECT_EQ(target.received(), (std::vector<Bytes>{Bytes{'a', 'b', 'c'}}));
}

// From the target, datagrams up to the largest IPv4 payload reach the visitor whole; a larger
// one (only IPv6 carries it) ends the flow rather than being cut or split.
TEST_F(ForwardUdpTest, DatagramsFromTheTargetUpToTheLargestIpv4Payload) {
  udp::socket target(io_);
  std::error_code ec;
  target.open(udp::v6(), ec);
  if (!ec) target.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback";
  const std::string address = "[::1]:" + std::to_string(target.local_endpoint().port());
  for (std::size_t size : {std::size_t{65507}, std::size_t{65508}}) {
    SCOPED_TRACE(size);
    StartRelay(address);
    ssh::Channel& flow = Flow();
    FlowSeen& seen = ReadFrames(flow);
    SendFrames(flow, {Bytes{'?'}});
    // Answer the visitor's datagram with one of `size` bytes, then with a small one.
    udp::endpoint from;
    Bytes buffer(16);
    bool asked = false;
    target.async_receive_from(asio::buffer(buffer), from,
                              [&](std::error_code, std::size_t) { asked = true; });
    ASSERT_TRUE(RunUntil([&] { return asked; }));
    target.send_to(asio::buffer(Pattern(size)), from);
    target.send_to(asio::buffer(Pattern(3)), from);
    if (size <= tunnel::kMaxDatagram) {
      ASSERT_TRUE(RunUntil([&] { return seen.datagrams.size() == 2; }));
      EXPECT_EQ(seen.datagrams[0], Pattern(size));
      EXPECT_FALSE(seen.ended);
    } else {
      ASSERT_TRUE(RunUntil([&] { return seen.ended; }));
      EXPECT_TRUE(seen.datagrams.empty());
    }
    EndAttempt();
  }
}

// A channel request that wants a reply gets SSH_MSG_CHANNEL_FAILURE (RFC 4254 §5.4), and the
// flow goes on. The service here is a raw peer, since the connection layer sends no channel
// requests of its own.
TEST_F(ForwardUdpTest, ChannelRequestRefusedWhileTheFlowGoesOn) {
  auto& target = AddTarget(/*echo=*/false);
  auto [client_link, raw] = ssh::MemoryLink::Pair(io_.get_executor());
  client_.emplace(io_.get_executor(), std::move(client_link));
  auto offers = client_->RegisterChannelType(tunnel::kUdpChannelType);
  ASSERT_TRUE(offers);
  offers_.emplace(std::move(*offers));
  Spawn([this, &target]() -> asio::awaitable<void> {
    co_await forwardUDP(context_, *offers_, target.address());
  });
  std::vector<Bytes> received;
  bool raw_ended = false;
  Spawn([&raw, &received, &raw_ended]() -> asio::awaitable<void> {
    for (;;) {
      auto message = co_await raw->Receive();
      if (!message) break;
      received.emplace_back(message->begin(), message->end());
    }
    raw_ended = true;
  });
  auto send = [&](auto build) {
    Bytes message;
    build(ssh::Writer(message));
    ASSERT_TRUE(raw->Send({message}));
  };
  constexpr std::uint32_t kOurs = 7;
  send([](ssh::Writer w) {
    w.Byte(ssh::kMsgChannelOpen).String(tunnel::kUdpChannelType).Uint32(kOurs);
    w.Uint32(1 << 20).Uint32(32768);
  });
  ASSERT_TRUE(RunUntil([&] { return !received.empty(); }));
  ASSERT_EQ(received[0][0], ssh::kMsgChannelOpenConfirmation);
  const std::uint32_t theirs = (std::uint32_t{received[0][5]} << 24) |
                               (std::uint32_t{received[0][6]} << 16) |
                               (std::uint32_t{received[0][7]} << 8) | received[0][8];
  const Bytes frame{0, 2, 'h', 'i'};
  auto data = [&](ssh::Writer w) { w.Byte(ssh::kMsgChannelData).Uint32(theirs).String(frame); };
  send(data);
  send([&](ssh::Writer w) {
    w.Byte(ssh::kMsgChannelRequest).Uint32(theirs).String("env").Bool(true);
    w.String("NAME").String("value");
  });
  send(data);
  ASSERT_TRUE(RunUntil([&] { return target.received().size() == 2; }));
  EXPECT_EQ(target.received()[1], (Bytes{'h', 'i'}));
  Bytes failure;
  ssh::Writer(failure).Byte(ssh::kMsgChannelFailure).Uint32(kOurs);
  EXPECT_NE(std::ranges::find(received, failure), received.end());
  raw->Close();
  EXPECT_TRUE(RunUntil([&] { return raw_ended; }));
}

// Nothing of the relay outlives it: once its queue has ended, it returns only after every
// flow's task and the task returning freed memory have ended, here when the attempt's context
// is cancelled, since that holds the memory's return back.
TEST_F(ForwardUdpTest, ItsFlowTasksEndBeforeItReturns) {
  auto& target = AddTarget(/*echo=*/true);
  RelayTiming timing;
  timing.memory_return = std::chrono::hours(1);
  StartRelay(target.address(), timing);
  std::vector<FlowSeen*> seen;
  for (int i = 0; i < 3; ++i) {
    ssh::Channel& flow = Flow();
    seen.push_back(&ReadFrames(flow));
    SendFrames(flow, {Pattern(20, i)});
  }
  ASSERT_TRUE(RunUntil([&] {
    return std::ranges::all_of(seen, [](FlowSeen* s) { return s->datagrams.size() == 1; });
  }));
  client_->Close();
  ASSERT_TRUE(
      RunUntil([&] { return std::ranges::all_of(seen, [](FlowSeen* s) { return s->ended; }); }));
  context_->Cancel();
  ASSERT_TRUE(RunUntil([&] { return relay_returned_; }));
  EXPECT_FALSE(context_held_at_return_) << "a task of the relay outlived it";
}

// When the attempt ends, every flow is closed.
TEST_F(ForwardUdpTest, AttemptEndClosesEveryFlow) {
  auto& target = AddTarget(/*echo=*/true);
  StartRelay(target.address());
  std::vector<FlowSeen*> seen;
  for (int i = 0; i < 4; ++i) {
    ssh::Channel& flow = Flow();
    seen.push_back(&ReadFrames(flow));
    SendFrames(flow, {Pattern(20, i)});
  }
  ASSERT_TRUE(RunUntil([&] {
    return std::ranges::all_of(seen, [](FlowSeen* s) { return s->datagrams.size() == 1; });
  }));
  context_->Cancel();
  ASSERT_TRUE(
      RunUntil([&] { return std::ranges::all_of(seen, [](FlowSeen* s) { return s->ended; }); }));
  for (ssh::Channel& flow : visitors_) EXPECT_TRUE(AwaitClosed(flow));
}

}  // namespace
}  // namespace kx::client
