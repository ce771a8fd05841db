// kxd end to end, in process: a real service on 127.0.0.1 driven through our own SSH client
// library, as kx drives it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <deque>
#include <map>

#include "base/encoding.h"
#include "crypto/util.h"
#include "ssh/connection.h"
#include "ssh/socket_link.h"
#include "ssh/wire.h"
#include "tests/kxd_test_support.h"
#include "tunnel/connection_info.h"
#include "tunnel/datagram.h"
#include "tunnel/names.h"

namespace kx::service::test {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");
using ConnectionPtr = std::shared_ptr<ssh::Connection>;

// Signs in to `service` as `user` with `password`, pinning the service's host key.
asio::awaitable<Result<ConnectionPtr>> signIn(Service& service, std::string user,
                                              std::string_view password) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect({kLoopback, service.ssh_port()}, kTuple);
  if (ec) co_return Fail("connect");
  ssh::ClientConfig config;
  config.user = std::move(user);
  config.password = crypto::SecretBytes(AsBytes(password));
  config.host_key = service.host_key();
  auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(config));
  if (!link) co_return std::unexpected(link.error());
  co_return std::make_shared<ssh::Connection>(executor, std::move(*link));
}

// The tunnel address the service reports.
asio::awaitable<std::string> tunnelInfo(ssh::Connection& connection) {
  auto reply = co_await connection.GlobalRequest(tunnel::kTunnelInfoRequest, true);
  if (!reply || !reply->accepted) co_return "<refused>";
  co_return std::string(AsText(reply->data));
}

Bytes udpAttachData() {
  Bytes data;
  ssh::Writer(data).String(std::string_view("0.0.0.0")).Uint32(0);
  return data;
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
  KXD_CO_ASSERT(channel);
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
  };
  const Case cases[] = {
      {"code of the user's protocol", "tcp", tcp_code.code, false, true},
      {"udp code", "udp", udp_code.code, false, true},
      {"code of another protocol", "http", tcp_code.code, true, false},
      {"paused code", "http", paused.code, true, false},
      {"unknown code", "tcp", unknown, true, false},
      {"malformed code", "tcp", "kxc_nope", true, false},
      {"empty code, anonymous allowed", "udp", "", true, true},
      {"empty code, anonymous refused", "tcp", "", false, false},
      {"user that names no protocol", "root", "", true, false},
  };
  RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
    std::map<bool, std::unique_ptr<Service>> services;
    for (bool anonymous : {false, true}) {
      auto config = TestConfig(dir_);
      config.anonymous = anonymous;
      auto service = Service::Start(io.get_executor(), config);
      KXD_CO_ASSERT(service);
      services[anonymous] = std::move(*service);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto connection = co_await signIn(*services[c.anonymous], c.user, c.password);
      EXPECT_EQ(connection.has_value(), c.accepted);
      if (connection) {
        (*connection)->Close();
      } else {
        // Every refusal is an authentication failure, never a disconnect.
        EXPECT_NE(connection.error().message().find("unable to authenticate"), std::string::npos)
            << connection.error().message();
      }
    }
  });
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
  auto info = tunnel::DecodeConnectionInfoStrict(response->body);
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
    RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
      LogWatch log(io);
      auto config = TestConfig(dir_);
      config.log = log.Sink();
      auto service = Service::Start(io.get_executor(), config);
      KXD_CO_ASSERT(service);

      auto first = co_await signIn(**service, user, code.code);
      KXD_CO_ASSERT(first);
      auto listener = co_await (*first)->ListenRemote("0.0.0.0", 0);
      KXD_CO_ASSERT(listener);
      EXPECT_EQ(listener->port(), code.port) << "a code's tunnel has its permanent port";
      EXPECT_EQ(co_await tunnelInfo(**first), c.address_prefix + address);
      co_await log.WaitFor("tunnel attached: " + user + " " + c.address_prefix + address);
      co_await tcpRoundTrip(*listener, code.port);

      // One code, one tunnel: a second attach is refused, the sign-in itself is not.
      auto second = co_await signIn(**service, user, code.code);
      KXD_CO_ASSERT(second);
      EXPECT_FALSE(co_await (*second)->ListenRemote("0.0.0.0", 0));
      EXPECT_EQ(co_await tunnelInfo(**second), "<refused>");

      // The end of the SSH connection frees the code and its port.
      (*first)->Close();
      co_await log.WaitFor("tunnel detached: " + user + " " + c.address_prefix + address +
                           ", visitors served 1");
      auto again = co_await (*second)->ListenRemote("0.0.0.0", 0);
      KXD_CO_ASSERT(again);
      EXPECT_EQ(again->port(), code.port);
      co_await tcpRoundTrip(*again, code.port);

      // Cancelling the forward closes the public port.
      EXPECT_TRUE(co_await again->Close());
      tcp::socket late(io);
      auto [ec] = co_await late.async_connect({kLoopback, code.port}, kTuple);
      EXPECT_TRUE(ec) << "public port still open after cancel-tcpip-forward";
      (*second)->Close();
    });
  }
}

TEST_F(KxdServiceTest, AnonymousTunnelsGetFreePortsAndProtocolsStayApart) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kTcp);
  RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
    auto service = Service::Start(io.get_executor(), TestConfig(dir_));
    KXD_CO_ASSERT(service);
    auto a = co_await signIn(**service, "tcp", "");
    auto b = co_await signIn(**service, "http", "");
    KXD_CO_ASSERT(a && b);
    auto listener_a = co_await (*a)->ListenRemote("0.0.0.0", 0);
    auto listener_b = co_await (*b)->ListenRemote("0.0.0.0", 0);
    KXD_CO_ASSERT(listener_a && listener_b);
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
    KXD_CO_ASSERT(u);
    EXPECT_FALSE(co_await (*u)->ListenRemote("0.0.0.0", 0));
    for (auto& connection : {*a, *b, *u}) connection->Close();
  });
}

// Parses the originator port from a UDP flow's channel data: string address, uint32 port.
std::uint32_t originatorPort(ByteView extra) {
  ssh::Reader reader(extra);
  std::string_view address;
  std::uint32_t port = 0;
  EXPECT_TRUE(reader.String(address) && reader.Uint32(port));
  EXPECT_EQ(address, "127.0.0.1");
  return port;
}

asio::awaitable<std::string> receive(udp::socket& socket) {
  std::vector<char> buffer(65535);
  const std::size_t n = co_await socket.async_receive(asio::buffer(buffer), asio::use_awaitable);
  co_return std::string(buffer.data(), n);
}

TEST_F(KxdServiceTest, UdpTunnelFlowsPerVisitorWithEmptyDatagramsAndRefusals) {
  const auto code = AddCode(dir_.File("codes"), Protocol::kUdp);
  RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
    LogWatch log(io);
    auto config = TestConfig(dir_);
    config.log = log.Sink();
    auto service = Service::Start(io.get_executor(), config);
    KXD_CO_ASSERT(service);
    auto connection = co_await signIn(**service, "udp", code.code);
    KXD_CO_ASSERT(connection);
    auto offers = (*connection)->RegisterChannelType(tunnel::kUdpChannelType);
    KXD_CO_ASSERT(offers);
    auto attach =
        co_await (*connection)->GlobalRequest(tunnel::kUdpForwardRequest, true, udpAttachData());
    KXD_CO_ASSERT(attach && attach->accepted);
    const std::string address = "127.0.0.1:" + std::to_string(code.port);
    EXPECT_EQ(co_await tunnelInfo(**connection), address);
    co_await log.WaitFor("tunnel attached: udp " + address);

    const udp::endpoint public_address(kLoopback, code.port);
    udp::socket a(io, {kLoopback, 0}), b(io, {kLoopback, 0}), refused(io, {kLoopback, 0});
    for (auto* s : {&a, &b, &refused}) s->connect(public_address);

    // The first flow's channel is refused with reason 4: that visitor's datagrams are dropped.
    co_await refused.async_send(asio::buffer(std::string("r1")), asio::use_awaitable);
    auto refused_offer = co_await offers->Next();
    KXD_CO_ASSERT(refused_offer);
    EXPECT_EQ(originatorPort(refused_offer->extra_data()), refused.local_endpoint().port());
    EXPECT_TRUE(refused_offer->Reject(4, "too many visitors"));
    co_await refused.async_send(asio::buffer(std::string("r2")), asio::use_awaitable);

    // Visitors a and b: one flow each, datagrams both ways, the empty one included.
    co_await a.async_send(asio::buffer(std::string("a1")), asio::use_awaitable);
    co_await a.async_send(asio::buffer(std::string()), asio::use_awaitable);
    auto offer_a = co_await offers->Next();
    KXD_CO_ASSERT(offer_a);
    EXPECT_EQ(originatorPort(offer_a->extra_data()), a.local_endpoint().port())
        << "the refused visitor asked for no second channel";
    auto channel_a = offer_a->Accept();
    KXD_CO_ASSERT(channel_a);
    co_await b.async_send(asio::buffer(std::string("b1")), asio::use_awaitable);
    auto offer_b = co_await offers->Next();
    KXD_CO_ASSERT(offer_b);
    EXPECT_EQ(originatorPort(offer_b->extra_data()), b.local_endpoint().port());
    auto channel_b = offer_b->Accept();
    KXD_CO_ASSERT(channel_b);

    std::vector<std::uint8_t> buffer(65535);
    struct Expect {
      ssh::Channel* channel;
      std::string payload;
    };
    for (const Expect& e :
         {Expect{&*channel_a, "a1"}, Expect{&*channel_a, ""}, Expect{&*channel_b, "b1"}}) {
      auto payload = co_await tunnel::ReadDatagram(*e.channel, buffer);
      KXD_CO_ASSERT(payload);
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
  });
}

TEST_F(KxdServiceTest, IdleUdpFlowEndsAndTheNextDatagramOpensAnother) {
  RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.timing.udp.flow_idle = std::chrono::milliseconds(200);
    auto service = Service::Start(io.get_executor(), config);
    KXD_CO_ASSERT(service);
    auto connection = co_await signIn(**service, "udp", "");
    KXD_CO_ASSERT(connection);
    auto offers = (*connection)->RegisterChannelType(tunnel::kUdpChannelType);
    KXD_CO_ASSERT(offers);
    auto attach =
        co_await (*connection)->GlobalRequest(tunnel::kUdpForwardRequest, true, udpAttachData());
    KXD_CO_ASSERT(attach && attach->accepted);
    const std::string address = co_await tunnelInfo(**connection);
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    udp::socket visitor(io, {kLoopback, 0});
    visitor.connect({kLoopback, port});
    co_await visitor.async_send(asio::buffer(std::string("x")), asio::use_awaitable);
    auto offer = co_await offers->Next();
    KXD_CO_ASSERT(offer);
    auto channel = offer->Accept();
    KXD_CO_ASSERT(channel);
    // The datagram, then the service's close once the flow has idled out.
    EXPECT_EQ(co_await readToEnd(*channel), std::string("\0\1x", 3));
    // The flow is gone: the visitor's next datagram opens a new one.
    co_await visitor.async_send(asio::buffer(std::string("y")), asio::use_awaitable);
    auto next = co_await offers->Next();
    KXD_CO_ASSERT(next);
    auto next_channel = next->Accept();
    KXD_CO_ASSERT(next_channel);
    std::vector<std::uint8_t> buffer(16);
    auto payload = co_await tunnel::ReadDatagram(*next_channel, buffer);
    KXD_CO_ASSERT(payload);
    EXPECT_EQ(AsText(*payload), "y");
    (*connection)->Close();
  });
}

// A service that ends the connection during authentication: the client's failure carries the
// service's own words, and no authentication outcome.
TEST_F(KxdServiceTest, DisconnectDuringAuthenticationCarriesTheWords) {
  RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.faults.auth_disconnect = "maintenance window, host key rotation";
    auto service = Service::Start(io.get_executor(), config);
    KXD_CO_ASSERT(service);
    auto connection = co_await signIn(**service, "tcp", "");
    KXD_CO_ASSERT(!connection);
    const std::string& text = connection.error().message();
    EXPECT_NE(text.find("maintenance window, host key rotation"), std::string::npos) << text;
    EXPECT_EQ(text.find("unable to authenticate"), std::string::npos) << text;
  });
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
                  KXD_CO_ASSERT(info);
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
                  KXD_CO_ASSERT(listener);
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
         KXD_CO_ASSERT(listener);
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
         auto reply = co_await c.GlobalRequest("keepalive@openssh.com", true);
         EXPECT_FALSE(reply) << "a reply came";
       }},
      {"no fault: keep-alives answered", [](FaultSettings&) {},
       [](ssh::Connection& c) -> asio::awaitable<void> {
         auto reply = co_await c.GlobalRequest("keepalive@openssh.com", true);
         EXPECT_TRUE(reply);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
      auto config = TestConfig(dir_);
      c.set(config.faults);
      auto service = Service::Start(io.get_executor(), config);
      KXD_CO_ASSERT(service);
      auto connection = co_await signIn(**service, "tcp", "");
      KXD_CO_ASSERT(connection);
      co_await c.check(**connection);
      (*connection)->Close();
    });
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
  RunTest([&](asio::io_context& io) -> asio::awaitable<void> {
    auto config = TestConfig(dir_);
    config.startups = {.begin = 3, .rate_percent = 0, .full = 3, .per_source = 2};
    auto service = Service::Start(io.get_executor(), config);
    KXD_CO_ASSERT(service);
    std::vector<tcp::socket> held;
    for (const char* source : {"127.0.0.1", "127.0.0.1"}) {
      auto socket = co_await connectRaw(**service, source);
      KXD_CO_ASSERT(socket);
      held.push_back(std::move(*socket));
    }
    EXPECT_FALSE(co_await connectRaw(**service, "127.0.0.1")) << "third from one source";
    auto other = co_await connectRaw(**service, "127.0.0.2");
    KXD_CO_ASSERT(other);
    EXPECT_FALSE(co_await connectRaw(**service, "127.0.0.3")) << "overall cap";
    EXPECT_FALSE(co_await signIn(**service, "tcp", "")) << "the client is dropped as well";

    // A connection that goes frees its place, and one that signs in leaves the count.
    other->close();
    held.push_back(co_await connectRawUntilAdmitted(**service, "127.0.0.3"));
    held.front().close();
    for (int i = 0; i < 2; ++i) {
      auto signed_in = co_await signIn(**service, "tcp", "");
      for (int retry = 0; !signed_in && retry < 100; ++retry) {
        signed_in = co_await signIn(**service, "tcp", "");
      }
      KXD_CO_ASSERT(signed_in);
      EXPECT_TRUE(co_await (*signed_in)->GlobalRequest("keepalive@openssh.com", true));
    }
  });
}

}  // namespace
}  // namespace kx::service::test
