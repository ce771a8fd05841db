#include "net/udp_socket.h"

namespace kx::net {

std::error_code PrepareUdpSocket(asio::ip::udp::socket& /*socket*/) { return {}; }

}  // namespace kx::net
