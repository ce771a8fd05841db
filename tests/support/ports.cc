#include "tests/support/ports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>

#include "service/ports.h"

namespace kx::testing {
namespace {

struct Window {
  unsigned first;
  unsigned last;
  unsigned size() const { return last >= first ? last - first + 1 : 0; }
};

// The ports that no outgoing connection takes and that kxd does not hand out by default: the
// larger of the gaps between kxd's default ranges and the kernel's ephemeral range, and above
// the ephemeral range.
Window quietPorts() {
  unsigned ephemeral_first = 32768, ephemeral_last = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_first >> ephemeral_last;
  const unsigned kxd_last = service::kDefaultAnonymousPorts.last;
  const Window below{kxd_last + 1, ephemeral_first - 1};
  const Window above{ephemeral_last + 1, 65535};
  return below.size() > above.size() ? below : above;
}

bool freeNow(unsigned first, unsigned count) {
  asio::io_context io;
  // Each port is held while the next ones are tried, and all are let go together.
  std::list<asio::ip::tcp::acceptor> tcp;
  std::list<asio::ip::udp::socket> udp;
  for (unsigned port = first; port < first + count; ++port) {
    asio::error_code ec;
    auto& acceptor = tcp.emplace_back(io);
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
    auto& socket = udp.emplace_back(io);
    if (!ec) socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace

std::optional<ReservedPorts> ReservePorts(unsigned count) {
  const Window window = quietPorts();
  if (count == 0 || window.size() < count) return std::nullopt;
  const auto lock_path = std::filesystem::temp_directory_path() / "kx_test_ports.lock";
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> start(window.first, window.last - count + 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned first = start(random);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // Byte N of the lock file stands for port N. An open-file-description lock conflicts with
    // every other description, in this process too, and goes when the descriptor is closed.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = first;
    lock.l_len = count;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0 && freeNow(first, count)) {
      // The descriptor stays open, and the ports reserved, until the process ends.
      return ReservedPorts{static_cast<std::uint16_t>(first),
                           static_cast<std::uint16_t>(first + count - 1)};
    }
    ::close(fd);
  }
  return std::nullopt;
}

}  // namespace kx::testing
