/*
 * Clears one Windows socket option through WSAIoctl and returns any failure as a value.
 */
#include "net/udp_socket.h"

#include <mstcpip.h>
#include <winsock2.h>

namespace kx::net {

std::error_code PrepareUdpSocket(asio::ip::udp::socket& socket) {
  // WSAIoctl reads a four-byte BOOL here, not a one-byte bool.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace kx::net
