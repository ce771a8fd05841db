#include "relay/flow_socket.h"

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kx::relay {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The report of an earlier datagram that found no listener (ICMP port unreachable): Linux
// gives ECONNREFUSED; Windows, where SIO_UDP_CONNRESET cannot switch it off (Wine, for one),
// WSAECONNRESET on a send and ERROR_CONNECTION_REFUSED or ERROR_PORT_UNREACHABLE on an
// overlapped receive, which Asio passes on unmapped.
bool isUnreachableReport(const std::error_code& ec) {
#ifdef _WIN32
  constexpr int kConnectionRefused = 1225;  // ERROR_CONNECTION_REFUSED
  constexpr int kPortUnreachable = 1234;    // ERROR_PORT_UNREACHABLE
  if (ec.category() == asio::system_category() &&
      (ec.value() == kConnectionRefused || ec.value() == kPortUnreachable)) {
    return true;
  }
  if (ec == asio::error::connection_reset) return true;
#endif
  return ec == asio::error::connection_refused;
}

}  // namespace

FlowSocket::FlowSocket(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), watchdog_(socket_.get_executor()) {
  // Sends are tried at once and only wait when the socket is full.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void FlowSocket::updateLimit() {
  auto limit = Clock::time_point::max();
  if (receiving_) limit = receive_deadline_;
  if (sending_) limit = std::min(limit, send_deadline_);
  watchdog_.Set(limit);
}

asio::awaitable<std::error_code> FlowSocket::Send(ByteView datagram,
                                                  std::chrono::nanoseconds limit) {
  const auto buffer = asio::buffer(datagram.data(), datagram.size());
  std::error_code result;
  for (;;) {
    std::error_code ec;
    socket_.send(buffer, 0, ec);
    if (!ec || isUnreachableReport(ec)) break;
    if (ec != asio::error::would_block) {
      result = ec;
      break;
    }
    if (!sending_) {
      sending_ = true;
      send_deadline_ = Clock::now() + limit;
      updateLimit();
    }
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kTuple);
    if (wait_ec) {
      result = wait_ec;
      break;
    }
  }
  if (sending_) {
    sending_ = false;
    updateLimit();
  }
  co_return result;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> FlowSocket::Receive(
    MutableByteView buffer, std::chrono::nanoseconds limit) {
  receiving_ = true;
  receive_deadline_ = Clock::now() + limit;
  updateLimit();
  for (;;) {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (isUnreachableReport(ec) && !closed_) continue;
    receiving_ = false;
    updateLimit();
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
}

asio::awaitable<void> FlowSocket::Watch() {
  const bool passed = co_await watchdog_.Watch();
  if (passed) Close();
}

void FlowSocket::Close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
  watchdog_.Stop();
}

}  // namespace kx::relay
