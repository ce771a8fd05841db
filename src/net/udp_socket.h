#pragma once

#include <asio/ip/udp.hpp>
#include <system_error>

namespace kx::net {

/// Makes an open UDP socket behave the same on every platform; call it on every UDP socket kx
/// opens, before its first use. On Windows an ICMP port-unreachable report for an earlier
/// datagram would otherwise fail the socket's next read with a connection reset; this switches
/// such reports off (SIO_UDP_CONNRESET), so a target that is briefly absent does not end a flow.
/// POSIX needs nothing. Returns the system's error, if any.
std::error_code PrepareUdpSocket(asio::ip::udp::socket& socket);

}  // namespace kx::net
