#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <string>

namespace kx::net {
namespace {

using asio::ip::udp;

// A datagram sent to a port where nothing listens draws an ICMP port-unreachable report. The
// prepared socket's next read still returns the next datagram that arrives (on Windows the
// report would otherwise fail that read with a connection reset).
TEST(UdpSocketTest, PortUnreachableReportDoesNotFailTheNextRead) {
  asio::io_context io;
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  udp::endpoint closed;
  {
    udp::socket released(io, loopback);
    closed = released.local_endpoint();
  }
  udp::socket socket(io, loopback);
  ASSERT_FALSE(PrepareUdpSocket(socket));
  udp::socket peer(io, loopback);

  std::error_code error;
  socket.send_to(asio::buffer(std::string("lost")), closed, 0, error);
  ASSERT_FALSE(error) << error.message();
  peer.send_to(asio::buffer(std::string("next")), socket.local_endpoint(), 0, error);
  ASSERT_FALSE(error) << error.message();

  char received[16];
  udp::endpoint sender;
  const std::size_t size = socket.receive_from(asio::buffer(received), sender, 0, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(std::string(received, size), "next");
  EXPECT_EQ(sender, peer.local_endpoint());
}

}  // namespace
}  // namespace kx::net
