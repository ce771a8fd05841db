#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <list>
#include <string>

#include "service/ports.h"

namespace kx::service::testing_support {

/// A fresh private directory for one test, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "kxd_test_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// `count` consecutive ports that are free right now for TCP and UDP on every interface, found
/// at run time near a port the kernel hands out, so that tests can give kxd small port ranges
/// of their own. Fails the test (and returns {0, 0}) when none is found.
inline PortRange FreePortRange(unsigned count) {
  asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
    const unsigned first = probe.local_endpoint().port();
    probe.close();
    if (first + count - 1 > 65535) continue;
    // Each port is held while the next ones are tried, and all are let go together.
    std::list<asio::ip::tcp::acceptor> tcp;
    std::list<asio::ip::udp::socket> udp;
    bool free = true;
    for (unsigned port = first; free && port < first + count; ++port) {
      asio::error_code ec;
      auto& acceptor = tcp.emplace_back(io);
      acceptor.open(asio::ip::tcp::v4(), ec);
      if (!ec) acceptor.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
      auto& socket = udp.emplace_back(io);
      if (!ec) socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
      free = !ec;
    }
    if (free) {
      return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first + count - 1)};
    }
  }
  ADD_FAILURE() << "no " << count << " consecutive free ports";
  return {};
}

}  // namespace kx::service::testing_support
