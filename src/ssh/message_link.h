#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <initializer_list>

#include "base/bytes.h"
#include "base/error.h"

namespace kx::ssh {

/// An established, authenticated SSH transport as the connection layer (RFC 4254) sees it:
/// whole decrypted messages in and out. Key re-exchange, packet framing and encryption stay
/// below this line. Used from the io thread only.
class MessageLink {
 public:
  virtual ~MessageLink() = default;

  /// Queues one message whose payload is the concatenation of `parts` (the first byte is the
  /// message number). The bytes are copied (encrypted) into the outgoing buffer before the call
  /// returns, so the caller may reuse them at once. Never waits; writing happens in the
  /// background, batched. Fails once the link has ended.
  virtual Result<void> Send(std::initializer_list<ByteView> parts) = 0;

  /// True while the queued output is at or below the high-water mark, or the link has ended
  /// (then Send reports the end). A bulk sender (a channel's writes) adds output only while
  /// this holds, and tries again when the room handler runs: that keeps it ahead of the socket
  /// without unbounded buffering.
  virtual bool HasRoom() const = 0;

  /// Sets what runs each time queued output has left (been written, or taken by the other
  /// end), so that a sender which found no room can try again; null for nothing. It runs on
  /// the io thread, never from inside a call of this interface on this link, and may call
  /// Send. Close() drops it.
  virtual void SetRoomHandler(std::function<void()> handler) = 0;

  /// Waits for the next connection-layer message (message numbers 80 and up). The view stays
  /// valid until the next call of Receive. At most one Receive is outstanding at a time. Fails
  /// when the link ends, with the reason (kPeerDisconnected with the peer's reason code and
  /// words when it disconnected, our own words for anything else).
  virtual asio::awaitable<Result<ByteView>> Receive() = 0;

  /// Closes the transport at once, without an SSH disconnect message. Idempotent. Pending and
  /// later operations fail.
  virtual void Close() = 0;
};

}  // namespace kx::ssh
