// Visitors end to end through kxd and the real kx program: an HTTP page, a TCP echo and a UDP
// echo on loopback reach the local target through the public address that "Connected:" names,
// and come back. Codes are issued by kxd at run time and reach kx only through its environment.
// The same tests run against kx.exe under Wine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

using testing::Kxd;
using testing::Program;

// kx serving `target` over `protocol` through `kxd`, with `code` in its environment.
struct Tunnel {
  Tunnel(const Kxd& kxd, const std::string& protocol, const std::string& target,
         const std::string& code)
      : kx(Program::KxCommand({"--server", kxd.origin, protocol, target}),
           {.extra_env = {"KX_CODE=" + code}}) {
    const std::optional<std::string> line = kx.Line();
    public_address = testing::ConnectedAddress(line.value_or(""));
    EXPECT_FALSE(public_address.empty()) << line.value_or("(no line)");
  }
  // An interrupt ends kx cleanly: status 0 and nothing more said.
  void Stop() {
    ASSERT_TRUE(kx.Signal(SIGINT));
    const Program::Finished finished = kx.Finish();
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "");
  }

  Program kx;
  std::string public_address;
};

TEST(KxTunnel, AnHttpPageComesBackThroughThePublicAddress) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  // Larger than any buffer on the way, so the page crosses in many pieces.
  const std::string page = testing::RandomBytes(3 * 1024 * 1024 + 17);
  testing::LoopbackServer server(testing::HttpHandler(page));
  // Without a code: an anonymous tunnel on a free port.
  Tunnel tunnel(kxd, "http", server.address(), "");
  ASSERT_FALSE(tunnel.public_address.empty());

  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    const std::optional<std::string> response = testing::HttpGet(tunnel.public_address, "/");
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << response->substr(0, 80);
    const std::optional<std::string> body = testing::HttpBody(*response);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), page.size());
    EXPECT_TRUE(*body == page);
  }
  tunnel.Stop();
}

TEST(KxTunnel, TcpVisitorsGetEveryByteBackAfterTheirHalfClose) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  const std::string code = kxd.NewCode("tcp");
  ASSERT_FALSE(code.empty());
  testing::LoopbackServer echo(testing::EchoHandler());
  Tunnel tunnel(kxd, "tcp", echo.address(), code);
  ASSERT_FALSE(tunnel.public_address.empty());

  // Each visitor sends everything, half-closes, and reads until the target's side ends. The
  // large ones move their bytes both ways at once: the target echoes while the visitor still
  // sends. One visitor at a time, then sixteen at once.
  const std::vector<std::vector<std::size_t>> rounds = {
      {0}, {1}, {70000}, {16 * 1024 * 1024}, std::vector<std::size_t>(16, 512 * 1024)};
  for (const std::vector<std::size_t>& sizes : rounds) {
    SCOPED_TRACE(std::to_string(sizes.size()) + " visitors of " + std::to_string(sizes[0]));
    std::vector<std::thread> visitors;
    std::vector<int> failures(sizes.size(), 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      visitors.emplace_back([&, i] {
        const std::string data = testing::RandomBytes(sizes[i]);
        const testing::Fd visitor = testing::ConnectTcp(tunnel.public_address);
        bool sent = false;
        std::thread sender([&] {
          sent = testing::SendAll(visitor.get(), data) && ::shutdown(visitor.get(), SHUT_WR) == 0;
        });
        const std::optional<std::string> back = testing::ReadToEnd(visitor.get());
        sender.join();
        failures[i] = !sent ? 1 : !back ? 2 : *back != data ? 3 : 0;
      });
    }
    for (std::thread& visitor : visitors) visitor.join();
    // 1: the bytes could not be sent, 2: the echo did not end, 3: other bytes came back.
    EXPECT_EQ(failures, std::vector<int>(sizes.size(), 0));
  }

  // A visitor that talks back and forth before it ends.
  const testing::Fd visitor = testing::ConnectTcp(tunnel.public_address);
  ASSERT_GE(visitor.get(), 0);
  for (const std::string message : {"first", "second line", "third"}) {
    ASSERT_TRUE(testing::SendAll(visitor.get(), message));
    std::string back(message.size(), '\0');
    ASSERT_EQ(::recv(visitor.get(), back.data(), back.size(), MSG_WAITALL),
              static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, message);
  }
  tunnel.Stop();
  // The tunnel's end closes the visitor's connection.
  EXPECT_EQ(testing::ReadToEnd(visitor.get()), "");
}

TEST(KxTunnel, UdpDatagramsComeBackFromTheTarget) {
  testing::TempDir dir;
  Kxd kxd(dir.path);
  ASSERT_TRUE(kxd.ready());
  const std::string code = kxd.NewCode("udp");
  ASSERT_FALSE(code.empty());
  testing::UdpEcho echo;
  Tunnel tunnel(kxd, "udp", echo.address(), code);
  ASSERT_FALSE(tunnel.public_address.empty());

  // Two visitors, each its own flow through the tunnel.
  const testing::Fd first = testing::ConnectUdp(tunnel.public_address);
  const testing::Fd second = testing::ConnectUdp(tunnel.public_address);
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1400}, std::size_t{65507}}) {
    for (const int visitor : {first.get(), second.get()}) {
      SCOPED_TRACE(std::to_string(size) + " bytes from visitor " + std::to_string(visitor));
      const std::string datagram = testing::RandomBytes(size);
      EXPECT_TRUE(testing::UdpEchoed(visitor, datagram));
    }
  }
  tunnel.Stop();
}

}  // namespace
}  // namespace kx
