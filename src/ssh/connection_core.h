#pragma once

// The shared state behind Connection, ChannelOffer, OfferQueue and ForwardListener, and what
// each ChannelCore asks of its connection. Private to the connection library: nothing outside
// src/ssh/connection*.cc, channel.cc, offer_queue.cc and forward_listener.cc includes it.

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
#include "ssh/channel_core.h"
#include "ssh/connection.h"
#include "ssh/connection_messages.h"
#include "ssh/forwarding.h"
#include "ssh/message_link.h"
#include "ssh/receive_window.h"

namespace kx::ssh {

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

/// A channel offer of the peer's, of a registered type, until it is answered.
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

/// A remote forward's listener: the forwarded channels the reader matched to it, until taken.
struct ListenerState {
  ListenerState(std::shared_ptr<ConnectionCore> core, const asio::any_io_executor& executor)
      : core(std::move(core)), event(executor) {}
  /// The one way a listener stops, however its owner lets go (Close, destruction, move
  /// assignment, a caller that gave up, the connection's end): stops matching channels to it,
  /// closes those not taken, wakes a waiting Accept and tells the reader there may be room,
  /// since a listener that held its limit of channels may have stopped it. Idempotent.
  void Shut();

  std::shared_ptr<ConnectionCore> core;
  std::string address;
  std::uint32_t port = 0;
  std::deque<Channel> channels;
  bool active = false;
  bool closed = false;
  net::Event event;
};

/// The connection: the channel table, the dispatch of every incoming message (channel
/// messages to their channel, offers to their queue or listener), our global requests in
/// order, the queue of channels whose writes wait for room on the link, and the end. Its
/// parts (Connection, ChannelCore, ChannelOffer, OfferQueue, ForwardListener, the reader) use
/// it only through the interface below, one section per responsibility; its state is its own.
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
  std::optional<ReceiveWindow::Clock::duration> round_trip() const { return round_trip_; }

  // ---- ending -------------------------------------------------------------------------

  bool ended() const { return ended_; }
  /// Why the connection ended; meaningful once ended().
  const Error& end_reason() const { return end_reason_; }
  /// Waits until the connection has ended and returns why; kCancelled ("cancelled") when the
  /// waiting coroutine is cancelled first.
  asio::awaitable<Error> WaitForEnd();
  /// Ends the connection once: closes the link, fails every pending operation, closes every
  /// queue and listener, and wakes every waiter. Later calls do nothing.
  void End(Error reason);
  /// Ends the connection with a protocol fault and returns that fault as an error.
  Result<void> ProtocolError(std::string message);

  // ---- sending --------------------------------------------------------------------------

  /// Queues one message on the link, made of `parts`; fails with the end reason once ended.
  Result<void> Send(std::initializer_list<ByteView> parts);
  /// A message made of its number and the recipient channel alone (EOF, close, replies).
  Result<void> SendChannelSignal(std::uint8_t number, std::uint32_t recipient);
  Result<void> SendOpenFailure(std::uint32_t recipient, std::uint32_t reason,
                               std::string_view description);
  Result<void> SendGlobal(std::string_view name, bool want_reply, ByteView data);
  /// Sends our CHANNEL_CLOSE to `recipient` first (not as an answer) and counts the channel
  /// as awaiting the peer's; ends the connection once more than options.max_closing_channels
  /// await it.
  Result<void> SendFirstClose(std::uint32_t recipient);
  /// The peer has answered a close we sent first.
  void CloseAnswered() { --closing_channels_; }

  // ---- room on the link, for channel writes ------------------------------------------------

  /// Whether the link takes more output now (below its high-water mark).
  bool LinkHasRoom() const { return link_->HasRoom(); }
  /// Whether channels wait for room: a new write goes behind them, never before.
  bool WritersWaitForRoom() const { return !room_waiters_.empty(); }
  /// Queues `channel`, whose oldest write waits for room; served in the order they came.
  void QueueForRoom(std::shared_ptr<ChannelCore> channel);
  /// Serves the channels waiting for room, oldest first, while the link has room.
  void ServeRoom();

  // ---- channels -------------------------------------------------------------------------

  /// A new channel in the table, with the lowest free local id and our full receive window.
  std::shared_ptr<ChannelCore> AllocateChannel(std::string_view type, ByteView extra);
  /// Takes the peer's channel offer: a new channel, confirmed to the peer (RFC 4254 §5.1)
  /// with our window and maximum packet size. Fails, with nothing left in the table, when the
  /// confirmation cannot be sent.
  Result<std::shared_ptr<ChannelCore>> ConfirmOffer(std::string_view type, ByteView extra,
                                                    std::uint32_t remote_id, std::uint32_t window,
                                                    std::uint32_t max_packet);
  /// Frees the channel's local id; its state lives on while handles hold it.
  void ReleaseChannel(ChannelCore& channel);

  // ---- offer queues and forwarding listeners --------------------------------------------

  /// Registers the queue of offers of `type`; fails once ended or when `type` has one.
  Result<std::shared_ptr<OfferQueueState>> AddQueue(std::string_view type);
  /// Forgets `queue` if it is still the one registered for its type.
  void RemoveQueue(const std::shared_ptr<OfferQueueState>& queue);
  /// Matches forwarded channels to `listener` from now on.
  void AddListener(std::shared_ptr<ListenerState> listener);
  /// Stops matching forwarded channels to `listener`.
  void RemoveListener(const ListenerState& listener);
  /// Tells the reader that an offer was taken from a queue or listener: there may be room.
  void NotifyRoom() { room_event_.Notify(); }
  /// Undoes a forward the server accepted for a ListenRemote() whose caller gave up: shuts
  /// the listener and sends "cancel-tcpip-forward" for its address and bound port without
  /// asking for a reply.
  void DropForward(ListenerState& listener);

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
  /// The channel with `local_id`, in any stage / only once open; null when there is none.
  ChannelCore* find(std::uint32_t local_id);
  ChannelCore* findOpen(std::uint32_t local_id);
  /// A channel message for the open channel it names (`recipient`, after the message number):
  /// runs `handle` on that channel, or ends the connection when it is malformed or names no
  /// open channel.
  template <class Decoded, class Handle>
  Result<void> toChannel(std::optional<Decoded> message, Handle handle);

  Result<void> onGlobalReply(ByteView message);
  /// A "forwarded-tcpip" offer (client role, forward_listener.cc): matched to a listener.
  Result<void> onForwardedTcpip(const ChannelOpenMsg& open);
  /// True while a request that wants its reply is on the wire: the next one waits for it.
  bool awaitingReply() const { return !global_sent_.empty() && !global_sent_.back()->forgotten; }
  /// True while some queue or listener holds its limit of untaken offers.
  bool offersHeldBack() const;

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

  std::vector<std::shared_ptr<ChannelCore>> channels_;  // indexed by local channel id
  std::vector<std::uint32_t> free_ids_;
  std::map<std::string, std::shared_ptr<OfferQueueState>, std::less<>> queues_;
  std::vector<std::shared_ptr<ListenerState>> listeners_;
  /// Channels whose close we sent first and the peer has not answered.
  std::size_t closing_channels_ = 0;
  /// Channels whose oldest write waits for room on the link, in the order they began to wait.
  std::deque<std::shared_ptr<ChannelCore>> room_waiters_;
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
