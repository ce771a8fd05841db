#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <system_error>

#include "base/bytes.h"
#include "relay/watchdog.h"

namespace kx::relay {

/// A connected UDP socket of one datagram flow, with a time limit on each send and receive.
///
/// The limits are kept by one Watchdog and its watcher (Watch()), so a datagram costs no timer
/// operation: a send that the socket takes at once (the usual case) arms nothing, and a
/// receive moves its deadline later, which the watchdog takes without touching its timer. When
/// a pending send or receive passes its deadline the watcher closes the socket, which ends the
/// flow as any other socket error would.
///
/// A report that an earlier datagram found no listener (ICMP port unreachable, which Linux
/// hands to the next send or receive on a connected socket as ECONNREFUSED) is not an error:
/// the datagram counts as sent and lost, and a receive goes on waiting. So a flow to a
/// target that is not listening lives until its receive limit.
///
/// One sender and one receiver at a time; used on the io thread only.
class FlowSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FlowSocket(asio::ip::udp::socket socket);

  /// Sends `datagram` as one datagram, waiting at most `limit` for room in the socket.
  asio::awaitable<std::error_code> Send(ByteView datagram, std::chrono::nanoseconds limit);

  /// Receives one datagram into `buffer` and returns its size; fails when none arrives within
  /// `limit` (the socket is then closed), when the socket is closed or on any other error.
  asio::awaitable<std::expected<std::size_t, std::error_code>> Receive(
      MutableByteView buffer, std::chrono::nanoseconds limit);

  /// Keeps the deadlines until Close(); run it beside the sender and the receiver.
  asio::awaitable<void> Watch();

  /// Closes the socket: a pending send or receive fails at once. Idempotent.
  void Close();

  bool closed() const { return closed_; }

 private:
  // Gives the watchdog the earliest deadline of the pending operations (none: no limit).
  void updateLimit();

  asio::ip::udp::socket socket_;
  Watchdog watchdog_;
  bool closed_ = false;
  bool receiving_ = false;
  bool sending_ = false;
  Clock::time_point receive_deadline_{};
  Clock::time_point send_deadline_{};
};

}  // namespace kx::relay
