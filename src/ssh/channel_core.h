#pragma once

// One channel's state and the handling of every message that concerns it. Private to the
// connection library: nothing outside src/ssh/channel.cc, connection.cc, offer_queue.cc and
// forward_listener.cc includes it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/event.h"
#include "ssh/channel.h"
#include "ssh/channel_buffer.h"
#include "ssh/receive_window.h"

namespace kx::ssh {

class ConnectionCore;

/// The smallest maximum packet size (RFC 4254 §5.1) we take from a peer, in bytes: a channel
/// offered with less is refused, and a confirmation with less ends the connection. Each
/// packet costs a fixed amount of work, so a peer that asked for tiny packets would multiply
/// our CPU per byte (a thousandfold at 1 byte); at this floor a packet's fixed cost is a small
/// part of its data's.
inline constexpr std::uint32_t kMinPeerMaxPacket = 512;

/// One channel (RFC 4254 §5): its open handshake, what it receives, what it sends. The
/// Channel handle, the connection's channel table and the connection's queue of channels
/// waiting for room share it; only its own methods change it.
///
/// Its life reads off three states, each changed in one place:
/// - opening: kOpening → kOpen or kRefused; kOpening → kAbandoned → kOpen when the opener
///   gave up before the answer (the channel is then closed as soon as it is confirmed);
/// - receiving: kOpen → kEofReceived → kClosed (the peer's CHANNEL_CLOSE); the peer may close
///   without an EOF first;
/// - sending: kOpen → kEofSent → kCloseSent → kReleased. kCloseSent is our CHANNEL_CLOSE, sent
///   first or as the answer to the peer's; kReleased is our user's Close(), after which the
///   user sees nothing more of the channel. Our close goes out with the release unless it has
///   already, or the connection has ended.
/// The end of the whole connection is not a state of the channel: the connection's ended()
/// says it, and every channel is told once (OnConnectionEnd).
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  enum class Opening { kOpening, kAbandoned, kOpen, kRefused };
  enum class Receiving { kOpen, kEofReceived, kClosed };
  enum class Sending { kOpen, kEofSent, kCloseSent, kReleased };

  /// A channel of `type` under `local_id`, with the receive window `limits` start it at.
  ChannelCore(std::shared_ptr<ConnectionCore> core, std::uint32_t local_id, std::string_view type,
              ByteView extra, const WindowLimits& limits, WindowBudget& budget);
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  const asio::any_io_executor& executor() const;
  std::string_view type() const { return type_; }
  ByteView extra() const { return extra_; }
  std::uint32_t local_id() const { return local_id_; }
  std::uint32_t remote_id() const { return remote_id_; }
  /// The window we advertise now, in bytes (for the open or its confirmation).
  std::uint32_t window_size() const { return window_.size(); }
  std::uint64_t send_window() const { return remote_window_; }
  std::uint32_t peer_max_packet() const { return remote_max_packet_; }
  bool open() const { return opening_ == Opening::kOpen; }

  // ---- opening ----------------------------------------------------------------------------

  /// Confirmed: by the peer's SSH_MSG_CHANNEL_OPEN_CONFIRMATION for our open (OnOpenConfirmation),
  /// or by us for the peer's offer, with the peer's id, window and maximum packet size (at
  /// least kMinPeerMaxPacket; one larger than our transport seals is taken as that).
  void Confirm(std::uint32_t remote_id, std::uint32_t window, std::uint32_t max_packet);
  /// Waits for the peer's answer to our open, sent at `sent_at` (the answer's round trip
  /// counts for the connection's windows): success once confirmed, the peer's refusal, the
  /// connection's end reason, or kCancelled when the waiting coroutine is cancelled (the
  /// channel is then abandoned: closed as soon as it is confirmed).
  asio::awaitable<Result<void>> WaitOpened(ReceiveWindow::Clock::time_point sent_at);

  // ---- the peer's messages (the connection has found the channel by its local id) ---------

  Result<void> OnOpenConfirmation(std::uint32_t remote_id, std::uint32_t window,
                                  std::uint32_t max_packet);
  Result<void> OnOpenFailure(Error refusal);
  /// SSH_MSG_CHANNEL_DATA, or with `extended` SSH_MSG_CHANNEL_EXTENDED_DATA (RFC 4254 §5.2).
  Result<void> OnData(ByteView data, bool extended);
  Result<void> OnWindowAdjust(std::uint32_t bytes);
  Result<void> OnEof();
  Result<void> OnClose();
  /// SSH_MSG_CHANNEL_REQUEST (RFC 4254 §5.4): we serve none, so one that wants a reply is
  /// refused.
  Result<void> OnRequest(bool want_reply);
  /// The connection has ended: pending writes fail, a waiting read ends after what it has.
  void OnConnectionEnd();

  // ---- what the Channel handle does (see channel.h) ---------------------------------------

  void StartRead(MutableByteView buffer, IoCompletion done);
  std::size_t ReadSome(MutableByteView out, std::error_code& ec);
  void StartWrite(ByteView data, IoCompletion done, asio::cancellation_slot slot);
  std::size_t WriteSome(ByteView data, std::error_code& ec);
  Result<void> ShutdownSend();
  Result<void> Close();

  // ---- the connection's queue of writers waiting for room on the link ----------------------

  /// Completes the waiting writes as far as the channel's state allows: sends those the
  /// window and the link's room take, fails them all once the channel or the connection is
  /// done for sending, and joins the connection's room queue when room is what it lacks.
  void ServeWrites();
  /// The connection has taken the channel off its room queue, to serve it now.
  void LeftRoomQueue() { queued_for_room_ = false; }

 private:
  /// A write waiting for window or for room on the link.
  struct PendingWrite {
    ByteView data;
    IoCompletion done;
    /// The cancellation slot of the write's handler; ours while the write waits.
    asio::cancellation_slot slot;
    std::uint64_t id = 0;
  };
  /// What one attempt to send data at once came to.
  struct SendAttempt {
    bool waits = false;       // nothing sent: it waits for window or room
    bool wants_room = false;  // what it waits for is room on the link
    std::error_code ec;
    std::size_t bytes = 0;
  };
  class ReadCompletion;

  /// Why the channel takes no more data from its user, or nothing while it still does.
  std::error_code sendingEnded() const;
  /// Sends as much of `data` as the peer's window takes, now, if the link has room.
  SendAttempt sendNow(ByteView data);
  void joinRoomQueue();
  void cancelWrite(std::uint64_t id);
  /// Takes buffered data into `out` as a read that completes now would: the bytes taken, or
  /// 0 with the end the read reports (end of stream, closed, connection gone), or
  /// asio::error::would_block when a read would still wait.
  std::size_t takeReadable(MutableByteView out, std::error_code& ec);
  /// Posts, once, the completion of the waiting read: when it runs, the read gets what was
  /// copied into its buffer meanwhile, or else what takeReadable gives then, and goes on
  /// waiting if that is nothing yet. Every read completes through it, never inline.
  void scheduleRead();
  /// Gives back the memory of a buffer far larger than what it holds and what its window allows.
  void fitBuffer();
  /// The most the buffer can be asked to hold once `arriving` bytes are added: it grows to no
  /// more, so its memory stays within what the window's growth took from the budget.
  std::size_t bufferLimit(std::size_t arriving) const;
  /// Counts `n` bytes as read by the user and tops up the peer's window once half of it is
  /// used, so bulk transfer sees one adjust per half window, never one per read; settles the
  /// connection's window budget with what the channel still holds.
  void consumed(std::size_t n);
  /// Sends our CHANNEL_CLOSE first, not as an answer.
  Result<void> sendFirstClose();
  void setSending(Sending next);
  void setReceiving(Receiving next);
  bool connectionEnded() const;

  std::shared_ptr<ConnectionCore> core_;
  const std::uint32_t local_id_;
  std::string type_;
  Bytes extra_;
  std::uint32_t remote_id_ = 0;
  Opening opening_ = Opening::kOpening;
  Receiving receiving_ = Receiving::kOpen;
  Sending sending_ = Sending::kOpen;
  Error open_failure_;  // kChannelRefused with the peer's reason, once refused

  // Receiving: the window bounds what the buffer holds.
  ReceiveWindow window_;
  ChannelBuffer buffer_;
  /// The waiting read: its buffer, the bytes already copied into it, and its completion,
  /// which a posted task runs (scheduleRead), so that the data of every packet that arrives
  /// before it runs goes out in that one read.
  MutableByteView read_buffer_;
  std::size_t read_filled_ = 0;
  IoCompletion read_done_;
  bool read_posted_ = false;

  // Sending.
  std::uint64_t remote_window_ = 0;
  std::uint32_t remote_max_packet_ = 0;
  /// Writes not yet done, oldest first; each is served whole, in this order.
  std::vector<PendingWrite> writes_;
  std::uint64_t last_write_id_ = 0;
  /// In the connection's queue of channels whose writes wait for room on the link.
  bool queued_for_room_ = false;
  /// A window adjust has posted the serving of the waiting writes.
  bool serve_posted_ = false;

  net::Event event_;  // the open's outcome, for WaitOpened
};

}  // namespace kx::ssh
