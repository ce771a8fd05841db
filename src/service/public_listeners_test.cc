#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>

#include "net/event.h"
#include "service/public_tcp.h"
#include "service/public_tcp_impl.h"
#include "service/public_udp.h"
#include "service/stream_channels.h"
#include "tests/support/async.h"

namespace kx::service {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using kx::testing::RunToEnd;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");
// The listener with loopback sockets for the client's channels.
using TcpPublicListener = BasicTcpPublicListener<tcp::socket>;

// The tunnel client's side, faked: each channel the listener opens is a loopback TCP
// connection that the test accepts from `client_side`.
class FakePeer : public TcpVisitorPeer<tcp::socket>, public UdpFlowPeer {
 public:
  explicit FakePeer(asio::io_context& io)
      : io_(io),
        client_side(io, {kLoopback, 0}),
        held(io.get_executor()),
        opened(io.get_executor()),
        ended(io.get_executor()) {}

  asio::awaitable<Result<tcp::socket>> OpenTcpVisitor(std::uint16_t bound_port,
                                                      tcp::endpoint visitor) override {
    opened_tcp.push_back({bound_port, visitor});
    opened.Notify();
    while (hold_tcp) co_await held.Wait();
    if (refuse) co_return Fail("refused");
    co_return co_await connect();
  }

  asio::awaitable<Result<std::unique_ptr<FlowChannel>>> OpenUdpFlow(udp::endpoint visitor,
                                                                    bool& client_full) override {
    opened_udp.push_back(visitor);
    opened.Notify();
    while (hold_udp) co_await held.Wait();
    if (refused_udp.contains(visitor.port())) co_return Fail("refused");
    // As kx does: no free place, or (refuse_as_full) one not let go yet.
    if (outstanding >= capacity || refuse_as_full > 0) {
      if (refuse_as_full > 0) --refuse_as_full;
      ++full_refusals;
      client_full = true;
      co_return Fail("too many visitors");
    }
    ++outstanding;
    most_outstanding = std::max(most_outstanding, outstanding);
    auto socket = co_await connect();
    if (!socket) {
      --outstanding;
      co_return std::unexpected(socket.error());
    }
    co_return std::make_unique<CountedFlowChannel>(*this, std::move(*socket));
  }

  // A flow's channel that gives its place at the fake client back when it is closed.
  class CountedFlowChannel final : public FlowChannel {
   public:
    CountedFlowChannel(FakePeer& peer, tcp::socket socket)
        : peer_(peer), inner_(std::move(socket)) {}
    ~CountedFlowChannel() override { Close(); }
    asio::awaitable<Result<ByteView>> ReadDatagram(MutableByteView buffer) override {
      return inner_.ReadDatagram(buffer);
    }
    asio::awaitable<Result<void>> WriteDatagram(ByteView payload) override {
      return inner_.WriteDatagram(payload);
    }
    void Close() override {
      inner_.Close();
      if (!closed_) --peer_.outstanding;
      closed_ = true;
    }

   private:
    FakePeer& peer_;
    StreamFlowChannel<tcp::socket> inner_;
    bool closed_ = false;
  };

  // Waits until the listener has asked for `count` TCP visitors' channels in all.
  asio::awaitable<void> waitForTcpOffers(std::size_t count) {
    while (opened_tcp.size() < count) co_await opened.Wait();
  }

  void Release() {
    hold_tcp = hold_udp = false;
    held.Notify();
  }

  // Waits until the listener has asked for `count` UDP flows in all.
  asio::awaitable<void> waitForUdpOffers(std::size_t count) {
    while (opened_udp.size() < count) co_await opened.Wait();
  }

  asio::awaitable<Result<tcp::socket>> connect() {
    tcp::socket socket(io_);
    auto [ec] = co_await socket.async_connect(client_side.local_endpoint(), kTuple);
    if (ec) co_return Fail("connect");
    co_return std::move(socket);
  }

  asio::io_context& io_;
  tcp::acceptor client_side;
  bool refuse = false;
  std::set<std::uint16_t> refused_udp;
  std::vector<std::pair<std::uint16_t, tcp::endpoint>> opened_tcp;
  std::vector<udp::endpoint> opened_udp;
  // While set, TCP / UDP channel offers go unanswered; `held` announces that one was cleared.
  bool hold_tcp = false;
  bool hold_udp = false;
  net::Event held;
  net::Event opened;  // notified at each channel offer
  // UDP flow places at the client: flows offered or open and not closed by the listener, the
  // most there ever were, how many more it takes, and offers refused as full (refuse_as_full:
  // so many more to refuse whatever the count).
  std::size_t outstanding = 0;
  std::size_t most_outstanding = 0;
  std::size_t capacity = 1000;
  std::size_t full_refusals = 0;
  int refuse_as_full = 0;
  // Flows whose echo (echoEveryFlow) has ended.
  std::size_t flows_ended = 0;
  net::Event ended;
};

asio::awaitable<std::string> readAll(tcp::socket& socket) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    out.append(buffer, n);
    if (ec) co_return out;
  }
}

TEST(TcpPublicListenerTest, VisitorBytesFlowBothWaysWithHalfClose) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    auto listener = TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer).value();

    tcp::socket visitor(io);
    co_await visitor.async_connect({kLoopback, listener->port()}, asio::use_awaitable);
    auto client = co_await peer->client_side.async_accept(asio::use_awaitable);
    co_await asio::async_write(visitor, asio::buffer(std::string("request")), asio::use_awaitable);
    visitor.shutdown(tcp::socket::shutdown_send);

    // The client reads the request and the visitor's EOF, and can still answer.
    EXPECT_EQ(co_await readAll(client), "request");
    co_await asio::async_write(client, asio::buffer(std::string("response")), asio::use_awaitable);
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await readAll(visitor), "response");

    KX_CO_ASSERT(peer->opened_tcp.size() == 1u);
    EXPECT_EQ(peer->opened_tcp[0].first, listener->port());
    EXPECT_EQ(peer->opened_tcp[0].second, visitor.local_endpoint()) << "originator = visitor";
    EXPECT_EQ(listener->counts().total, 1u);
    listener->Close();
  }());
}

TEST(TcpPublicListenerTest, ClientEofFirstThenVisitorKeepsSending) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    auto listener = TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer).value();
    tcp::socket visitor(io);
    co_await visitor.async_connect({kLoopback, listener->port()}, asio::use_awaitable);
    auto client = co_await peer->client_side.async_accept(asio::use_awaitable);

    co_await asio::async_write(client, asio::buffer(std::string("banner")), asio::use_awaitable);
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await readAll(visitor), "banner");
    co_await asio::async_write(visitor, asio::buffer(std::string("late")), asio::use_awaitable);
    visitor.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await readAll(client), "late");
    listener->Close();
  }());
}

TEST(TcpPublicListenerTest, CloseEndsEveryVisitorAndRefusalClosesAtOnce) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    auto listener = TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer).value();
    const auto port = listener->port();

    std::deque<tcp::socket> visitors, clients;
    for (int i = 0; i < 3; ++i) {
      visitors.emplace_back(io);
      co_await visitors.back().async_connect({kLoopback, port}, asio::use_awaitable);
      clients.push_back(co_await peer->client_side.async_accept(asio::use_awaitable));
    }
    EXPECT_EQ(listener->counts().active, 3u);
    listener->Close();
    for (auto& v : visitors) EXPECT_EQ(co_await readAll(v), "");
    for (auto& c : clients) EXPECT_EQ(co_await readAll(c), "");
    tcp::socket late(io);
    auto [ec] = co_await late.async_connect({kLoopback, port}, kTuple);
    EXPECT_TRUE(ec) << "the public port is closed";

    // A refused channel closes the visitor without data.
    peer->refuse = true;
    auto refusing = TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer).value();
    tcp::socket refused(io);
    co_await refused.async_connect({kLoopback, refusing->port()}, asio::use_awaitable);
    EXPECT_EQ(co_await readAll(refused), "");
    EXPECT_EQ(refusing->counts().active, 0u);
    refusing->Close();
  }());
}

// Close() ends every coroutine of a tunnel's public port and Join() returns once all have
// ended, with nothing of the port left to run: a visitor (or UDP flow) whose bytes flow, and
// one whose channel the peer holds back and would never give.
TEST(PublicListenersTest, JoinAfterCloseAwaitsEveryVisitor) {
  for (const bool tcp_port : {true, false}) {
    SCOPED_TRACE(tcp_port ? "tcp" : "udp");
    asio::io_context io;
    auto peer = std::make_shared<FakePeer>(io);
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(16);
      if (tcp_port) {
        auto listener = TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer).value();
        const tcp::endpoint public_address(kLoopback, listener->port());
        tcp::socket flowing(io), held(io);
        co_await flowing.async_connect(public_address, asio::use_awaitable);
        auto client = co_await peer->client_side.async_accept(asio::use_awaitable);
        co_await asio::async_write(flowing, asio::buffer(std::string("x")), asio::use_awaitable);
        co_await asio::async_read(client, asio::buffer(buffer, 1), asio::use_awaitable);
        peer->hold_tcp = true;
        co_await held.async_connect(public_address, asio::use_awaitable);
        co_await peer->waitForTcpOffers(2);
        listener->Close();
        co_await listener->Join();
        EXPECT_EQ(listener->counts().active, 0u) << "a visitor's coroutine outlived the join";
      } else {
        auto socket = UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer).value();
        const udp::endpoint public_address(kLoopback, socket->port());
        udp::socket flowing(io, {kLoopback, 0}), held(io, {kLoopback, 0});
        co_await flowing.async_send_to(asio::buffer(std::string("x")), public_address,
                                       asio::use_awaitable);
        auto client = co_await peer->client_side.async_accept(asio::use_awaitable);
        KX_CO_ASSERT(co_await tunnel::ReadDatagram(client, buffer));
        peer->hold_udp = true;
        co_await held.async_send_to(asio::buffer(std::string("y")), public_address,
                                    asio::use_awaitable);
        co_await peer->waitForUdpOffers(2);
        socket->Close();
        co_await socket->Join();
        EXPECT_EQ(socket->counts().active, 0u) << "a flow's coroutine outlived the join";
      }
    }());
    EXPECT_TRUE(kx::testing::NothingScheduled(io)) << "something of the port still runs";
  }
}

// A visitor connection from `source` (any loopback address) to the public port.
asio::awaitable<tcp::socket> connectFrom(asio::io_context& io, const char* source,
                                         std::uint16_t port) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({kLoopback, port}, asio::use_awaitable);
  co_return socket;
}

// Visitors are capped per source network and per tunnel, unanswered offers included; an
// unanswered offer closes its visitor at its deadline, yet holds the place until the client
// answers at last. The metrics count each refusal by its cap, and the visitors.
TEST(TcpPublicListenerTest, VisitorsAreCappedPerSourceAndTunnelAndUnansweredOffersClosed) {
  asio::io_context io;
  RunToEnd(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = std::make_shared<FakePeer>(io);
        peer->hold_tcp = true;
        TcpLimits limits;
        limits.visitors_per_source = 2;
        limits.visitors = 3;
        limits.offer_wait = std::chrono::milliseconds(200);
        limits.place_wait = {};  // past a share: closed at once
        auto metrics = std::make_shared<Metrics>();
        auto listener =
            TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer, limits, {}, metrics)
                .value();
        const auto port = listener->port();

        std::deque<tcp::socket> pending;
        pending.push_back(co_await connectFrom(io, "127.0.0.1", port));
        pending.push_back(co_await connectFrom(io, "127.0.0.1", port));
        co_await peer->waitForTcpOffers(2);
        // The source's third is closed at once, without an offer.
        auto third = co_await connectFrom(io, "127.0.0.1", port);
        EXPECT_EQ(co_await readAll(third), "");
        EXPECT_EQ(metrics->refusals(Limit::kTcpVisitorsPerSource), 1u);
        EXPECT_EQ(metrics->refusals(Limit::kTcpVisitors), 0u);
        // Another source has room until the tunnel is full.
        pending.push_back(co_await connectFrom(io, "127.0.0.2", port));
        co_await peer->waitForTcpOffers(3);
        auto past_tunnel = co_await connectFrom(io, "127.0.0.3", port);
        EXPECT_EQ(co_await readAll(past_tunnel), "");
        EXPECT_EQ(peer->opened_tcp.size(), 3u) << "a visitor past a cap made an offer";
        EXPECT_EQ(metrics->refusals(Limit::kTcpVisitors), 1u);
        EXPECT_EQ(metrics->tcp_visitors.value(), 3);

        // The deadline closes the waiting visitors; their places stay taken.
        for (auto& visitor : pending) EXPECT_EQ(co_await readAll(visitor), "");
        auto while_held = co_await connectFrom(io, "127.0.0.4", port);
        EXPECT_EQ(co_await readAll(while_held), "");
        EXPECT_EQ(peer->opened_tcp.size(), 3u);

        // The late answers' channels are closed at once; then the places are free again.
        peer->Release();
        for (int i = 0; i < 3; ++i) {
          auto late = co_await peer->client_side.async_accept(asio::use_awaitable);
          EXPECT_EQ(co_await readAll(late), "") << "a late channel stays open";
        }
        auto fresh = co_await connectFrom(io, "127.0.0.1", port);
        auto client = co_await peer->client_side.async_accept(asio::use_awaitable);
        co_await asio::async_write(fresh, asio::buffer(std::string("hi")), asio::use_awaitable);
        fresh.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await readAll(client), "hi");
        EXPECT_EQ(peer->opened_tcp.size(), 4u);
        listener->Close();
        co_await listener->Join();
        EXPECT_EQ(metrics->refusals(Limit::kTcpVisitors), 2u);
        EXPECT_EQ(metrics->tcp_visitors.value(), 0);
        EXPECT_EQ(metrics->tcp_visitors_total.value(), 4u);
        EXPECT_EQ(metrics->visitor_to_client_bytes.value(), 2u);
        EXPECT_EQ(metrics->client_to_visitor_bytes.value(), 0u);
      }(),
      std::chrono::seconds(20));
}

// Visitors from a proxy count as the client their PROXY header names, in the shares and the
// offer, and their bytes after the header reach the client whole; a visitor from the proxy
// without a valid header, or with none in time, is closed without an offer; other addresses
// are served as they come, a header of theirs being just bytes.
TEST(TcpPublicListenerTest, VisitorsFromAProxyCountAsTheClientTheirHeaderNames) {
  asio::io_context io;
  RunToEnd(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = std::make_shared<FakePeer>(io);
        TcpLimits limits;
        limits.visitors_per_source = 1;
        limits.place_wait = {};  // past a share: closed at once
        limits.offer_wait = std::chrono::milliseconds(200);
        auto listener = TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer, limits,
                                                {*ParseNetwork("127.0.0.1")})
                            .value();
        const auto port = listener->port();
        const auto header = [](const std::string& source) {
          return "PROXY TCP4 " + source + " 192.0.2.1 5000 80\r\n";
        };

        auto first = co_await connectFrom(io, "127.0.0.1", port);
        co_await asio::async_write(first, asio::buffer(header("192.0.2.7") + "hello"),
                                   asio::use_awaitable);
        first.shutdown(tcp::socket::shutdown_send);
        auto first_client = co_await peer->client_side.async_accept(asio::use_awaitable);
        EXPECT_EQ(co_await readAll(first_client), "hello");
        KX_CO_ASSERT(peer->opened_tcp.size() == 1u);
        EXPECT_EQ(peer->opened_tcp[0].second,
                  tcp::endpoint(asio::ip::make_address("192.0.2.7"), 5000));

        // 192.0.2.7's place is taken (its first visitor is still open); 192.0.2.8 has its own.
        auto again = co_await connectFrom(io, "127.0.0.1", port);
        co_await asio::async_write(again, asio::buffer(header("192.0.2.7")), asio::use_awaitable);
        EXPECT_EQ(co_await readAll(again), "");
        auto other = co_await connectFrom(io, "127.0.0.1", port);
        co_await asio::async_write(other, asio::buffer(header("192.0.2.8")), asio::use_awaitable);
        co_await peer->waitForTcpOffers(2);
        EXPECT_EQ(peer->opened_tcp[1].second.address().to_string(), "192.0.2.8");

        auto bare = co_await connectFrom(io, "127.0.0.1", port);
        co_await asio::async_write(bare, asio::buffer(std::string("GET / HTTP/1.1\r\n")),
                                   asio::use_awaitable);
        EXPECT_EQ(co_await readAll(bare), "");
        auto silent = co_await connectFrom(io, "127.0.0.1", port);
        EXPECT_EQ(co_await readAll(silent), "");  // closed when the offer's time is up

        auto direct = co_await connectFrom(io, "127.0.0.2", port);
        co_await asio::async_write(direct, asio::buffer(header("192.0.2.9")), asio::use_awaitable);
        direct.shutdown(tcp::socket::shutdown_send);
        co_await peer->client_side.async_accept(asio::use_awaitable);  // the second one's
        auto direct_client = co_await peer->client_side.async_accept(asio::use_awaitable);
        EXPECT_EQ(co_await readAll(direct_client), header("192.0.2.9"));
        KX_CO_ASSERT(peer->opened_tcp.size() == 3u);
        EXPECT_EQ(peer->opened_tcp[2].second, direct.local_endpoint());
        listener->Close();
      }(),
      std::chrono::seconds(20));
}

// A visitor past its source's share waits for a place and is served once one frees, the longest
// waiting first; past the share of the waiting it is closed at once, and one whose wait runs out
// is closed without an offer.
TEST(TcpPublicListenerTest, VisitorPastItsShareWaitsForAPlace) {
  asio::io_context io;
  RunToEnd(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = std::make_shared<FakePeer>(io);
        TcpLimits limits;
        limits.visitors_per_source = 1;
        limits.waiting_per_source = 1;
        limits.place_wait = std::chrono::seconds(30);
        auto listener =
            TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer, limits).value();
        const auto port = listener->port();

        auto first = co_await connectFrom(io, "127.0.0.1", port);
        auto first_client = co_await peer->client_side.async_accept(asio::use_awaitable);
        auto second = co_await connectFrom(io, "127.0.0.1", port);
        // Past the waiting share: closed at once. The listener took the second before it.
        auto third = co_await connectFrom(io, "127.0.0.1", port);
        EXPECT_EQ(co_await readAll(third), "");
        EXPECT_EQ(peer->opened_tcp.size(), 1u) << "a visitor past its share made an offer";

        // The first leaves; the waiting one gets its place and its channel.
        first.close();
        EXPECT_EQ(co_await readAll(first_client), "");
        first_client.close();
        auto second_client = co_await peer->client_side.async_accept(asio::use_awaitable);
        co_await asio::async_write(second, asio::buffer(std::string("hi")), asio::use_awaitable);
        second.shutdown(tcp::socket::shutdown_send);
        std::string got(2, '\0');
        co_await asio::async_read(second_client, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(got, "hi");
        EXPECT_EQ(peer->opened_tcp.size(), 2u);
        listener->Close();
        co_await listener->Join();
      }(),
      std::chrono::seconds(20));

  asio::io_context timed_out;
  RunToEnd(
      timed_out,
      [&]() -> asio::awaitable<void> {
        auto peer = std::make_shared<FakePeer>(timed_out);
        peer->hold_tcp = true;
        TcpLimits limits;
        limits.visitors_per_source = 1;
        limits.place_wait = std::chrono::milliseconds(200);
        auto listener =
            TcpPublicListener::Open(timed_out.get_executor(), {kLoopback, 0}, peer, limits).value();
        auto holder = co_await connectFrom(timed_out, "127.0.0.1", listener->port());
        co_await peer->waitForTcpOffers(1);
        auto late = co_await connectFrom(timed_out, "127.0.0.1", listener->port());
        EXPECT_EQ(co_await readAll(late), "");
        EXPECT_EQ(peer->opened_tcp.size(), 1u);
        listener->Close();
        peer->Release();
        co_await listener->Join();
      }(),
      std::chrono::seconds(20));
}

// A visitor that neither sends nor reads is closed after the idle limit, and after the shorter
// one once a direction is over; one that keeps exchanging bytes is not.
TEST(TcpPublicListenerTest, IdleVisitorsAreClosed) {
  enum class Quiet { kSilent, kHalfClosed, kNotReading };
  struct Case {
    const char* name;
    Quiet quiet;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds half_closed_idle;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"silent both ways", Quiet::kSilent, milliseconds(300), milliseconds(60'000)},
      {"half-closed visitor", Quiet::kHalfClosed, milliseconds(60'000), milliseconds(300)},
      {"visitor that does not read", Quiet::kNotReading, milliseconds(300), milliseconds(60'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunToEnd(
        io,
        [&]() -> asio::awaitable<void> {
          auto peer = std::make_shared<FakePeer>(io);
          TcpLimits limits;
          limits.idle = c.idle;
          limits.half_closed_idle = c.half_closed_idle;
          auto listener =
              TcpPublicListener::Open(io.get_executor(), {kLoopback, 0}, peer, limits).value();
          tcp::socket visitor(io);
          co_await visitor.async_connect({kLoopback, listener->port()}, asio::use_awaitable);
          auto client = co_await peer->client_side.async_accept(asio::use_awaitable);

          // Bytes both ways, for longer than the idle limit, keep the visitor.
          if (c.quiet == Quiet::kSilent) {
            asio::steady_timer pause(io);
            char byte = 0;
            for (int i = 0; i < 8; ++i) {
              co_await asio::async_write(visitor, asio::buffer("p", 1), asio::use_awaitable);
              co_await asio::async_read(client, asio::buffer(&byte, 1), asio::use_awaitable);
              co_await asio::async_write(client, asio::buffer("q", 1), asio::use_awaitable);
              co_await asio::async_read(visitor, asio::buffer(&byte, 1), asio::use_awaitable);
              pause.expires_after(c.idle / 3);
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
          if (c.quiet == Quiet::kHalfClosed) {
            co_await asio::async_write(visitor, asio::buffer("x", 1), asio::use_awaitable);
            visitor.shutdown(tcp::socket::shutdown_send);
          }
          if (c.quiet == Quiet::kNotReading) {
            // The client pushes until the visitor's unread bytes stop it; then it waits.
            std::vector<char> chunk(1 << 16, 'd');
            for (;;) {
              auto [ec, n] = co_await asio::async_write(client, asio::buffer(chunk), kTuple);
              if (ec) break;
            }
          }
          // The visitor is closed, and with it the channel: each side reads to its end.
          if (c.quiet == Quiet::kHalfClosed) {
            EXPECT_EQ(co_await readAll(client), "x");
            EXPECT_EQ(co_await readAll(visitor), "");
          } else if (c.quiet == Quiet::kSilent) {
            EXPECT_EQ(co_await readAll(client), "");
          }
          listener->Close();
        }(),
        std::chrono::seconds(20));
  }
}

// The tunnel client's side of one UDP flow: echoes each datagram with a prefix.
asio::awaitable<void> echoFlow(tcp::socket socket, std::string prefix, int count) {
  std::vector<std::uint8_t> buffer(65535);
  for (int i = 0; i < count; ++i) {
    auto payload = co_await tunnel::ReadDatagram(socket, buffer);
    if (!payload) co_return;
    std::string answer = prefix + std::string(AsText(*payload));
    EXPECT_FALSE(co_await tunnel::WriteDatagram(socket, AsBytes(answer)));
  }
}

asio::awaitable<std::string> receive(udp::socket& socket) {
  std::vector<char> buffer(65535);
  const std::size_t n = co_await socket.async_receive(asio::buffer(buffer), asio::use_awaitable);
  co_return std::string(buffer.data(), n);
}

TEST(UdpPublicSocketTest, FlowPerVisitorWithEmptyDatagrams) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    auto metrics = std::make_shared<Metrics>();
    auto socket =
        UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, {}, metrics).value();
    const udp::endpoint public_address(kLoopback, socket->port());

    udp::socket a(io, {kLoopback, 0}), b(io, {kLoopback, 0});
    a.connect(public_address);
    b.connect(public_address);
    // Flow A: two datagrams (one empty) before the client side even accepts.
    co_await a.async_send(asio::buffer(std::string("a1")), asio::use_awaitable);
    co_await a.async_send(asio::buffer(std::string()), asio::use_awaitable);
    auto flow_a = co_await peer->client_side.async_accept(asio::use_awaitable);
    asio::co_spawn(io, echoFlow(std::move(flow_a), "A:", 3), asio::detached);
    EXPECT_EQ(co_await receive(a), "A:a1");
    EXPECT_EQ(co_await receive(a), "A:");

    co_await b.async_send(asio::buffer(std::string("b1")), asio::use_awaitable);
    auto flow_b = co_await peer->client_side.async_accept(asio::use_awaitable);
    asio::co_spawn(io, echoFlow(std::move(flow_b), "B:", 1), asio::detached);
    EXPECT_EQ(co_await receive(b), "B:b1");
    co_await a.async_send(asio::buffer(std::string("a3")), asio::use_awaitable);
    EXPECT_EQ(co_await receive(a), "A:a3");

    KX_CO_ASSERT(peer->opened_udp.size() == 2u);
    EXPECT_EQ(peer->opened_udp[0], a.local_endpoint());
    EXPECT_EQ(peer->opened_udp[1], b.local_endpoint());
    EXPECT_EQ(socket->counts().total, 2u);
    socket->Close();
    co_await socket->Join();
    // Payloads alone: "a1", "", "b1", "a3" one way; "A:a1", "A:", "B:b1", "A:a3" the other.
    EXPECT_EQ(metrics->visitor_to_client_bytes.value(), 6u);
    EXPECT_EQ(metrics->client_to_visitor_bytes.value(), 14u);
    EXPECT_EQ(metrics->udp_flows.value(), 0);
    EXPECT_EQ(metrics->udp_flows_total.value(), 2u);
  }());
}

// Over IPv6 a visitor can send a datagram longer than a tunnel frame carries: it is dropped,
// and the flow goes on with the next one.
TEST(UdpPublicSocketTest, ADatagramTooLongForTheTunnelIsDroppedAndTheFlowGoesOn) {
  const auto loopback6 = asio::ip::make_address("::1");
  {
    asio::io_context probe;
    std::error_code ec;
    udp::socket socket(probe);
    socket.open(udp::v6(), ec);
    if (!ec) socket.bind({loopback6, 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    auto socket = UdpPublicSocket::Open(io.get_executor(), {loopback6, 0}, peer).value();
    udp::socket visitor(io, {loopback6, 0});
    visitor.connect({loopback6, socket->port()});
    const std::string too_long(tunnel::kMaxDatagram + 1, 'x');
    co_await visitor.async_send(asio::buffer(too_long), asio::use_awaitable);
    co_await visitor.async_send(asio::buffer(std::string("after")), asio::use_awaitable);
    auto flow = co_await peer->client_side.async_accept(asio::use_awaitable);
    asio::co_spawn(io, echoFlow(std::move(flow), "V:", 1), asio::detached);
    EXPECT_EQ(co_await receive(visitor), "V:after");
    EXPECT_EQ(peer->opened_udp.size(), 1u);
    socket->Close();
  }());
}

TEST(UdpPublicSocketTest, RefusedVisitorIsDroppedAndIdleFlowsEnd) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    UdpLimits limits;
    limits.flow_idle = std::chrono::milliseconds(300);
    limits.new_flow_idle = std::chrono::milliseconds(300);
    auto socket = UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, limits).value();
    const udp::endpoint public_address(kLoopback, socket->port());

    udp::socket refused(io, {kLoopback, 0}), good(io, {kLoopback, 0});
    refused.connect(public_address);
    good.connect(public_address);
    peer->refused_udp.insert(refused.local_endpoint().port());
    for (int i = 0; i < 3; ++i) {
      co_await refused.async_send(asio::buffer(std::string("x")), asio::use_awaitable);
    }
    co_await good.async_send(asio::buffer(std::string("g")), asio::use_awaitable);
    auto flow = co_await peer->client_side.async_accept(asio::use_awaitable);
    std::vector<std::uint8_t> buffer(16);
    auto first = co_await tunnel::ReadDatagram(flow, buffer);
    KX_CO_ASSERT(first);
    EXPECT_EQ(AsText(*first), "g");
    // The refused visitor's datagrams arrived before "g" and asked only once.
    KX_CO_ASSERT(peer->opened_udp.size() == 2u);
    EXPECT_EQ(peer->opened_udp[0], refused.local_endpoint());

    // With no traffic the flow ends: the client side sees its channel close.
    auto end = co_await tunnel::ReadDatagram(flow, buffer);
    EXPECT_FALSE(end);
    EXPECT_EQ(socket->counts().active, 0u);

    // After the refusal idles out, the visitor is asked for again.
    peer->refused_udp.clear();
    co_await refused.async_send(asio::buffer(std::string("again")), asio::use_awaitable);
    auto second = co_await peer->client_side.async_accept(asio::use_awaitable);
    auto again = co_await tunnel::ReadDatagram(second, buffer);
    KX_CO_ASSERT(again);
    EXPECT_EQ(AsText(*again), "again");
    socket->Close();
  }());
}

// A client that never answers: a source past its share gives up its own oldest flow, yet the
// client is never offered more than the tunnel's channel places, since an offer holds its
// place until answered; every offer is forgotten after its deadline with the datagrams it
// queued, the late answers' channels are closed at once, and then flows are served again.
TEST(UdpPublicSocketTest, UnansweredOffersHoldTheirPlacesAndAreForgotten) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    peer->hold_udp = true;
    UdpLimits limits;
    limits.flows_per_source = 3;
    limits.channels = 4;
    limits.offer_wait = std::chrono::milliseconds(100);
    auto socket = UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, limits).value();
    const udp::endpoint public_address(kLoopback, socket->port());

    std::vector<std::unique_ptr<udp::socket>> same_source;
    for (int i = 0; i < 5; ++i) {
      same_source.push_back(std::make_unique<udp::socket>(io, udp::endpoint(kLoopback, 0)));
      co_await same_source.back()->async_send_to(asio::buffer(std::string("old")), public_address,
                                                 asio::use_awaitable);
    }
    udp::socket other_source(io, {asio::ip::make_address("127.0.0.2"), 0});
    co_await other_source.async_send_to(asio::buffer(std::string("x")), public_address,
                                        asio::use_awaitable);
    // The fourth of the source ends the first; the fifth and the other source's flow wait for
    // a place that the unanswered offers never give back.
    co_await peer->waitForUdpOffers(4);
    asio::steady_timer past_deadline(io, 3 * limits.offer_wait);
    co_await past_deadline.async_wait(asio::use_awaitable);
    KX_CO_ASSERT(peer->opened_udp.size() == 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(peer->opened_udp[i], same_source[i]->local_endpoint());

    // Past every deadline the flows are forgotten; the late answers get channels that are
    // closed at once, without the queued datagrams.
    peer->Release();
    std::vector<std::uint8_t> buffer(16);
    for (int i = 0; i < 4; ++i) {
      auto late = co_await peer->client_side.async_accept(asio::use_awaitable);
      EXPECT_FALSE(co_await tunnel::ReadDatagram(late, buffer)) << "a forgotten flow's datagram";
    }

    // With the answers in, the visitor's next datagram starts a new flow.
    co_await same_source[4]->async_send_to(asio::buffer(std::string("new")), public_address,
                                           asio::use_awaitable);
    auto fresh = co_await peer->client_side.async_accept(asio::use_awaitable);
    auto datagram = co_await tunnel::ReadDatagram(fresh, buffer);
    KX_CO_ASSERT(datagram);
    EXPECT_EQ(AsText(*datagram), "new");
    EXPECT_EQ(peer->opened_udp.size(), 5u);
    socket->Close();
  }());
}

// The tunnel client's side of every UDP flow: accepts each channel and echoes its datagrams
// with a prefix until the channel ends; `ended` is notified as each one does.
asio::awaitable<void> echoEveryFlow(FakePeer& peer, std::string prefix) {
  for (;;) {
    auto [ec, socket] = co_await peer.client_side.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(
        peer.io_,
        [&peer, prefix, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          co_await echoFlow(std::move(s), prefix, 1 << 20);
          ++peer.flows_ended;
          peer.ended.Notify();
        },
        asio::detached);
  }
}

// One exchange from `visitor`: a datagram out, its echo back.
asio::awaitable<std::string> exchange(udp::socket& visitor, const udp::endpoint& to,
                                      std::string payload) {
  co_await visitor.async_send_to(asio::buffer(payload), to, asio::use_awaitable);
  co_return co_await receive(visitor);
}

std::size_t offersFor(const FakePeer& peer, const udp::endpoint& visitor) {
  return static_cast<std::size_t>(
      std::count(peer.opened_udp.begin(), peer.opened_udp.end(), visitor));
}

// Fresh source ports of one address, one after another (as a resolver asks): past the
// source's share each new flow ends the source's own least recently used one instead of being
// dropped, so every query is answered; and the client is never asked for more channels than
// the tunnel's cap.
TEST(UdpPublicSocketTest, FreshPortsOfOneSourceAreAllServedWithinTheChannelCap) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    peer->capacity = 4;
    UdpLimits limits;
    limits.flows_per_source = 3;
    limits.channels = 4;
    auto metrics = std::make_shared<Metrics>();
    auto socket =
        UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, limits, metrics).value();
    const udp::endpoint public_address(kLoopback, socket->port());
    asio::co_spawn(io, echoEveryFlow(*peer, "A:"), asio::detached);

    for (int i = 0; i < 12; ++i) {
      udp::socket visitor(io, {kLoopback, 0});
      EXPECT_EQ(co_await exchange(visitor, public_address, "q" + std::to_string(i)),
                "A:q" + std::to_string(i));
    }
    EXPECT_EQ(peer->opened_udp.size(), 12u);
    EXPECT_LE(peer->most_outstanding, 3u) << "one source held more than its share";
    EXPECT_EQ(peer->full_refusals, 0u);
    // Each flow past the share of 3 ended one of the source's own.
    EXPECT_EQ(metrics->evictions(Eviction::kPerSource), 9u);
    EXPECT_EQ(metrics->evictions(Eviction::kFlows) + metrics->evictions(Eviction::kChannels), 0u);
    socket->Close();
  }());
}

// With every channel place taken, a storm of single exchanges from fresh sources takes the
// places of flows that are not established, never the established flow's; a flow past the
// tunnel's new-flow rate is dropped without an offer.
TEST(UdpPublicSocketTest, AStormOfNewFlowsNeverEvictsAnEstablishedFlow) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    peer->capacity = 3;
    UdpLimits limits;
    limits.channels = 3;
    limits.new_flow_burst = 21;
    limits.new_flow_interval = std::chrono::hours(1);
    auto metrics = std::make_shared<Metrics>();
    auto socket =
        UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, limits, metrics).value();
    const udp::endpoint public_address(kLoopback, socket->port());
    asio::co_spawn(io, echoEveryFlow(*peer, "A:"), asio::detached);

    udp::socket established(io, {asio::ip::make_address("127.0.0.2"), 0});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(co_await exchange(established, public_address, "e"), "A:e");
    }
    for (int i = 0; i < 20; ++i) {
      udp::socket visitor(io, {asio::ip::make_address("127.0.0." + std::to_string(3 + i)), 0});
      EXPECT_EQ(co_await exchange(visitor, public_address, "s"), "A:s");
    }
    EXPECT_EQ(co_await exchange(established, public_address, "e"), "A:e");
    EXPECT_EQ(offersFor(*peer, established.local_endpoint()), 1u) << "its channel was closed";
    EXPECT_LE(peer->most_outstanding, 3u);

    // The 22nd new flow is past the rate: dropped, no offer; known flows go on.
    udp::socket late(io, {asio::ip::make_address("127.0.0.30"), 0});
    co_await late.async_send_to(asio::buffer(std::string("x")), public_address,
                                asio::use_awaitable);
    EXPECT_EQ(co_await exchange(established, public_address, "e"), "A:e");
    EXPECT_EQ(peer->opened_udp.size(), 21u);
    EXPECT_EQ(metrics->refusals(Limit::kUdpNewFlows), 1u);
    EXPECT_GE(metrics->evictions(Eviction::kChannels), 18u) << "3 channel places, 21 flows";
    EXPECT_EQ(metrics->evictions(Eviction::kPerSource), 0u);
    socket->Close();
  }());
}

// A flow that has seen one exchange ends after the short limit; an established one, quiet
// since before, stays.
TEST(UdpPublicSocketTest, SingleExchangeFlowsEndSoonerThanEstablishedOnes) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    UdpLimits limits;
    limits.flow_idle = std::chrono::minutes(10);
    limits.new_flow_idle = std::chrono::milliseconds(200);
    auto socket = UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, limits).value();
    const udp::endpoint public_address(kLoopback, socket->port());
    asio::co_spawn(io, echoEveryFlow(*peer, "A:"), asio::detached);

    udp::socket established(io, {kLoopback, 0}), single(io, {kLoopback, 0});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(co_await exchange(established, public_address, "e"), "A:e");
    }
    EXPECT_EQ(co_await exchange(single, public_address, "s"), "A:s");
    while (peer->flows_ended == 0) co_await peer->ended.Wait();
    EXPECT_EQ(co_await exchange(established, public_address, "e"), "A:e");
    EXPECT_EQ(offersFor(*peer, established.local_endpoint()), 1u);
    EXPECT_EQ(co_await exchange(single, public_address, "s"), "A:s");
    EXPECT_EQ(offersFor(*peer, single.local_endpoint()), 2u) << "a new flow after the end";
    socket->Close();
  }());
}

// The client refuses an offer as full (it has not let a closed flow's place go yet): the offer
// is made again once a close completes, and the visitor is served.
TEST(UdpPublicSocketTest, AnOfferRefusedAsFullIsMadeAgainAfterAClose) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto peer = std::make_shared<FakePeer>(io);
    UdpLimits limits;
    limits.new_flow_idle = std::chrono::milliseconds(300);
    auto socket = UdpPublicSocket::Open(io.get_executor(), {kLoopback, 0}, peer, limits).value();
    const udp::endpoint public_address(kLoopback, socket->port());
    asio::co_spawn(io, echoEveryFlow(*peer, "A:"), asio::detached);

    udp::socket first(io, {kLoopback, 0}), second(io, {kLoopback, 0});
    EXPECT_EQ(co_await exchange(first, public_address, "1"), "A:1");
    peer->refuse_as_full = 1;
    // Refused once as full; the first flow's idle end closes a channel, and the offer comes
    // again.
    EXPECT_EQ(co_await exchange(second, public_address, "2"), "A:2");
    EXPECT_EQ(peer->full_refusals, 1u);
    EXPECT_EQ(offersFor(*peer, second.local_endpoint()), 2u);
    socket->Close();
  }());
}

}  // namespace
}  // namespace kx::service
