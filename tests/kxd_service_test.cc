// kxd end to end, in process: a real service on 127.0.0.1 driven through our own SSH client
// library, as kx drives it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/encoding.h"
#include "crypto/util.h"
#include "net/event.h"
#include "service/host_key.h"
#include "ssh/algorithms.h"
#include "ssh/connection.h"
#include "ssh/socket_link.h"
#include "ssh/wire.h"
#include "tests/support/async.h"
#include "tests/support/connection_info_strict.h"
#include "tests/support/kxd.h"
#include "tests/support/kxd_faults.h"
#include "tunnel/connection_info.h"
#include "tunnel/datagram.h"
#include "tunnel/names.h"

namespace kx::service {
namespace {

using namespace kx::testing;

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");
using ConnectionPtr = std::shared_ptr<ssh::Connection>;

// Signs in at 127.0.0.1:`port` as `user` with `password`, pinning `service`'s host key; the
// connection comes from `source`, a loopback address.
asio::awaitable<Result<ConnectionPtr>> signInAt(std::uint16_t port, Service& service,
                                                std::string user, std::string_view password,
                                                asio::ip::address source = kLoopback) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind({source, 0}, ec);
  if (!ec) std::tie(ec) = co_await socket.async_connect({kLoopback, port}, kTuple);
  if (ec) co_return Fail("connect");
  ssh::ClientConfig config;
  config.user = std::move(user);
  config.password = crypto::SecretBytes(AsBytes(password));
  config.host_key = service.host_key();
  auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(config));
  if (!link) co_return std::unexpected(link.error());
  co_return std::make_shared<ssh::Connection>(executor, std::move(*link));
}

// Signs in to `service` directly.
asio::awaitable<Result<ConnectionPtr>> signIn(Service& service, std::string user,
                                              std::string_view password) {
  co_return co_await signInAt(service.ssh_port(), service, std::move(user), password);
}

// The tunnel address the service reports.
asio::awaitable<std::string> tunnelInfo(ssh::Connection& connection) {
  auto reply = co_await connection.GlobalRequest(tunnel::kTunnelInfoRequest, true);
  if (!reply || !reply->accepted) co_return "<refused>";
  co_return std::string(AsText(reply->data));
}

// The port of an address or origin: what follows its last colon.
std::uint16_t portOf(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

// One figure of `service`'s metrics endpoint, by the sample's name and labels as the exposition
// writes them (kxd_sign_ins_total{result="granted"}); -1 when there is none. The endpoint answers
// from a thread of its own, so a coroutine of the io thread may wait for it.
double figure(Service& service, const std::string& sample) {
  httplib::Client client("http://" + service.metrics_address());
  auto response = client.Get("/metrics");
  if (!response || response->status != 200) return -1;
  std::istringstream lines(response->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(sample + " ")) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

// The next UDP flow's channel, accepted.
asio::awaitable<Result<ssh::Channel>> acceptNextFlow(ssh::OfferQueue& offers) {
  auto offer = co_await offers.Next();
  if (!offer) co_return std::unexpected(offer.error());
  co_return offer->Accept();
}

// The next datagram on a flow's channel, as text; "<none>" when the channel ends first.
asio::awaitable<std::string> nextDatagram(ssh::Channel& channel) {
  std::vector<std::uint8_t> buffer(tunnel::kMaxDatagram);
  auto payload = co_await tunnel::ReadDatagram(channel, buffer);
  co_return payload ? std::string(AsText(*payload)) : "<none>";
}

Bytes udpAttachData() {
  Bytes data;
  ssh::EncodeForwardRequest(data, ssh::kBindAnyAddress, 0);
  return data;
}

// An anonymous UDP client of `service` with its tunnel attached: its connection, the offers of
// its visitors' flows, and the tunnel's public port.
struct UdpTunnel {
  ConnectionPtr connection;
  ssh::OfferQueue offers;
  std::uint16_t port = 0;
};

asio::awaitable<std::optional<UdpTunnel>> attachUdp(Service& service) {
  auto connection = co_await signIn(service, "udp", "");
  if (!connection) co_return std::nullopt;
  auto offers = (*connection)->RegisterChannelType(tunnel::kUdpChannelType);
  if (!offers) co_return std::nullopt;
  auto attach =
      co_await (*connection)->GlobalRequest(tunnel::kUdpForwardRequest, true, udpAttachData());
  if (!attach || !attach->accepted) co_return std::nullopt;
  const std::uint16_t port = portOf(co_await tunnelInfo(**connection));
  co_return UdpTunnel{*connection, std::move(*offers), port};
}

template <class Stream>
asio::awaitable<std::string> readToEnd(Stream& stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    out.append(buffer, n);
    if (ec) co_return out;
  }
}

// One visitor through a TCP tunnel, with half-close both ways: the visitor's request and EOF
// reach the client, whose answer and EOF then reach the visitor.
asio::awaitable<void> tcpRoundTrip(ssh::ForwardListener& listener, std::uint16_t public_port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket visitor(executor);
  co_await visitor.async_connect({kLoopback, public_port}, asio::use_awaitable);
  co_await asio::async_write(visitor, asio::buffer(std::string("request")), asio::use_awaitable);
  visitor.shutdown(tcp::socket::shutdown_send);
  auto channel = co_await listener.Accept();
  KX_CO_ASSERT(channel);
  EXPECT_EQ(co_await readToEnd(*channel), "request");
  co_await asio::async_write(*channel, asio::buffer(std::string("response")), asio::use_awaitable);
  EXPECT_TRUE(channel->ShutdownSend());
  EXPECT_EQ(co_await readToEnd(visitor), "response");
}

class KxdServiceTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(KxdServiceTest, SignInRules) {
  const auto tcp_code = AddCode(dir_.File("codes"), Protocol::kTcp);
  const auto udp_code = AddCode(dir_.File("codes"), Protocol::kUdp);
  const auto paused = AddCode(dir_.File("codes"), Protocol::kHttp, true);
  const std::string unknown = GenerateCode();
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    bool anonymous;
    bool accepted;
    std::string result;  // the sign-in's result in the metrics
  };
  const Case cases[] = {
      {"code of the user's protocol", "tcp", tcp_code.code, false, true, "granted"},
      {"udp code", "udp", udp_code.code, false, true, "granted"},
      {"code of another protocol", "http", tcp_code.code, true, false, "other_protocol"},
      {"paused code", "http", paused.code, true, false, "paused"},
      {"unknown code", "tcp", unknown, true, false, "wrong_code"},
      {"malformed code", "tcp", "kxc_nope", true, false, "wrong_code"},
      {"empty code, anonymous allowed", "udp", "", true, true, "granted"},
      {"empty code, anonymous refused", "tcp", "", false, false, "anonymous_off"},
      {"user that names no protocol", "root", "", true, false, "unknown_protocol"},
  };
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    std::map<bool, std::unique_ptr<Service>> services;
    for (bool anonymous : {false, true}) {
      auto config = TestConfig(dir_);
      config.anonymous = anonymous;
      config.metrics = "127.0.0.1:0";
      auto service = Service::Start(io.get_executor(), config);
      KX_CO_ASSERT(service);
      services[anonymous] = std::move(*service);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Service& service = *services[c.anonymous];
      const std::string counted = "kxd_sign_ins_total{result=\"" + c.result + "\"}";
      const double before = figure(service, counted);
      auto connection = co_await signIn(service, c.user, c.password);
      EXPECT_EQ(connection.has_value(), c.accepted);
      // Decided, and counted, before the client hears of it.
      EXPECT_EQ(figure(service, counted), before + 1);
      if (connection) {
        (*connection)->Close();
      } else {
        // Every refusal is an authentication failure, never a disconnect.
        EXPECT_NE(connection.error().message().find("unable to authenticate"), std::string::npos)
            << connection.error().message();
      }
    }
  }());
}

TEST_F(KxdServiceTest, MetadataNamesTheSshEndpointAndItsHostKey) {
  asio::io_context io;
  auto config = TestConfig(dir_);
  config.public_host = "127.0.0.1";
  auto service = Service::Start(io.get_executor(), config);
  ASSERT_TRUE(service) << service.error().message();
  httplib::Client client((*service)->metadata_origin());
  auto response = client.Get("/api/connection");
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200);
  auto info = DecodeConnectionInfoStrict(response->body);
  ASSERT_TRUE(info) << response->body;
  EXPECT_EQ(info->Address, "127.0.0.1:" + std::to_string((*service)->ssh_port()));
  EXPECT_EQ(info->Address, (*service)->ssh_address());
  EXPECT_EQ(info->HostKey, Base64Encode((*service)->host_key()));
  EXPECT_EQ(info->PublicDomain, "127.0.0.1");
  EXPECT_EQ(client.Get("/api/other")->status, 404);

  // The same host key serves again after a restart: it lives in the host key file.
  const Bytes key = (*service)->host_key();
  service->reset();
  auto again = Service::Start(io.get_executor(), config);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->host_key(), key);
}

TEST_F(KxdServiceTest, TcpTunnelOnThePermanentPortOneTunnelPerCode) {
  struct Case {
    Protocol protocol;
    std::string address_prefix;
  };
  for (const Case& c : {Case{Protocol::kTcp, ""}, Case{Protocol::kHttp, "http://"}}) {
    const auto code = AddCode(dir_.File("codes"), c.protocol);
    const std::string user(ProtocolName(c.protocol));
    const std::string address = "127.0.0.1:" + std::to_string(code.port);
    asio::io_context io;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      LogWatch log(io);
      auto config = TestConfig(dir_);
      config.log = log.Sink();
      config.metrics = "127.0.0.1:0";
      auto service = Service::Start(io.get_executor(), config);
      KX_CO_ASSERT(service);
      const std::string attached = "kxd_tunnels_attached{protocol=\"" + user + "\"}";

      auto first = co_await signIn(**service, user, code.code);
      KX_CO_ASSERT(first);
      auto listener = co_await (*first)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(listener);
      EXPECT_EQ(listener->port(), code.port) << "a code's tunnel has its permanent port";
      EXPECT_EQ(co_await tunnelInfo(**first), c.address_prefix + address);
      co_await log.WaitFor("tunnel attached: " + user + " " + c.address_prefix + address);
      EXPECT_EQ(figure(**service, attached), 1);
      co_await tcpRoundTrip(*listener, code.port);
      // Each direction counts its bytes before it passes the end on.
      EXPECT_EQ(figure(**service, "kxd_tcp_visitors_total"), 1);
      EXPECT_EQ(figure(**service, R"(kxd_relayed_bytes_total{direction="visitor_to_client"})"),
                std::string("request").size());
      EXPECT_EQ(figure(**service, R"(kxd_relayed_bytes_total{direction="client_to_visitor"})"),
                std::string("response").size());

      // One code, one tunnel: a second attach is refused, the sign-in itself is not.
      auto second = co_await signIn(**service, user, code.code);
      KX_CO_ASSERT(second);
      EXPECT_FALSE(co_await (*second)->ListenRemote("0.0.0.0", 0));
      EXPECT_EQ(co_await tunnelInfo(**second), "<refused>");
      EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="held_elsewhere"})"), 1);

      // The end of the SSH connection frees the code and its port.
      (*first)->Close();
      co_await log.WaitFor("tunnel detached: " + user + " " + c.address_prefix + address +
                           ", visitors served 1");
      EXPECT_EQ(figure(**service, attached), 0);
      auto again = co_await (*second)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(again);
      EXPECT_EQ(again->port(), code.port);
      co_await tcpRoundTrip(*again, code.port);
      EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="granted"})"), 2);
      EXPECT_EQ(figure(**service, attached), 1);

      // Cancelling the forward closes the public port.
      EXPECT_TRUE(co_await again->Close());
      tcp::socket late(io);
      auto [ec] = co_await late.async_connect({kLoopback, code.port}, kTuple);
      EXPECT_TRUE(ec) << "public port still open after cancel-tcpip-forward";
      (*second)->Close();
    }());
  }
}

TEST_F(KxdServiceTest, AnonymousTunnelsGetFreePortsAndProtocolsStayApart) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kTcp);
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.metrics = "127.0.0.1:0";
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto a = co_await signIn(**service, "tcp", "");
    auto b = co_await signIn(**service, "http", "");
    KX_CO_ASSERT(a && b);
    auto listener_a = co_await (*a)->ListenRemote("0.0.0.0", 0);
    auto listener_b = co_await (*b)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener_a && listener_b);
    EXPECT_NE(listener_a->port(), listener_b->port());
    EXPECT_NE(listener_a->port(), code.port);
    EXPECT_EQ(co_await tunnelInfo(**b), "http://127.0.0.1:" + std::to_string(listener_b->port()));
    co_await tcpRoundTrip(*listener_b, static_cast<std::uint16_t>(listener_b->port()));

    // A tcp tunnel cannot take the UDP attach, a udp one cannot take the TCP attach, and a
    // connection holds one tunnel.
    auto udp_attach =
        co_await (*a)->GlobalRequest(tunnel::kUdpForwardRequest, true, udpAttachData());
    EXPECT_TRUE(udp_attach && !udp_attach->accepted);
    EXPECT_FALSE(co_await (*a)->ListenRemote("0.0.0.0", 0));
    auto u = co_await signIn(**service, "udp", "");
    KX_CO_ASSERT(u);
    EXPECT_FALSE(co_await (*u)->ListenRemote("0.0.0.0", 0));
    EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="other_protocol"})"), 2);
    EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="invalid"})"), 1);
    EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="granted"})"), 2);
    EXPECT_EQ(figure(**service, R"(kxd_tunnels_attached{protocol="tcp"})"), 1);
    EXPECT_EQ(figure(**service, R"(kxd_tunnels_attached{protocol="http"})"), 1);
    for (auto& connection : {*a, *b, *u}) connection->Close();
  }());
}

// An anonymous client that attaches again and again must never land on a code's port, not even
// on a paused code's: it would receive the code's visitors and lock the code's owner out.
TEST_F(KxdServiceTest, AnonymousTunnelsNeverTakeACodesPort) {
  const PortRange range = FreePortRange(3);
  ASSERT_NE(range.first, 0);
  const auto at = [&](unsigned i) { return static_cast<std::uint16_t>(range.first + i); };
  const std::string codes = dir_.File("codes");
  auto tcp_code = NewCode(codes, Protocol::kTcp, {at(0), at(0)});
  ASSERT_TRUE(tcp_code);
  AddCode(codes, Protocol::kUdp, true);
  // The paused code's line names the range's second port.
  auto entries = ReadCodes(codes).value();
  entries.back().port = at(1);
  std::filesystem::remove(codes);
  for (const CodeEntry& entry : entries) ASSERT_TRUE(AppendCode(codes, entry));

  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.anonymous_ports = range;
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    const std::string free_address = "127.0.0.1:" + std::to_string(at(2));

    // Attached and detached many times over, always the one port that no code holds.
    auto anonymous = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(anonymous);
    for (int round = 0; round < 20; ++round) {
      auto listener = co_await (*anonymous)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(listener);
      EXPECT_EQ(listener->port(), at(2));
      EXPECT_TRUE(co_await listener->Close());
    }
    auto held = co_await (*anonymous)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(held);
    // With that port taken the range is full for TCP: the code's ports stay out of reach.
    auto second = co_await signIn(**service, "http", "");
    KX_CO_ASSERT(second);
    EXPECT_FALSE(co_await (*second)->ListenRemote("0.0.0.0", 0));
    // UDP is free on every port of the range, yet only the port no code holds is given.
    auto udp_anonymous = co_await signIn(**service, "udp", "");
    KX_CO_ASSERT(udp_anonymous);
    auto udp_attach =
        co_await (*udp_anonymous)->GlobalRequest(tunnel::kUdpForwardRequest, true, udpAttachData());
    EXPECT_TRUE(udp_attach && udp_attach->accepted);
    EXPECT_EQ(co_await tunnelInfo(**udp_anonymous), free_address);

    // The code's owner still gets its own port.
    auto owner = co_await signIn(**service, "tcp", *tcp_code);
    KX_CO_ASSERT(owner);
    auto own = co_await (*owner)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(own);
    EXPECT_EQ(own->port(), at(0));
    for (auto& connection : {*anonymous, *second, *udp_anonymous, *owner}) connection->Close();
  }());
}

// kxd buffers at most its visitor bound of the client's bytes for a visitor: that is the window
// it gives the client per channel. A visitor that reads gets everything through that window.
TEST_F(KxdServiceTest, WhatKxdBuffersPerVisitorIsItsWindow) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.visitor_windows.initial = 32u << 10;
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto client = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(client);
    auto listener = co_await (*client)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    tcp::socket visitor(io);
    co_await visitor.async_connect({kLoopback, static_cast<std::uint16_t>(listener->port())},
                                   asio::use_awaitable);
    auto channel = co_await listener->Accept();
    KX_CO_ASSERT(channel);
    EXPECT_EQ(channel->send_window(), 32u << 10);

    const std::string payload(1u << 20, 'p');
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(*channel, asio::buffer(payload), asio::use_awaitable);
          EXPECT_TRUE(channel->ShutdownSend());
        },
        asio::detached);
    EXPECT_EQ(co_await readToEnd(visitor), payload);
    (*client)->Close();
  }());
}

// A client that reconnects for each attach and detach causes at most its network's burst of
// log lines and one line that counts the rest; another network's lines are not held back by it.
TEST_F(KxdServiceTest, LogLinesArePacedPerSourceNetwork) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    LogWatch log(io);
    auto config = TestConfig(dir_);
    config.log = log.Sink();
    config.log_burst = 3;
    config.timing.log_refill = std::chrono::hours(1);
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    // Each round on a connection of its own, all kept open so that none ends meanwhile.
    std::vector<ConnectionPtr> looping;
    constexpr int kRounds = 10;  // attached and detached: two lines each
    for (int round = 0; round < kRounds; ++round) {
      auto connection = co_await signIn(**service, "tcp", "");
      KX_CO_ASSERT(connection);
      looping.push_back(*connection);
      auto listener = co_await (*connection)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(listener);
      EXPECT_TRUE(co_await listener->Close());
    }
    EXPECT_EQ(log.lines().size(), 3u);

    auto other = co_await signInAt((*service)->ssh_port(), **service, "tcp", "",
                                   asio::ip::make_address("127.0.0.2"));
    KX_CO_ASSERT(other);
    auto listener = co_await (*other)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    co_await log.WaitFor("tunnel attached: tcp 127.0.0.1:" + std::to_string(listener->port()));
    KX_CO_ASSERT(log.lines().size() == 5u);
    EXPECT_EQ(log.lines()[3], "17 log lines suppressed");
    for (auto& connection : looping) connection->Close();
    (*other)->Close();
  }());
}

// Parses the originator port from a UDP flow's channel data: string address, uint32 port.
std::uint32_t originatorPort(ByteView extra) {
  auto originator = ssh::DecodeOriginator(extra);
  EXPECT_TRUE(originator);
  if (!originator) return 0;
  EXPECT_EQ(originator->address, "127.0.0.1");
  return originator->port;
}

asio::awaitable<std::string> receive(udp::socket& socket) {
  std::vector<char> buffer(65535);
  const std::size_t n = co_await socket.async_receive(asio::buffer(buffer), asio::use_awaitable);
  co_return std::string(buffer.data(), n);
}

TEST_F(KxdServiceTest, UdpTunnelFlowsPerVisitorWithEmptyDatagramsAndRefusals) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kUdp);
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    LogWatch log(io);
    auto config = TestConfig(dir_);
    config.log = log.Sink();
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto connection = co_await signIn(**service, "udp", code.code);
    KX_CO_ASSERT(connection);
    auto offers = (*connection)->RegisterChannelType(tunnel::kUdpChannelType);
    KX_CO_ASSERT(offers);
    auto attach =
        co_await (*connection)->GlobalRequest(tunnel::kUdpForwardRequest, true, udpAttachData());
    KX_CO_ASSERT(attach && attach->accepted);
    const std::string address = "127.0.0.1:" + std::to_string(code.port);
    EXPECT_EQ(co_await tunnelInfo(**connection), address);
    co_await log.WaitFor("tunnel attached: udp " + address);

    const udp::endpoint public_address(kLoopback, code.port);
    udp::socket a(io, {kLoopback, 0}), b(io, {kLoopback, 0}), refused(io, {kLoopback, 0});
    for (auto* s : {&a, &b, &refused}) s->connect(public_address);

    // The first flow's channel is refused with reason 4: that visitor's datagrams are dropped.
    co_await refused.async_send(asio::buffer(std::string("r1")), asio::use_awaitable);
    auto refused_offer = co_await offers->Next();
    KX_CO_ASSERT(refused_offer);
    EXPECT_EQ(originatorPort(refused_offer->extra_data()), refused.local_endpoint().port());
    EXPECT_TRUE(refused_offer->Reject(4, "too many visitors"));
    co_await refused.async_send(asio::buffer(std::string("r2")), asio::use_awaitable);

    // Visitors a and b: one flow each, datagrams both ways, the empty one included.
    co_await a.async_send(asio::buffer(std::string("a1")), asio::use_awaitable);
    co_await a.async_send(asio::buffer(std::string()), asio::use_awaitable);
    auto offer_a = co_await offers->Next();
    KX_CO_ASSERT(offer_a);
    EXPECT_EQ(originatorPort(offer_a->extra_data()), a.local_endpoint().port())
        << "the refused visitor asked for no second channel";
    auto channel_a = offer_a->Accept();
    KX_CO_ASSERT(channel_a);
    co_await b.async_send(asio::buffer(std::string("b1")), asio::use_awaitable);
    auto offer_b = co_await offers->Next();
    KX_CO_ASSERT(offer_b);
    EXPECT_EQ(originatorPort(offer_b->extra_data()), b.local_endpoint().port());
    auto channel_b = offer_b->Accept();
    KX_CO_ASSERT(channel_b);

    std::vector<std::uint8_t> buffer(65535);
    struct Expect {
      ssh::Channel* channel;
      std::string payload;
    };
    for (const Expect& e :
         {Expect{&*channel_a, "a1"}, Expect{&*channel_a, ""}, Expect{&*channel_b, "b1"}}) {
      auto payload = co_await tunnel::ReadDatagram(*e.channel, buffer);
      KX_CO_ASSERT(payload);
      EXPECT_EQ(AsText(*payload), e.payload);
    }
    EXPECT_FALSE(co_await tunnel::WriteDatagram(*channel_b, AsBytes("to b")));
    EXPECT_FALSE(co_await tunnel::WriteDatagram(*channel_a, ByteView()));
    EXPECT_FALSE(co_await tunnel::WriteDatagram(*channel_a, AsBytes("to a")));
    EXPECT_EQ(co_await receive(b), "to b");
    EXPECT_EQ(co_await receive(a), "");
    EXPECT_EQ(co_await receive(a), "to a");

    (*connection)->Close();
    co_await log.WaitFor("tunnel detached: udp " + address + ", visitors served 3");
  }());
}

TEST_F(KxdServiceTest, IdleUdpFlowEndsAndTheNextDatagramOpensAnother) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.timing.udp.flow_idle = std::chrono::milliseconds(200);
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto udp_tunnel = co_await attachUdp(**service);
    KX_CO_ASSERT(udp_tunnel);
    udp::socket visitor(io, {kLoopback, 0});
    visitor.connect({kLoopback, udp_tunnel->port});
    co_await visitor.async_send(asio::buffer(std::string("x")), asio::use_awaitable);
    auto channel = co_await acceptNextFlow(udp_tunnel->offers);
    KX_CO_ASSERT(channel);
    // The datagram, then the service's close once the flow has idled out.
    EXPECT_EQ(co_await readToEnd(*channel), std::string("\0\1x", 3));
    // The flow is gone: the visitor's next datagram opens a new one.
    co_await visitor.async_send(asio::buffer(std::string("y")), asio::use_awaitable);
    auto next_channel = co_await acceptNextFlow(udp_tunnel->offers);
    KX_CO_ASSERT(next_channel);
    EXPECT_EQ(co_await nextDatagram(*next_channel), "y");
    udp_tunnel->connection->Close();
  }());
}

// A service that ends the connection during authentication: the client's failure carries the
// service's own words, and no authentication outcome.
TEST_F(KxdServiceTest, DisconnectDuringAuthenticationCarriesTheWords) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    FaultSettings faults;
    faults.auth_disconnect = "maintenance window, host key rotation";
    ApplyFaults(config, faults);
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto connection = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(!connection);
    const std::string& text = connection.error().message();
    EXPECT_NE(text.find("maintenance window, host key rotation"), std::string::npos) << text;
    EXPECT_EQ(text.find("unable to authenticate"), std::string::npos) << text;
  }());
}

// What a client sees of each fault the service can show.
TEST_F(KxdServiceTest, FaultSettings) {
  using Reply = FaultSettings::AddressReply;
  struct Case {
    const char* what;
    std::function<void(FaultSettings&)> set;
    std::function<asio::awaitable<void>(ssh::Connection&)> check;
  };
  auto address_case = [](Reply reply, bool accepted, std::size_t size) {
    return Case{"address reply", [reply](FaultSettings& f) { f.address_reply = reply; },
                [accepted, size](ssh::Connection& c) -> asio::awaitable<void> {
                  auto listener = co_await c.ListenRemote("0.0.0.0", 0);
                  EXPECT_TRUE(listener);
                  auto info = co_await c.GlobalRequest(tunnel::kTunnelInfoRequest, true);
                  KX_CO_ASSERT(info);
                  EXPECT_EQ(info->accepted, accepted);
                  EXPECT_EQ(info->data.size(), size);
                }};
  };
  // The client library refuses offers that name another address or port: the visitor's
  // connection closes without data.
  auto misnamed_case = [](std::function<void(FaultSettings&)> set) {
    return Case{"misnamed forwarded-tcpip", std::move(set),
                [](ssh::Connection& c) -> asio::awaitable<void> {
                  auto listener = co_await c.ListenRemote("0.0.0.0", 0);
                  KX_CO_ASSERT(listener);
                  tcp::socket visitor(co_await asio::this_coro::executor);
                  co_await visitor.async_connect(
                      {kLoopback, static_cast<std::uint16_t>(listener->port())},
                      asio::use_awaitable);
                  EXPECT_EQ(co_await readToEnd(visitor), "");
                }};
  };
  const Case cases[] = {
      {"refuse attach", [](FaultSettings& f) { f.refuse_attach = true; },
       [](ssh::Connection& c) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await c.ListenRemote("0.0.0.0", 0));
       }},
      address_case(Reply::kRefuse, false, 0),
      address_case(Reply::kEmpty, true, 0),
      address_case(Reply::kBytes1024, true, 1024),
      address_case(Reply::kBytes1025, true, 1025),
      misnamed_case([](FaultSettings& f) { f.forwarded_address = "127.0.0.1"; }),
      misnamed_case([](FaultSettings& f) { f.forwarded_port = 1; }),
      {"drop after a delay", [](FaultSettings& f) { f.drop_after = std::chrono::milliseconds(50); },
       [](ssh::Connection& c) -> asio::awaitable<void> {
         co_await c.Wait();
         EXPECT_TRUE(c.ended());
       }},
      {"unknown channel type offered", [](FaultSettings& f) { f.unknown_channel_type = "x@y"; },
       [](ssh::Connection& c) -> asio::awaitable<void> {
         auto listener = co_await c.ListenRemote("0.0.0.0", 0);
         KX_CO_ASSERT(listener);
         // The client rejects the offer and the tunnel goes on.
         co_await tcpRoundTrip(*listener, static_cast<std::uint16_t>(listener->port()));
         EXPECT_FALSE(c.ended());
       }},
      // Unanswered requests: the reply never comes, so the request ends only with the
      // connection, which the drop fault ends soon after.
      {"address request never answered",
       [](FaultSettings& f) {
         f.address_reply = Reply::kNever;
         f.drop_after = std::chrono::milliseconds(300);
       },
       [](ssh::Connection& c) -> asio::awaitable<void> {
         auto listener = co_await c.ListenRemote("0.0.0.0", 0);
         EXPECT_TRUE(listener);
         auto info = co_await c.GlobalRequest(tunnel::kTunnelInfoRequest, true);
         EXPECT_FALSE(info) << "a reply came";
       }},
      {"keep-alives never answered",
       [](FaultSettings& f) {
         f.ignore_keepalives = true;
         f.drop_after = std::chrono::milliseconds(300);
       },
       [](ssh::Connection& c) -> asio::awaitable<void> {
         auto reply = co_await c.GlobalRequest(ssh::kKeepAliveRequest, true);
         EXPECT_FALSE(reply) << "a reply came";
       }},
      {"no fault: keep-alives answered", [](FaultSettings&) {},
       [](ssh::Connection& c) -> asio::awaitable<void> {
         auto reply = co_await c.GlobalRequest(ssh::kKeepAliveRequest, true);
         EXPECT_TRUE(reply);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto config = TestConfig(dir_);
      FaultSettings faults;
      c.set(faults);
      ApplyFaults(config, faults);
      auto service = Service::Start(io.get_executor(), config);
      KX_CO_ASSERT(service);
      auto connection = co_await signIn(**service, "tcp", "");
      KX_CO_ASSERT(connection);
      co_await c.check(**connection);
      (*connection)->Close();
    }());
  }
}

// A raw connection from `source` that has not signed in: the service's identification line
// when it was let in (the socket stays open), nullopt when the service dropped it at once.
asio::awaitable<std::optional<tcp::socket>> connectRaw(Service& service, std::string source) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({kLoopback, service.ssh_port()}, asio::use_awaitable);
  std::string line;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n', kTuple);
  if (ec) co_return std::nullopt;
  EXPECT_TRUE(line.starts_with("SSH-2.0-")) << line;
  co_return std::move(socket);
}

// Connects from `source` until the service lets the connection in; a place freed by a client
// is free once the service has seen that client go, which the client cannot observe directly.
asio::awaitable<tcp::socket> connectRawUntilAdmitted(Service& service, std::string source) {
  for (;;) {
    if (auto socket = co_await connectRaw(service, source)) co_return std::move(*socket);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(kTuple);
  }
}

TEST_F(KxdServiceTest, ConnectionsThatHaveNotSignedInAreCappedOverallAndPerSource) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.startups = {.begin = 3, .rate_percent = 0, .full = 3, .per_source = 2};
    config.metrics = "127.0.0.1:0";
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    std::vector<tcp::socket> held;
    for (const char* source : {"127.0.0.1", "127.0.0.1"}) {
      auto socket = co_await connectRaw(**service, source);
      KX_CO_ASSERT(socket);
      held.push_back(std::move(*socket));
    }
    EXPECT_FALSE(co_await connectRaw(**service, "127.0.0.1")) << "third from one source";
    auto other = co_await connectRaw(**service, "127.0.0.2");
    KX_CO_ASSERT(other);
    EXPECT_FALSE(co_await connectRaw(**service, "127.0.0.3")) << "overall cap";
    EXPECT_FALSE(co_await signIn(**service, "tcp", "")) << "the client is dropped as well";
    // Counted by the cap that dropped them, before the drop.
    EXPECT_EQ(figure(**service, R"(kxd_refusals_total{limit="handshakes_per_source"})"), 2);
    EXPECT_EQ(figure(**service, R"(kxd_refusals_total{limit="handshakes"})"), 1);
    EXPECT_EQ(figure(**service, R"(kxd_refusals_total{limit="connections"})"), 0);
    EXPECT_EQ(figure(**service, "kxd_ssh_connections"), 3);

    // A connection that goes frees its place, and one that signs in leaves the count.
    other->close();
    held.push_back(co_await connectRawUntilAdmitted(**service, "127.0.0.3"));
    held.front().close();
    for (int i = 0; i < 2; ++i) {
      auto signed_in = co_await signIn(**service, "tcp", "");
      for (int retry = 0; !signed_in && retry < 100; ++retry) {
        signed_in = co_await signIn(**service, "tcp", "");
      }
      KX_CO_ASSERT(signed_in);
      EXPECT_TRUE(co_await (*signed_in)->GlobalRequest(ssh::kKeepAliveRequest, true));
    }
  }());
}

// The finite-field key exchanges cost the service tens of milliseconds of its only thread and
// a client nothing (a canned public value): the service does not offer them.
TEST_F(KxdServiceTest, OnlyEllipticCurveKeyExchangesAreOffered) {
  struct Case {
    std::string kex;
    bool accepted;
  };
  const Case cases[] = {
      {"curve25519-sha256", true},
      {"ecdh-sha2-nistp256", true},
      {"diffie-hellman-group16-sha512", false},
      {"diffie-hellman-group14-sha256", false},
  };
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto service = Service::Start(io.get_executor(), TestConfig(dir_));
    KX_CO_ASSERT(service);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.kex);
      tcp::socket socket(io);
      co_await socket.async_connect({kLoopback, (*service)->ssh_port()}, asio::use_awaitable);
      ssh::ClientConfig config;
      config.user = "tcp";
      config.host_key = (*service)->host_key();
      config.algorithms = ssh::DefaultAlgorithms();
      config.algorithms->kex = {c.kex};
      auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(config));
      EXPECT_EQ(link.has_value(), c.accepted);
    }
  }());
}

// What kxd decides by that it cannot have now decides nothing: a sign-in ends with the words
// that tell kx to try again, never with a refusal, which kx takes as final; an attach that
// would read the codes file, or finds no descriptor for its public port, ends the connection
// rather than refuse. Each leaves one log line without the code. Once that is mended, the same
// code signs in and attaches.
TEST_F(KxdServiceTest, WhatCannotBeDecidedNowEndsTheConnectionAndRefusesNothing) {
  enum class When { kSignIn, kCodeAttach, kAnonymousAttach };
  enum class Cause {
    kUnreadableCodes,  // a directory in the codes file's place
    kNoDescriptors,    // none left for the process (the codes file is read from the reserve)
  };
  struct Case {
    const char* what;
    When when;
    Cause cause;
    const char* logged;
  };
  const Case cases[] = {
      {"codes unreadable at sign-in", When::kSignIn, Cause::kUnreadableCodes, "sign-in undecided"},
      {"codes unreadable at a code's attach", When::kCodeAttach, Cause::kUnreadableCodes,
       "attach undecided"},
      {"codes unreadable at an anonymous attach", When::kAnonymousAttach, Cause::kUnreadableCodes,
       "attach undecided"},
      {"no descriptor for a code's public port", When::kCodeAttach, Cause::kNoDescriptors,
       "attach undecided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    // As in KxdProgramTest.OutOfDescriptorsWaitsInsteadOfSpinningAndRecovers.
    if (c.cause == Cause::kNoDescriptors) continue;
#endif
    TempDir dir;
    const std::string codes = dir.File("codes");
    const auto code = AddCode(codes, Protocol::kTcp);
    const std::string password = c.when == When::kAnonymousAttach ? "" : code.code;
    const auto entries = ReadCodes(codes).value();
    std::optional<NoFreeDescriptors> none;
    const auto spoil = [&] {
      if (c.cause == Cause::kNoDescriptors) {
        none.emplace();
        return;
      }
      std::filesystem::remove(codes);
      std::filesystem::create_directory(codes);
    };
    const auto mend = [&] {
      if (c.cause == Cause::kNoDescriptors) {
        none.reset();
        return;
      }
      std::filesystem::remove(codes);
      for (const CodeEntry& entry : entries) EXPECT_TRUE(AppendCode(codes, entry));
    };
    asio::io_context io;
    LogWatch log(io);
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto config = TestConfig(dir);
      config.log = log.Sink();
      auto service = Service::Start(io.get_executor(), config);
      KX_CO_ASSERT(service);
      if (c.when == When::kSignIn) {
        spoil();
        auto refused = co_await signIn(**service, "tcp", password);
        KX_CO_ASSERT(!refused);
        const Error& error = refused.error();
        EXPECT_EQ(error.kind(), ErrorKind::kPeerDisconnected) << error.message();
        EXPECT_EQ(error.peer_words(), ssh::kUndecidedSignIn) << error.message();
        EXPECT_FALSE(error.permanent());
      } else {
        auto connection = co_await signIn(**service, "tcp", password);
        KX_CO_ASSERT(connection);
        spoil();
        EXPECT_FALSE(co_await (*connection)->ListenRemote("0.0.0.0", 0));
        EXPECT_TRUE((*connection)->ended()) << "the attach was refused, not left undecided";
      }
      co_await log.WaitFor(c.logged);
      for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(code.code), std::string::npos) << "a line holds the code";
      }
      mend();
      auto again = co_await signIn(**service, "tcp", password);
      KX_CO_ASSERT(again);
      auto listener = co_await (*again)->ListenRemote("0.0.0.0", 0);
      EXPECT_TRUE(listener) << "attach once the file can be read again";
      (*again)->Close();
    }());
  }
}

// Rewrites the codes file with the state of the code on `port`.
void setPaused(const std::string& path, std::uint16_t port, bool paused) {
  auto entries = ReadCodes(path).value();
  std::filesystem::remove(path);
  for (CodeEntry entry : entries) {
    if (entry.port == port) entry.paused = paused;
    EXPECT_TRUE(AppendCode(path, entry));
  }
}

TEST_F(KxdServiceTest, EachAttachChecksTheCodeAgain) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kTcp);
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.metrics = "127.0.0.1:0";
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto connection = co_await signIn(**service, "tcp", code.code);
    KX_CO_ASSERT(connection);
    setPaused(dir_.File("codes"), code.port, true);
    EXPECT_FALSE(co_await (*connection)->ListenRemote("0.0.0.0", 0)) << "paused after sign-in";
    setPaused(dir_.File("codes"), code.port, false);
    auto listener = co_await (*connection)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    EXPECT_TRUE(co_await listener->Close());
    setPaused(dir_.File("codes"), code.port, true);
    EXPECT_FALSE(co_await (*connection)->ListenRemote("0.0.0.0", 0)) << "attach after cancel";
    EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="paused"})"), 2);
    EXPECT_EQ(figure(**service, R"(kxd_attaches_total{result="granted"})"), 1);
    (*connection)->Close();
  }());
}

TEST_F(KxdServiceTest, ConnectionsThatAttachNothingAreClosed) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.timing.attach = std::chrono::milliseconds(100);
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto attached = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(attached);
    auto listener = co_await (*attached)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    auto idle = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(idle);
    co_await (*idle)->Wait();
    EXPECT_TRUE((*idle)->ended());
    // The attached connection's time was up before the idle one's: it is still served.
    EXPECT_TRUE(co_await (*attached)->GlobalRequest(ssh::kKeepAliveRequest, true));
    (*attached)->Close();
  }());
}

// Each handshake is counted by how it ended: signed in, given up by a client whose code was
// refused, or cut off at its time limit. Once the service has stopped, the metrics endpoint
// still shows the figures, and its health check says the service no longer listens.
TEST_F(KxdServiceTest, HandshakesAreCountedByHowTheyEnd) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.metrics = "127.0.0.1:0";
    config.timing.handshake = std::chrono::milliseconds(300);
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    httplib::Client health("http://" + (*service)->metrics_address());
    auto healthy = health.Get("/healthz");
    KX_CO_ASSERT(healthy);
    EXPECT_EQ(healthy->status, 200);
    auto signed_in = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(signed_in);
    EXPECT_FALSE(co_await signIn(**service, "tcp", GenerateCode()));
    auto silent = co_await connectRaw(**service, "127.0.0.1");
    KX_CO_ASSERT(silent);
    // The service's key exchange offer, then the end that the time limit makes.
    co_await readToEnd(*silent);
    (*signed_in)->Close();
    co_await (*service)->StopAndWait();
    EXPECT_EQ(figure(**service, R"(kxd_ssh_handshakes_total{result="completed"})"), 1);
    EXPECT_EQ(figure(**service, R"(kxd_ssh_handshakes_total{result="failed"})"), 1);
    EXPECT_EQ(figure(**service, R"(kxd_ssh_handshakes_total{result="timed_out"})"), 1);
    EXPECT_EQ(figure(**service, "kxd_ssh_connections"), 0);
    auto stopped = health.Get("/healthz");
    KX_CO_ASSERT(stopped);
    EXPECT_EQ(stopped->status, 503);
    EXPECT_EQ(stopped->body, "not listening\n");
  }());
}

// Scrapers that connect and then neither send nor read, or read their answer and never close,
// take the metrics endpoint's few places (8) and nothing of the service: sign-ins and the
// metadata endpoint go on, and the next scraper is turned away at once, not left waiting.
TEST_F(KxdServiceTest, StuckScrapersHoldOnlyTheMetricsEndpointsPlaces) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.metrics = "127.0.0.1:0";
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    const tcp::endpoint metrics(kLoopback, portOf((*service)->metrics_address()));
    std::vector<tcp::socket> stuck;
    for (int i = 0; i < 7; ++i) {
      stuck.emplace_back(io);
      co_await stuck.back().async_connect(metrics, asio::use_awaitable);
    }
    // The endpoint accepts in order: once this one is answered, the seven before it hold
    // places too, and this one holds the eighth while it keeps its side open.
    stuck.emplace_back(io);
    co_await stuck.back().async_connect(metrics, asio::use_awaitable);
    co_await asio::async_write(stuck.back(),
                               asio::buffer(std::string("GET /healthz HTTP/1.1\r\n\r\n")),
                               asio::use_awaitable);
    std::string answer;
    co_await asio::async_read_until(stuck.back(), asio::dynamic_buffer(answer), "ok\n",
                                    asio::use_awaitable);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

    tcp::socket turned_away(io);
    co_await turned_away.async_connect(metrics, asio::use_awaitable);
    // A whole request: let in, it would be answered.
    co_await asio::async_write(turned_away,
                               asio::buffer(std::string("GET /healthz HTTP/1.1\r\n\r\n")), kTuple);
    EXPECT_EQ(co_await readToEnd(turned_away), "") << "a ninth scraper was let in";
    auto signed_in = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(signed_in);
    EXPECT_TRUE(co_await (*signed_in)->GlobalRequest(ssh::kKeepAliveRequest, true));
    httplib::Client metadata((*service)->metadata_origin());
    auto record = metadata.Get("/api/connection");
    KX_CO_ASSERT(record);
    EXPECT_EQ(record->status, 200);
    (*signed_in)->Close();
  }());
}

TEST_F(KxdServiceTest, ConnectionsAreCappedPerSourceAddress) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.connections = {.begin = 100, .rate_percent = 0, .full = 100, .per_source = 2};
    config.metrics = "127.0.0.1:0";
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto first = co_await signIn(**service, "tcp", "");
    auto second = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(first && second);
    EXPECT_FALSE(co_await connectRaw(**service, "127.0.0.1")) << "third from one source";
    auto other = co_await connectRaw(**service, "127.0.0.2");
    EXPECT_TRUE(other);
    EXPECT_EQ(figure(**service, R"(kxd_refusals_total{limit="connections_per_source"})"), 1);
    EXPECT_EQ(figure(**service, R"(kxd_refusals_total{limit="handshakes_per_source"})"), 0);
    EXPECT_EQ(figure(**service, "kxd_ssh_connections"), 3);
    (*first)->Close();
    (*second)->Close();
  }());
}

// A reload's limits hold for the connections that come after it; an attached tunnel and its
// visitors stay up.
TEST_F(KxdServiceTest, ReloadLimitsNewConnectionsAndKeepsTunnelsUp) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.connections = {.begin = 100, .rate_percent = 0, .full = 100, .per_source = 3};
    auto service = Service::Start(io.get_executor(), config);
    KX_CO_ASSERT(service);
    auto held = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(held);
    auto listener = co_await (*held)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    const auto port = static_cast<std::uint16_t>(listener->port());
    co_await tcpRoundTrip(*listener, port);

    config.connections.per_source = 1;
    EXPECT_TRUE((*service)->Reload(config));
    EXPECT_FALSE(co_await connectRaw(**service, "127.0.0.1")) << "past the reloaded share";
    EXPECT_TRUE(co_await connectRaw(**service, "127.0.0.2"));
    co_await tcpRoundTrip(*listener, port);
    (*held)->Close();
  }());
}

// A TCP relay between a client and the service that can go silent, as a network path does
// when a NAT forgets the connection: from Freeze() on, nothing passes either way.
class FreezingPath {
 public:
  FreezingPath(asio::io_context& io, std::uint16_t service_port)
      : io_(io),
        acceptor_(io, {kLoopback, 0}),
        service_port_(service_port),
        closed_(io.get_executor()) {
    asio::co_spawn(io, run(), asio::detached);
  }
  ~FreezingPath() { Close(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Freeze() { frozen_flag_ = true; }
  void Close() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto* s : {&near_, &far_}) s->close(ignored);
    closed_.Notify();
  }

 private:
  asio::awaitable<void> run() {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    near_ = std::move(socket);
    auto [connect_ec] = co_await far_.async_connect({kLoopback, service_port_}, kTuple);
    if (connect_ec) co_return;
    asio::co_spawn(io_, copy(near_, far_), asio::detached);
    co_await copy(far_, near_);
  }
  asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 65536> buffer;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      if (frozen_flag_) {
        // Holds what it read until the path closes.
        co_await closed_.Wait();
        co_return;
      }
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kTuple);
      if (write_ec) co_return;
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::uint16_t service_port_;
  tcp::socket near_{io_}, far_{io_};
  net::Event closed_;
  bool frozen_flag_ = false;
};

TEST_F(KxdServiceTest, SilentConnectionsAreClosedAndLoseTheirCodeToANewcomer) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kTcp);
  const std::string detached = "tunnel detached: tcp 127.0.0.1:" + std::to_string(code.port);
  struct Case {
    const char* what;
    std::chrono::milliseconds probe_interval;
    bool newcomer_comes;  // else the service's own probes find the silence
  };
  for (const Case& c : {Case{"probes", std::chrono::milliseconds(50), false},
                        Case{"newcomer", std::chrono::hours(1), true}}) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      LogWatch log(io);
      auto config = TestConfig(dir_);
      config.log = log.Sink();
      config.timing.probe_interval = c.probe_interval;
      config.timing.takeover_wait = std::chrono::milliseconds(200);
      auto service = Service::Start(io.get_executor(), config);
      KX_CO_ASSERT(service);
      FreezingPath path(io, (*service)->ssh_port());
      auto holder = co_await signInAt(path.port(), **service, "tcp", code.code);
      KX_CO_ASSERT(holder);
      auto listener = co_await (*holder)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(listener);
      // A holder that answers keeps its tunnel against a newcomer.
      auto refused = co_await signIn(**service, "tcp", code.code);
      KX_CO_ASSERT(refused);
      EXPECT_FALSE(co_await (*refused)->ListenRemote("0.0.0.0", 0));
      (*refused)->Close();

      path.Freeze();
      if (c.newcomer_comes) {
        auto newcomer = co_await signIn(**service, "tcp", code.code);
        KX_CO_ASSERT(newcomer);
        auto taken = co_await (*newcomer)->ListenRemote("0.0.0.0", 0);
        KX_CO_ASSERT(taken);
        EXPECT_EQ(taken->port(), code.port);
        (*newcomer)->Close();
      } else {
        co_await log.WaitFor(detached);
      }
      path.Close();
      (*holder)->Close();
    }());
  }
}

// What lingers of a service's sessions (see LingeringHandler): how much waits now, and a
// wake-up at each change.
struct Lingering {
  explicit Lingering(asio::io_context& io) : changed(io.get_executor()) {}

  // Waits until `count` wait at once.
  asio::awaitable<void> Until(int count) {
    while (running != count) co_await changed.Wait();
  }

  int running = 0;
  net::Event changed;
};

// A holder whose client has just left, heard of in the same instant as a newcomer's attach:
// its connection has ended, the session not yet. Asking it for a keep-alive reply fails at
// once, and the newcomer gets the tunnel at once, not after the takeover wait.
TEST_F(KxdServiceTest, ANewcomerGetsTheTunnelOfAHolderWhoseClientHasJustLeft) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kTcp);
  asio::io_context io;
  RunToEnd(
      io,
      [&]() -> asio::awaitable<void> {
        auto config = TestConfig(dir_);
        config.timing.takeover_wait = std::chrono::hours(1);
        auto service = Service::Start(io.get_executor(), config);
        KX_CO_ASSERT(service);
        auto holder = co_await signIn(**service, "tcp", code.code);
        KX_CO_ASSERT(holder);
        auto held = co_await (*holder)->ListenRemote("0.0.0.0", 0);
        KX_CO_ASSERT(held);
        auto newcomer = co_await signIn(**service, "tcp", code.code);
        KX_CO_ASSERT(newcomer);
        // The holder's close goes out first, then the newcomer's request: the service reads
        // both in one go, in that order.
        asio::post(io, [&] { (*holder)->Close(); });
        auto taken = co_await (*newcomer)->ListenRemote("0.0.0.0", 0);
        KX_CO_ASSERT(taken);
        EXPECT_EQ(taken->port(), code.port);
        (*newcomer)->Close();
      }(),
      std::chrono::seconds(20));
}

// kxd's own handler, with one more task per session that would wait an hour and, with
// `hold_channels`, the channel of every visitor after the first of each channel type held back
// for an hour before it is asked for, as a client slow to answer would. Each counts itself in
// `lingering` for as long as its frame lives.
class LingeringHandler final : public HandlerAround {
 public:
  LingeringHandler(std::shared_ptr<SessionHandler> own, Lingering& lingering, bool hold_channels)
      : HandlerAround(std::move(own)), lingering_(lingering), hold_channels_(hold_channels) {}

  void OnSignedIn(SessionControl& session) override {
    own_->OnSignedIn(session);
    session.Spawn(linger(lingering_));
  }

  asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                    ByteView extra) override {
    if (hold_channels_ && !passed_.insert(std::string(type)).second) {
      co_await linger(lingering_);
    }
    co_return co_await own_->OpenChannel(type, extra);
  }

 private:
  static asio::awaitable<void> linger(Lingering& lingering) {
    struct Running {
      Lingering& lingering;
      ~Running() {
        --lingering.running;
        lingering.changed.Notify();
      }
    } mark{lingering};
    ++lingering.running;
    lingering.changed.Notify();
    asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await hour.async_wait(asio::use_awaitable);
  }

  Lingering& lingering_;
  bool hold_channels_;
  std::set<std::string> passed_;
};

// A service whose sessions linger (LingeringHandler) and probe their clients once an hour.
std::unique_ptr<Service> startLingering(asio::io_context& io, const TempDir& dir,
                                        Lingering& lingering, bool hold_channels) {
  auto config = TestConfig(dir);
  config.timing.probe_interval = std::chrono::hours(1);
  config.wrap_handler = [&lingering, hold_channels](std::shared_ptr<SessionHandler> own) {
    return std::make_shared<LingeringHandler>(std::move(own), lingering, hold_channels);
  };
  auto service = Service::Start(io.get_executor(), config);
  EXPECT_TRUE(service) << service.error().message();
  return service ? std::move(*service) : nullptr;
}

// Nothing of a session outlives it: a session that ends, because its client left or because
// the service stops, while its probe waits (an hour) and a task of its handler is pending
// (another hour), leaves nothing running. Once the service has stopped, the io_context runs
// out of work at once.
TEST_F(KxdServiceTest, NothingOfASessionOutlivesIt) {
  for (const bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "the client leaves" : "the service stops");
    asio::io_context io;
    Lingering lingering(io);
    auto service = startLingering(io, dir_, lingering, false);
    ASSERT_TRUE(service);
    bool signed_in = false;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto connection = co_await signIn(*service, "tcp", "");
      KX_CO_ASSERT(connection);
      auto listener = co_await (*connection)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(listener);
      signed_in = true;
      if (client_leaves) {
        (*connection)->Close();
        // The session ends on its own, and with it its handler's task.
        co_await lingering.Until(0);
      }
      service->Stop();
    }());
    EXPECT_TRUE(signed_in);
    EXPECT_TRUE(NothingScheduled(io)) << "something of the session still runs";
    EXPECT_EQ(lingering.running, 0);
  }
}

// Once the service's stop has completed, nothing of it is left: not a session, a TCP visitor
// whose bytes flow or one whose channel is held back, a UDP flow that carries datagrams both
// ways or one whose channel is held back, a task of a session's handler, nor the metadata
// request in flight. What the service's connections leave to run ends at once, and then the
// io_context has no work left.
TEST_F(KxdServiceTest, StopEndsAndAwaitsEverythingTheServiceStarted) {
  asio::io_context io;
  Lingering lingering(io);
  auto service = startLingering(io, dir_, lingering, true);
  ASSERT_TRUE(service);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    // A TCP tunnel: one visitor relayed both ways, a second one's channel held back.
    auto tcp_client = co_await signIn(*service, "tcp", "");
    KX_CO_ASSERT(tcp_client);
    co_await lingering.Until(1);
    auto listener = co_await (*tcp_client)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    const tcp::endpoint tcp_public(kLoopback, static_cast<std::uint16_t>(listener->port()));
    tcp::socket relayed(io), held_visitor(io);
    co_await relayed.async_connect(tcp_public, asio::use_awaitable);
    auto channel = co_await listener->Accept();
    KX_CO_ASSERT(channel);
    co_await asio::async_write(relayed, asio::buffer(std::string("ping")), asio::use_awaitable);
    std::string four(4, '\0');
    co_await asio::async_read(*channel, asio::buffer(four), asio::use_awaitable);
    EXPECT_EQ(four, "ping");
    co_await asio::async_write(*channel, asio::buffer(std::string("pong")), asio::use_awaitable);
    co_await asio::async_read(relayed, asio::buffer(four), asio::use_awaitable);
    EXPECT_EQ(four, "pong");
    co_await held_visitor.async_connect(tcp_public, asio::use_awaitable);
    co_await lingering.Until(2);

    // A UDP tunnel: one flow both ways, a second one's channel held back.
    auto udp_tunnel = co_await attachUdp(*service);
    KX_CO_ASSERT(udp_tunnel);
    co_await lingering.Until(3);
    const udp::endpoint udp_public(kLoopback, udp_tunnel->port);
    udp::socket flowing(io, {kLoopback, 0}), held_flow(io, {kLoopback, 0});
    co_await flowing.async_send_to(asio::buffer(std::string("out")), udp_public,
                                   asio::use_awaitable);
    auto flow = co_await acceptNextFlow(udp_tunnel->offers);
    KX_CO_ASSERT(flow);
    EXPECT_EQ(co_await nextDatagram(*flow), "out");
    EXPECT_FALSE(co_await tunnel::WriteDatagram(*flow, AsBytes("back")));
    EXPECT_EQ(co_await receive(flowing), "back");
    co_await held_flow.async_send_to(asio::buffer(std::string("wait")), udp_public,
                                     asio::use_awaitable);
    co_await lingering.Until(4);

    // A metadata request in flight: its head half sent. The endpoint accepts in order, so once
    // a later client has its answer this one is being read.
    tcp::socket metadata(io);
    co_await metadata.async_connect({kLoopback, portOf(service->metadata_origin())},
                                    asio::use_awaitable);
    co_await asio::async_write(metadata, asio::buffer(std::string("GET /api/conn")),
                               asio::use_awaitable);
    httplib::Client later(service->metadata_origin());
    auto answered = later.Get("/api/connection");
    KX_CO_ASSERT(answered && answered->status == 200);

    co_await service->StopAndWait();
    EXPECT_EQ(lingering.running, 0) << "a session's task or a held channel outlived the stop";
    // Every connection of the service has ended.
    for (auto* visitor : {&relayed, &held_visitor, &metadata}) {
      EXPECT_EQ(co_await readToEnd(*visitor), "");
    }
    for (auto& client : {*tcp_client, udp_tunnel->connection}) {
      co_await client->Wait();
      EXPECT_TRUE(client->ended());
    }
  }());
  EXPECT_TRUE(NothingScheduled(io)) << "something of the service still runs";
}

// A service destroyed while its connections, tunnels and visitors are at work, and then its
// io_context without running again: what was left goes with the io_context, whatever order it
// destroys it in, and nothing is touched once gone (which the sanitizers see).
TEST_F(KxdServiceTest, AServiceDestroyedAtWorkGoesWithItsIoContext) {
  std::vector<std::weak_ptr<SessionHandler>> handlers;
  auto io = std::make_unique<asio::io_context>();
  auto config = TestConfig(dir_);
  config.wrap_handler = [&](std::shared_ptr<SessionHandler> own) {
    handlers.push_back(own);
    return own;
  };
  auto service = Service::Start(io->get_executor(), config);
  ASSERT_TRUE(service);
  RunToEnd(*io, [&]() -> asio::awaitable<void> {
    auto tcp_client = co_await signIn(**service, "tcp", "");
    KX_CO_ASSERT(tcp_client);
    auto listener = co_await (*tcp_client)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);
    tcp::socket visitor(*io);
    co_await visitor.async_connect({kLoopback, static_cast<std::uint16_t>(listener->port())},
                                   asio::use_awaitable);
    KX_CO_ASSERT(co_await listener->Accept());
    auto udp_tunnel = co_await attachUdp(**service);
    KX_CO_ASSERT(udp_tunnel);
    udp::socket flow(*io, {kLoopback, 0});
    co_await flow.async_send_to(asio::buffer(std::string("x")), {kLoopback, udp_tunnel->port},
                                asio::use_awaitable);
    KX_CO_ASSERT(co_await acceptNextFlow(udp_tunnel->offers));
    // And one connection in the middle of its handshake.
    auto handshaking = co_await connectRaw(**service, "127.0.0.1");
    KX_CO_ASSERT(handshaking);
  }());
  EXPECT_EQ(handlers.size(), 2u);
  service->reset();
  io.reset();
  for (const auto& handler : handlers) EXPECT_TRUE(handler.expired()) << "a session is left";
}

// Out of descriptors, the SSH accept loop waits its backoff before it accepts again; the
// service's stop ends that wait too, rather than leave the loop, and the service with it, to
// sleep it out.
TEST_F(KxdServiceTest, StopEndsTheBackoffOfAnAcceptLoopOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // As in KxdProgramTest.OutOfDescriptorsWaitsInsteadOfSpinningAndRecovers.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  asio::io_context io;
  auto config = TestConfig(dir_);
  config.timing.accept_backoff = std::chrono::hours(1);
  auto service = Service::Start(io.get_executor(), config);
  ASSERT_TRUE(service);
  tcp::socket client(io);
  client.connect({kLoopback, (*service)->ssh_port()});
  {
    NoFreeDescriptors none;
    RunUntilIdle(io);  // the accept fails
  }
  RunUntilIdle(io);
  ASSERT_EQ(client.available(), 0u) << "the connection was accepted: no backoff to end";
  RunToEnd(io, (*service)->StopAndWait());
  EXPECT_TRUE(NothingScheduled(io)) << "the accept loop sleeps on";
}

// What the service refuses, or warns about, when it starts.
TEST_F(KxdServiceTest, StartChecksFilesAndThePublicHost) {
  struct Case {
    const char* what;
    std::optional<mode_t> host_key_mode;  // an existing host key file, with this mode
    std::optional<mode_t> codes_mode;     // an existing codes file, with this mode
    std::size_t public_host_length;       // the public host: this many letters
    bool starts;
    bool warns;
  };
  // "http://" + host + ":65535" must fit in 1024 bytes.
  const Case cases[] = {
      {"private files", 0600, 0600, 9, true, false},
      {"host key readable by the group", 0640, 0600, 9, false, false},
      {"host key readable by all", 0644, std::nullopt, 9, false, false},
      {"codes file readable by all", 0600, 0644, 9, true, true},
      {"codes file writable by all", 0600, 0666, 9, false, false},
      {"longest public host", std::nullopt, std::nullopt, 1011, true, false},
      {"public host one too long", std::nullopt, std::nullopt, 1012, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto config = TestConfig(dir);
    if (c.host_key_mode) {
      ASSERT_TRUE(LoadOrCreateHostKey(config.host_key_path));
      ASSERT_EQ(::chmod(config.host_key_path.c_str(), *c.host_key_mode), 0);
    }
    if (c.codes_mode) {
      AddCode(config.codes_path, Protocol::kTcp);
      ASSERT_EQ(::chmod(config.codes_path.c_str(), *c.codes_mode), 0);
    }
    config.public_host = std::string(c.public_host_length, 'h');
    std::vector<std::string> lines;
    config.log = [&](std::string_view line) { lines.emplace_back(line); };
    asio::io_context io;
    auto service = Service::Start(io.get_executor(), config);
    EXPECT_EQ(service.has_value(), c.starts);
    const bool warned = !lines.empty() && lines[0].starts_with("warning: codes file");
    EXPECT_EQ(warned, c.warns);
  }
}

}  // namespace
}  // namespace kx::service
