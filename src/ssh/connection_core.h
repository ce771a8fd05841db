#pragma once

// The shared state behind Connection, Channel, ChannelOffer, OfferQueue and ForwardListener.
// Private to the connection library: nothing outside src/ssh/connection*.cc, channel.cc,
// offer_queue.cc and forward_listener.cc includes it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/event.h"
#include "ssh/channel.h"
#include "ssh/channel_buffer.h"
#include "ssh/connection.h"
#include "ssh/connection_messages.h"
#include "ssh/forwarding.h"
#include "ssh/message_link.h"
#include "ssh/receive_window.h"

namespace kx::ssh {

inline constexpr std::uint64_t kMaxWindow = 0xffffffffu;  // RFC 4254 §5.2: at most 2^32 - 1 bytes
inline constexpr std::uint32_t kMaxPort = 65535;

/// A global request of ours waiting for its turn or its reply.
struct PendingGlobal {
  explicit PendingGlobal(const asio::any_io_executor& executor) : event(executor) {}
  net::Event event;
  std::optional<GlobalReply> reply;
  /// Runs on the reader as the reply arrives, before any later message is handled.
  std::function<void(const GlobalReply&)> on_reply;
  /// Sent, and its waiter gone: the reply is still consumed in its place, then dropped.
  bool forgotten = false;
};

enum class OpenStage { kOpening, kOpen, kRefused };

/// A channel write waiting for window or for room on the link.
struct PendingWrite {
  ByteView data;
  IoCompletion done;
  /// The cancellation slot of the write's handler; ours while the write waits.
  asio::cancellation_slot slot;
  std::uint64_t id = 0;
};

/// Everything about one channel; shared by its Channel handle, the connection's channel
/// table and the connection's queue of writes waiting for room.
struct ChannelState : std::enable_shared_from_this<ChannelState> {
  ChannelState(std::shared_ptr<ConnectionCore> core, const WindowLimits& limits,
               WindowBudget& budget, const asio::any_io_executor& executor)
      : core(std::move(core)),
        window(limits, budget, ReceiveWindow::Clock::now()),
        event(executor) {}

  std::shared_ptr<ConnectionCore> core;
  std::string type;
  Bytes extra;
  std::uint32_t local_id = 0;
  std::uint32_t remote_id = 0;
  OpenStage stage = OpenStage::kOpening;
  Error open_failure;           // kChannelRefused with the peer's reason, once refused
  bool abandoned_open = false;  // the opener gave up; close the channel once confirmed

  // Receiving: the window bounds what the buffer holds.
  ReceiveWindow window;
  ChannelBuffer buffer;
  /// The waiting read: its buffer, the bytes already copied into it, and its completion,
  /// which a posted task runs (ScheduleRead), so that the data of every packet that arrives
  /// before it runs goes out in that one read.
  MutableByteView read_buffer;
  std::size_t read_filled = 0;
  IoCompletion read_done;
  bool read_posted = false;

  // Sending.
  std::uint64_t remote_window = 0;
  std::uint32_t remote_max_packet = 0;
  /// Writes not yet done, oldest first; each is served whole, in this order.
  std::vector<PendingWrite> writes;
  std::uint64_t last_write_id = 0;
  /// In the connection's queue of channels whose writes wait for room on the link.
  bool awaiting_room = false;
  /// A window adjust has posted the serving of the waiting writes.
  bool serve_posted = false;

  bool eof_received = false;
  bool eof_sent = false;
  bool close_received = false;
  bool close_sent = false;
  bool user_closed = false;
  bool conn_ended = false;
  net::Event event;  // open outcome, close, end
};

struct OfferState {
  std::shared_ptr<ConnectionCore> core;
  std::string type;
  Bytes extra;
  std::uint32_t remote_id = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  bool answered = false;
};

struct OfferQueueState {
  OfferQueueState(std::shared_ptr<ConnectionCore> core, const asio::any_io_executor& executor)
      : core(std::move(core)), event(executor) {}
  std::shared_ptr<ConnectionCore> core;
  std::string type;
  std::deque<ChannelOffer> offers;
  bool closed = false;
  net::Event event;
};

struct ListenerState {
  ListenerState(std::shared_ptr<ConnectionCore> core, const asio::any_io_executor& executor)
      : core(std::move(core)), event(executor) {}
  std::shared_ptr<ConnectionCore> core;
  std::string address;
  std::uint32_t port = 0;
  std::deque<Channel> channels;
  bool active = false;
  bool closed = false;
  net::Event event;
};

/// The shared state of a connection and the handling of every incoming message. Its parts
/// (Connection, Channel, ChannelOffer, OfferQueue, ForwardListener, the reader) use it only
/// through the interface below, one section per responsibility; its state is its own.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(const asio::any_io_executor& executor, std::unique_ptr<MessageLink> link,
                 ConnectionOptions options);

  const asio::any_io_executor& executor() const { return executor_; }
  const ConnectionOptions& options() const { return options_; }

  // ---- round trip -----------------------------------------------------------------------

  /// Notes the round trip of an exchange of ours sent at `sent` and answered now (a channel
  /// open, a global request with a reply); the shortest one seen decides whether windows grow.
  void NoteRoundTrip(ReceiveWindow::Clock::time_point sent) {
    const auto took = ReceiveWindow::Clock::now() - sent;
    if (!round_trip_ || took < *round_trip_) round_trip_ = took;
  }

  // ---- ending -------------------------------------------------------------------------

  bool ended() const { return ended_; }
  /// Why the connection ended; meaningful once ended().
  const Error& end_reason() const { return end_reason_; }
  /// Waits until the connection has ended and returns why.
  asio::awaitable<Error> WaitForEnd();
  /// Ends the connection once: closes the link, fails every pending operation, closes every
  /// queue and listener, and wakes every waiter. Later calls do nothing.
  void End(Error reason);
  /// Ends the connection with a protocol fault and returns that fault as an error.
  Result<void> ProtocolError(std::string message);

  // ---- sending --------------------------------------------------------------------------

  /// Queues one message on the link, made of `parts`; fails with the end reason once ended.
  Result<void> Send(std::initializer_list<ByteView> parts);
  /// Writes channel data of `channel` (Channel::async_write_some): at once, when no earlier
  /// write of the channel waits and the peer's window and the link's room allow, else queued
  /// on the channel and served as window and room come. `done` runs once either way; `slot`,
  /// when connected, cancels the write while it waits.
  void Write(ChannelState& channel, ByteView data, IoCompletion done, asio::cancellation_slot slot);
  /// Writes channel data of `channel` only if it can go at once (Channel::write_some): returns
  /// the bytes sent, or sets asio::error::would_block in `ec` and sends nothing.
  std::size_t TryWrite(ChannelState& channel, ByteView data, std::error_code& ec);
  /// Completes the waiting writes of `channel` as far as its state allows: sends those the
  /// window and the link's room take, fails them all once the channel or connection is done
  /// for sending, and queues the channel for room when room is what it lacks.
  void ServeWrites(ChannelState& channel);
  /// A message made of its number and the recipient channel alone (EOF, close, replies).
  Result<void> SendChannelSignal(std::uint8_t number, std::uint32_t recipient);
  Result<void> SendOpenFailure(std::uint32_t recipient, std::uint32_t reason,
                               std::string_view description);
  Result<void> SendOpenConfirmation(const ChannelState& channel);
  Result<void> SendGlobal(std::string_view name, bool want_reply, ByteView data);
  /// Sends our CHANNEL_CLOSE first (not as an answer) and counts the channel as awaiting the
  /// peer's; ends the connection once more than options.max_closing_channels await it.
  Result<void> SendFirstClose(ChannelState& channel);

  // ---- channels -------------------------------------------------------------------------

  /// A new channel in the table, with the lowest free local id and our full receive window.
  std::shared_ptr<ChannelState> AllocateChannel(std::string_view type, ByteView extra);
  /// Frees the channel's local id; its state lives on while handles hold it.
  void ReleaseChannel(ChannelState& channel);
  /// The channel with `local_id`, in any stage / only once open; null when there is none.
  ChannelState* Find(std::uint32_t local_id);
  ChannelState* FindOpen(std::uint32_t local_id);
  /// Takes buffered data of `channel` into `out` as a read that completes now would: the
  /// bytes taken, or 0 with the end the read reports (end of stream, closed, connection gone),
  /// or asio::error::would_block when a read would still wait.
  std::size_t TakeReadable(ChannelState& channel, MutableByteView out, std::error_code& ec);
  /// Posts, once, the completion of the waiting read of `channel`: when it runs, the read gets
  /// what was copied into its buffer meanwhile, or else what TakeReadable gives then, and goes
  /// on waiting if that is nothing yet. Every read completes through it, never inline.
  void ScheduleRead(ChannelState& channel);
  /// Counts `n` bytes as read by the application and tops up the peer's window once half of
  /// it is used, so bulk transfer sees one adjust per half window, never one per read.
  void Consumed(ChannelState& channel, std::size_t n);

  // ---- offer queues and forwarding listeners --------------------------------------------

  /// Registers the queue of offers of `type`; fails once ended or when `type` has one.
  Result<std::shared_ptr<OfferQueueState>> AddQueue(std::string_view type);
  /// Forgets `queue` if it is still the one registered for its type.
  void RemoveQueue(const std::shared_ptr<OfferQueueState>& queue);
  /// Matches forwarded channels to `listener` from now on.
  void AddListener(std::shared_ptr<ListenerState> listener);
  /// Stops matching forwarded channels to `listener`.
  void RemoveListener(const std::shared_ptr<ListenerState>& listener);
  /// Tells the reader that an offer was taken from a queue or listener: there may be room.
  void NotifyRoom() { room_event_.Notify(); }
  /// Undoes a forward the server accepted for a ListenRemote() whose caller gave up: stops
  /// matching it, closes the channels it took, and sends "cancel-tcpip-forward" for its
  /// address and bound port without asking for a reply.
  void DropForward(const std::shared_ptr<ListenerState>& listener);

  // ---- global requests of ours ----------------------------------------------------------

  /// Sends a global request of ours and, with `want_reply`, waits for its turn and its reply;
  /// `on_reply` runs on the reader as the reply arrives. See Connection::GlobalRequest.
  asio::awaitable<Result<GlobalReply>> Request(std::string name, bool want_reply, Bytes data,
                                               std::function<void(const GlobalReply&)> on_reply);

  // ---- the reader -----------------------------------------------------------------------

  /// The next message from the link.
  asio::awaitable<Result<ByteView>> Receive() { return link_->Receive(); }
  /// Handles every message that needs no waiting: the hot path of channel data among them.
  Result<void> OnMessage(ByteView message);
  /// A channel offer of the peer. Waits (and so stops reading the link) while any queue is
  /// full: that is the backpressure a slow consumer of offers exerts.
  asio::awaitable<Result<void>> OnChannelOpen(ByteView message);
  /// A global request of the peer: refused in the client role, handed to the handler in the
  /// server role; answered when it wants a reply.
  asio::awaitable<Result<void>> OnGlobalRequest(ByteView message);

 private:
  /// What one attempt at a write came to.
  struct WriteAttempt {
    bool waits = false;       // not done: it waits for window or room
    bool wants_room = false;  // what it waits for is room on the link
    std::error_code ec;
    std::size_t bytes = 0;
  };
  static WriteAttempt completed(std::error_code ec, std::size_t bytes) {
    return WriteAttempt{false, false, ec, bytes};
  }
  static WriteAttempt waiting(bool for_room) { return WriteAttempt{true, for_room, {}, 0}; }
  WriteAttempt tryWrite(ChannelState& channel, ByteView data);
  /// Serves the channels waiting for room, oldest first, while the link has room.
  void serveRoom();
  void cancelWrite(ChannelState& channel, std::uint64_t id);

  Result<void> onData(ByteView message);
  Result<void> onSignal(ByteView message);
  Result<void> onOpenConfirmation(ByteView message);
  Result<void> onOpenFailure(ByteView message);
  Result<void> onGlobalReply(ByteView message);
  Result<void> onForwardedTcpip(const ChannelOpenMsg& open);
  /// True while a request that wants its reply is on the wire: the next one waits for it.
  bool AwaitingReply() const { return !global_sent_.empty() && !global_sent_.back()->forgotten; }
  /// True while some queue or listener holds its limit of untaken offers.
  bool OffersHeldBack() const;

  asio::any_io_executor executor_;
  std::unique_ptr<MessageLink> link_;
  ConnectionOptions options_;
  /// What the channels' receive windows may grow by, all together; outlives every channel.
  WindowBudget window_budget_;
  /// The shortest round trip seen (NoteRoundTrip). Windows grow only over a long path.
  std::optional<ReceiveWindow::Clock::duration> round_trip_;
  bool ended_ = false;
  Error end_reason_;
  net::Event end_event_;
  net::Event room_event_;  // an offer was taken, a queue closed, or the connection ended

  std::deque<std::shared_ptr<PendingGlobal>> global_waiting_;
  // Requests sent and not yet answered, in sending order, which is the order of the replies.
  // All but the last are forgotten ones; the last may be the one request still awaited.
  std::deque<std::shared_ptr<PendingGlobal>> global_sent_;

  std::vector<std::shared_ptr<ChannelState>> channels_;  // indexed by local channel id
  std::vector<std::uint32_t> free_ids_;
  std::map<std::string, std::shared_ptr<OfferQueueState>, std::less<>> queues_;
  std::vector<std::shared_ptr<ListenerState>> listeners_;
  /// Channels whose close we sent first and the peer has not answered.
  std::size_t closing_channels_ = 0;
  /// Channels whose oldest write waits for room on the link, in the order they began to wait.
  std::deque<std::shared_ptr<ChannelState>> room_waiters_;
};

/// Takes the oldest item of `queue`, a queue of `state` (an offer queue or a forwarding
/// listener), and tells the reader there is room again; waits while the queue is empty and
/// open. Fails with `closed_message` once the queue is closed and empty, and with kCancelled
/// ("cancelled") when the waiting coroutine is cancelled.
template <class State, class Item>
asio::awaitable<Result<Item>> TakeQueued(std::shared_ptr<State> state, std::deque<Item>& queue,
                                         const char* closed_message) {
  for (;;) {
    if (!queue.empty()) {
      Item item = std::move(queue.front());
      queue.pop_front();
      state->core->NotifyRoom();
      co_return item;
    }
    if (state->closed) co_return Fail(closed_message);
    if (!co_await state->event.Wait()) co_return Fail(ErrorKind::kCancelled, "cancelled");
  }
}

}  // namespace kx::ssh
