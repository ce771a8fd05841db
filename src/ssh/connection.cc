/*
 * Runs the SSH connection protocol over one message link: a single reader coroutine takes messages
 * in order and hands them to channels, offer queues, listeners or waiting global requests.
 * ConnectionCore holds that shared state, and Connection is a movable handle whose coroutines copy
 * the core's shared pointer before they suspend. Channel ids index a table whose freed slots are
 * reused, while global replies are matched to requests purely by queue order. Everything finishes
 * through End(), which records the first reason, empties the tables and wakes the waiters; code
 * that resumes from a wait therefore checks ended_ again before touching shared state.
 */
#include "ssh/connection.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>
#include <vector>

#include "ssh/connection_core.h"
#include "ssh/wire.h"

namespace kx::ssh {

// Members initialise in declaration order, so options_ must stay declared before window_budget_,
// which reads it. Nothing here may call shared_from_this(), because the owning shared pointer does
// not exist until construction has finished.
ConnectionCore::ConnectionCore(const asio::any_io_executor& executor,
                               std::unique_ptr<MessageLink> link, ConnectionOptions options)
    : executor_(executor),
      link_(std::move(link)),
      options_(std::move(options)),
      window_budget_(options_.windows.budget),
      end_event_(executor),
      room_event_(executor) {
  // The link drops the handler when it closes, which End() does before this object can go.
  link_->SetRoomHandler([this] { ServeRoom(); });
}

// ---- ConnectionCore: ending ---------------------------------------------------------------------

void ConnectionCore::End(Error reason) {
  // Only the first reason counts. This also stops re-entry when closing the link or a channel
  // leads back here.
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  // ended_ and end_reason_ are set before this call, so anything the link triggers while closing
  // already sees a finished connection and Send() refuses with the right error.
  link_->Close();
  // Move everything out first: what the loops below do calls back into this object.
  auto channels_now = std::move(channels_);
  channels_.clear();
  free_ids_.clear();
  auto queues_now = std::move(queues_);
  queues_.clear();
  auto listeners_now = std::move(listeners_);
  listeners_.clear();
  room_waiters_.clear();
  for (auto& channel : channels_now) {
    // Released ids leave null slots in the table, hence the check.
    if (channel) channel->OnConnectionEnd();
  }
  // Offers are collected here and destroyed only when this function returns. By then every queue
  // is marked closed and ended_ is set, so a rejection that reaches Send() gets the end reason
  // instead of going out.
  std::vector<ChannelOffer> offers_now;
  for (auto& [type, queue] : queues_now) {
    queue->closed = true;
    for (auto& offer : queue->offers) offers_now.push_back(std::move(offer));
    queue->offers.clear();
    queue->event.Notify();
  }
  for (auto& listener : listeners_now) listener->Shut();
  // The waiting coroutines hold their own references; dropping ours (and the reply hooks,
  // which may hold a listener and with it this object) leaves no cycle behind.
  for (auto* queue : {&global_sent_, &global_waiting_}) {
    for (auto& pending : *queue) {
      pending->on_reply = nullptr;
      // Wakes each Request() still waiting for its turn or its reply; it finds ended_ set and
      // returns end_reason_.
      pending->event.Notify();
    }
    queue->clear();
  }
  end_event_.Notify();
  room_event_.Notify();
}

// Ends the connection and hands the same error back, so a handler can return it directly. If the
// connection had already ended, the caller still gets this fault but end_reason_ keeps the earlier
// one.
Result<void> ConnectionCore::ProtocolError(std::string message) {
  Error fault(ErrorKind::kProtocol, std::move(message));
  End(fault);
  return std::unexpected(std::move(fault));
}

asio::awaitable<Error> ConnectionCore::WaitForEnd() {
  // Keeps the core alive while suspended, since the Connection that started the wait may be
  // destroyed meanwhile.
  const auto self = shared_from_this();
  while (!ended_) {
    if (!co_await end_event_.Wait()) co_return Error(ErrorKind::kCancelled, "cancelled");
  }
  co_return end_reason_;
}

// ---- ConnectionCore: sending --------------------------------------------------------------------

Result<void> ConnectionCore::Send(std::initializer_list<ByteView> parts) {
  // After the end, every sender gets the reason the connection ended rather than an error from a
  // closed link.
  if (ended_) return std::unexpected(end_reason_);
  return link_->Send(parts);
}

Result<void> ConnectionCore::SendChannelSignal(std::uint8_t number, std::uint32_t recipient) {
  // One byte of message number, then the recipient in bytes 1 to 4. The recipient is the peer's id
  // for the channel, not our index into channels_.
  std::array<std::uint8_t, 5> message{number};
  PutUint32(&message[1], recipient);
  return Send({message});
}

Result<void> ConnectionCore::SendOpenFailure(std::uint32_t recipient, std::uint32_t reason,
                                             std::string_view description) {
  Bytes message;
  Writer(message)
      .Byte(kMsgChannelOpenFailure)
      .Uint32(recipient)
      .Uint32(reason)
      .String(description)
      .String(std::string_view("en"));  // RFC 3066 language tag
  return Send({message});
}

// The request-specific data follows the header as a second part, without a length prefix of its
// own, so the caller must pass it already encoded.
Result<void> ConnectionCore::SendGlobal(std::string_view name, bool want_reply, ByteView data) {
  Bytes message;
  Writer(message).Byte(kMsgGlobalRequest).String(name).Bool(want_reply);
  return Send({message, data});
}

Result<void> ConnectionCore::SendFirstClose(std::uint32_t recipient) {
  Result<void> sent = SendChannelSignal(kMsgChannelClose, recipient);
  // A close that was not sent earns no answer from the peer, so it is not counted.
  if (!sent) return sent;
  // The count is raised before the test: with a limit of 1024, the 1024th outstanding close still
  // passes and the 1025th ends the connection.
  if (++closing_channels_ > options_.max_closing_channels) {
    return ProtocolError("SSH peer leaves too many channels unclosed");
  }
  return sent;
}

// ---- ConnectionCore: room on the link -------------------------------------------------------

void ConnectionCore::QueueForRoom(std::shared_ptr<ChannelCore> channel) {
  if (ended_) return;  // the channel's writes fail instead
  room_waiters_.push_back(std::move(channel));
}

// Serves waiting channels first come, first served, for as long as the link has room. Both
// conditions are tested again on each pass, because serving a channel can use up the room or end
// the connection, which empties the list.
void ConnectionCore::ServeRoom() {
  while (!room_waiters_.empty() && link_->HasRoom()) {
    // The local reference keeps the channel alive through its writes. It is off the list and told
    // so before it writes, so it can queue again at the back if the room runs out.
    std::shared_ptr<ChannelCore> channel = std::move(room_waiters_.front());
    room_waiters_.pop_front();
    channel->LeftRoomQueue();
    channel->ServeWrites();
  }
}

// ---- ConnectionCore: channels -------------------------------------------------------------------

std::shared_ptr<ChannelCore> ConnectionCore::AllocateChannel(std::string_view type,
                                                             ByteView extra) {
  // Takes the most recently freed id, or else grows the table by one. With ids 0, 1 and 2 in use,
  // releasing 1 makes the next channel 1 and the one after it 3.
  std::uint32_t id = static_cast<std::uint32_t>(channels_.size());
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    channels_.emplace_back();
  }
  // Each channel is given the same window_budget_, which is how the receive window budget applies
  // per connection and not per channel.
  channels_[id] = std::make_shared<ChannelCore>(shared_from_this(), id, type, extra,
                                                options_.windows, window_budget_);
  return channels_[id];
}

Result<std::shared_ptr<ChannelCore>> ConnectionCore::ConfirmOffer(std::string_view type,
                                                                  ByteView extra,
                                                                  std::uint32_t remote_id,
                                                                  std::uint32_t window,
                                                                  std::uint32_t max_packet) {
  if (ended_) return std::unexpected(end_reason_);
  std::shared_ptr<ChannelCore> channel = AllocateChannel(type, extra);
  channel->Confirm(remote_id, window, max_packet);
  // The message number and four 32-bit fields make 1 + 4 * 4 = 17 bytes, so the fields start at
  // offsets 1, 5, 9 and 13.
  std::array<std::uint8_t, 17> message{kMsgChannelOpenConfirmation};
  PutUint32(&message[1], remote_id);
  PutUint32(&message[5], channel->local_id());
  PutUint32(&message[9], channel->window_size());
  PutUint32(&message[13], options_.max_packet);
  if (Result<void> sent = Send({message}); !sent) {
    // The peer never learns of this channel, so its slot and id are given back at once.
    ReleaseChannel(*channel);
    return std::unexpected(sent.error());
  }
  return channel;
}

void ConnectionCore::ReleaseChannel(ChannelCore& channel) {
  const std::uint32_t id = channel.local_id();
  // Comparing the pointer as well as the id makes a repeated release harmless: once the id has
  // been reused, the slot belongs to another channel and must not be cleared.
  if (ended_ || id >= channels_.size() || channels_[id].get() != &channel) return;
  // The table may hold the last reference: keep the state alive until we are done.
  std::shared_ptr<ChannelCore> last = std::move(channels_[id]);
  channels_[id] = nullptr;
  free_ids_.push_back(id);
}

// Finds a channel in whatever state it is, including one still waiting for the answer to its open.
// The id comes from the peer, so it is checked against the table size; a freed slot gives null.
ChannelCore* ConnectionCore::find(std::uint32_t local_id) {
  if (local_id >= channels_.size()) return nullptr;
  return channels_[local_id].get();
}

ChannelCore* ConnectionCore::findOpen(std::uint32_t local_id) {
  ChannelCore* channel = find(local_id);
  return channel && channel->open() ? channel : nullptr;
}

// ---- ConnectionCore: the reader -----------------------------------------------------------------

template <class Decoded, class Handle>
Result<void> ConnectionCore::toChannel(std::optional<Decoded> message, Handle handle) {
  // A message that does not decode, or that names a channel that is not open, ends the whole
  // connection. The handler therefore runs only with a valid message and an open channel.
  if (!message) return ProtocolError("malformed SSH channel message");
  ChannelCore* channel = findOpen(message->recipient);
  if (!channel) return ProtocolError("SSH message for an unknown channel");
  return handle(*channel, *message);
}

Result<void> ConnectionCore::OnMessage(ByteView message) {
  // Needs a message of at least one byte; readLoop turns away empty ones before calling.
  switch (message[0]) {
    case kMsgChannelData:
      return toChannel(DecodeChannelData(message), [](ChannelCore& channel, const auto& m) {
        return channel.OnData(m.data, false);
      });
    case kMsgChannelExtendedData:
      return toChannel(DecodeChannelExtendedData(message), [](ChannelCore& channel, const auto& m) {
        return channel.OnData(m.data, true);
      });
    case kMsgChannelWindowAdjust:
      return toChannel(DecodeChannelWindowAdjust(message), [](ChannelCore& channel, const auto& m) {
        return channel.OnWindowAdjust(m.bytes);
      });
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return toChannel(DecodeChannelSignal(message), [this](ChannelCore& channel, const auto& m) {
        if (m.number == kMsgChannelEof) return channel.OnEof();
        if (m.number == kMsgChannelClose) return channel.OnClose();
        // We never send channel requests, so no reply can be due.
        return ProtocolError("unexpected SSH channel request reply");
      });
    case kMsgChannelRequest:
      return toChannel(DecodeChannelRequest(message), [](ChannelCore& channel, const auto& m) {
        return channel.OnRequest(m.want_reply);
      });
    case kMsgChannelOpenConfirmation: {
      auto m = DecodeChannelOpenConfirmation(message);
      if (!m) return ProtocolError("malformed SSH channel message");
      // Uses find() and not findOpen(), because the answer to an open arrives while the channel is
      // not open yet. The channel itself judges whether an answer is due.
      ChannelCore* channel = find(m->recipient);
      if (!channel) return ProtocolError("SSH message for an unknown channel");
      return channel->OnOpenConfirmation(m->sender, m->window, m->max_packet);
    }
    case kMsgChannelOpenFailure: {
      auto m = DecodeChannelOpenFailure(message);
      if (!m) return ProtocolError("malformed SSH channel message");
      ChannelCore* channel = find(m->recipient);
      if (!channel) return ProtocolError("SSH message for an unknown channel");
      return channel->OnOpenFailure(
          Error::ChannelRefused("channel open refused", m->reason, std::string(m->description)));
    }
    case kMsgRequestSuccess:
    case kMsgRequestFailure:
      return onGlobalReply(message);
    default:
      return ProtocolError("unexpected SSH connection message");
  }
}

// One full queue or listener is enough to hold back offers of every type: with a limit of 16, the
// sixteenth untaken offer makes this true.
bool ConnectionCore::offersHeldBack() const {
  for (const auto& [type, queue] : queues_) {
    if (queue->offers.size() >= options_.offer_queue_limit) return true;
  }
  for (const auto& listener : listeners_) {
    if (listener->channels.size() >= options_.offer_queue_limit) return true;
  }
  return false;
}

asio::awaitable<Result<void>> ConnectionCore::OnChannelOpen(ByteView message) {
  // The reader awaits this coroutine, so while it waits for room no further message is received,
  // and the views into this one are still in use.
  auto self = shared_from_this();
  while (!ended_ && offersHeldBack()) co_await room_event_.Wait();
  if (ended_) co_return Result<void>{};
  auto m = DecodeChannelOpen(message);
  if (!m) co_return ProtocolError("malformed SSH channel open");
  // An unusably small packet size costs the peer only this channel; the connection goes on.
  if (m->max_packet < kMinPeerMaxPacket) {
    co_return SendOpenFailure(m->sender, kOpenConnectFailed, "maximum packet size too small");
  }
  // Registered types are looked up first, so a registered queue takes precedence over the built-in
  // forwarding below. No local id is used up until the offer is accepted through ConfirmOffer().
  if (auto queue = queues_.find(m->type); queue != queues_.end()) {
    auto offer = std::make_shared<OfferState>();
    offer->core = self;
    offer->type = m->type;
    // Copied because the offer may be answered long after the reader has moved on from this
    // message.
    offer->extra.assign(m->extra.begin(), m->extra.end());
    offer->remote_id = m->sender;
    offer->window = m->window;
    offer->max_packet = m->max_packet;
    queue->second->offers.emplace_back(std::move(offer));
    queue->second->event.Notify();
    co_return Result<void>{};
  }
  if (m->type == kForwardedTcpip && options_.role == Role::kClient) {
    co_return onForwardedTcpip(*m);
  }
  co_return SendOpenFailure(m->sender, kOpenUnknownChannelType,
                            "unknown channel type " + std::string(m->type));
}

asio::awaitable<Result<void>> ConnectionCore::OnGlobalRequest(ByteView message) {
  auto self = shared_from_this();
  auto m = DecodeGlobalRequest(message);
  if (!m) co_return ProtocolError("malformed SSH global request");
  // Starts out as a refusal, which is what the peer gets in the client role or when no handler is
  // set.
  GlobalReply reply;
  if (options_.role == Role::kServer && options_.global_requests) {
    reply = co_await options_.global_requests(m->name, m->data);
  }
  // The handler may have suspended, so the connection can have ended since the request came in.
  if (!m->want_reply || ended_) co_return Result<void>{};
  if (reply.accepted) {
    std::array<std::uint8_t, 1> number{kMsgRequestSuccess};
    co_return Send({number, reply.data});
  }
  std::array<std::uint8_t, 1> number{kMsgRequestFailure};
  co_return Send({number});
}

// A request wanting a reply passes through two queues: global_waiting_ until its turn comes, then
// global_sent_ until onGlobalReply() takes it off the front. One that wants no reply skips both
// and may overtake those still waiting.
asio::awaitable<Result<GlobalReply>> ConnectionCore::Request(
    std::string name, bool want_reply, Bytes data,
    std::function<void(const GlobalReply&)> on_reply) {
  auto self = shared_from_this();
  if (ended_) co_return std::unexpected(end_reason_);
  if (!want_reply) {
    if (Result<void> sent = SendGlobal(name, false, data); !sent) {
      co_return std::unexpected(sent.error());
    }
    co_return GlobalReply{};
  }
  auto pending = std::make_shared<PendingGlobal>(executor_);
  pending->on_reply = std::move(on_reply);
  global_waiting_.push_back(pending);
  // Leaves the waiting queue and, if this request was at its head, wakes the new head, which would
  // otherwise sleep on with nobody to tell it that its turn has come. After End() the queue is
  // empty and this does nothing.
  auto give_up_turn = [&] {
    bool was_first = !global_waiting_.empty() && global_waiting_.front() == pending;
    std::erase(global_waiting_, pending);
    if (was_first && !global_waiting_.empty()) global_waiting_.front()->event.Notify();
  };
  // One awaited request wanting a reply at a time, in call order (RFC 4254 §4 matches
  // replies to requests by order alone).
  for (;;) {
    if (ended_) {
      give_up_turn();
      co_return std::unexpected(end_reason_);
    }
    // Being woken is only a hint, so both conditions are checked again: no reply is being awaited
    // and this request is at the head.
    if (!awaitingReply() && global_waiting_.front() == pending) break;
    if (!co_await pending->event.Wait()) {
      give_up_turn();
      co_return Fail(ErrorKind::kCancelled, "cancelled");
    }
  }
  global_waiting_.pop_front();
  global_sent_.push_back(pending);
  // Taken after the wait for a turn, so the round trip measured does not include time spent queued
  // behind other requests.
  const auto sent_at = ReceiveWindow::Clock::now();
  if (Result<void> sent = SendGlobal(name, true, data); !sent) {
    global_sent_.pop_back();
    if (!global_waiting_.empty()) global_waiting_.front()->event.Notify();
    co_return std::unexpected(sent.error());
  }
  // The reply is tested before ended_, so one that arrived just before the connection ended is
  // still returned.
  while (!pending->reply) {
    if (ended_) co_return std::unexpected(end_reason_);
    if (!co_await pending->event.Wait()) {
      // The waiter is gone: the request is forgotten, its reply still taken in its place
      // (its on_reply still runs), and the next request goes out without waiting for it.
      pending->forgotten = true;
      if (!global_waiting_.empty()) global_waiting_.front()->event.Notify();
      co_return Fail(ErrorKind::kCancelled, "cancelled");
    }
  }
  NoteRoundTrip(sent_at);
  co_return std::move(*pending->reply);
}

Result<void> ConnectionCore::onGlobalReply(ByteView message) {
  if (global_sent_.empty()) return ProtocolError("unexpected SSH global request reply");
  GlobalReply reply;
  if (message[0] == kMsgRequestSuccess) {
    reply.accepted = true;
    ByteView data = *DecodeRequestSuccess(message);
    reply.data.assign(data.begin(), data.end());
  } else if (message.size() != 1) {
    return ProtocolError("malformed SSH global request reply");
  }
  std::shared_ptr<PendingGlobal> pending = std::move(global_sent_.front());
  // Removed before the hook runs, so a hook that calls back into this object finds the queue
  // already up to date.
  global_sent_.pop_front();
  // Runs inside the reader, before the waiter resumes and before another message is handled. What
  // the hook sets up is thus in place for a channel open that follows directly behind the reply.
  if (pending->on_reply) pending->on_reply(reply);
  pending->reply = std::move(reply);
  pending->event.Notify();
  if (!awaitingReply() && !global_waiting_.empty()) global_waiting_.front()->event.Notify();
  return {};
}

// ---- ConnectionCore: offer queues and listeners --------------------------------------------

Result<std::shared_ptr<OfferQueueState>> ConnectionCore::AddQueue(std::string_view type) {
  if (ended_) return std::unexpected(end_reason_);
  if (queues_.contains(type)) return Fail("channel type already registered");
  auto state = std::make_shared<OfferQueueState>(shared_from_this(), executor_);
  state->type = type;
  queues_.emplace(std::string(type), state);
  return state;
}

void ConnectionCore::RemoveQueue(const std::shared_ptr<OfferQueueState>& queue) {
  // The type alone is not enough: after this queue was removed, another may have been registered
  // under the same name, and that one must stay.
  if (auto it = queues_.find(queue->type); it != queues_.end() && it->second == queue) {
    queues_.erase(it);
  }
}

void ConnectionCore::AddListener(std::shared_ptr<ListenerState> listener) {
  listeners_.push_back(std::move(listener));
}

void ConnectionCore::RemoveListener(const ListenerState& listener) {
  std::erase_if(listeners_, [&](const auto& held) { return held.get() == &listener; });
}

namespace {

// Handlers are awaited in place, so messages are dealt with strictly in order and a slow one
// delays all that follow. Holding the core by shared pointer keeps it alive until the loop ends.
asio::awaitable<void> readLoop(std::shared_ptr<ConnectionCore> core) {
  while (!core->ended()) {
    Result<ByteView> message = co_await core->Receive();
    // The connection may have been closed during the wait; whatever Receive returned is then
    // ignored and the recorded reason stands.
    if (core->ended()) break;
    if (!message) {
      core->End(message.error());
      break;
    }
    // The dispatch below reads the first byte, so an empty message has to be caught here.
    if (message->empty()) {
      core->ProtocolError("empty SSH message");
      break;
    }
    switch ((*message)[0]) {
      case kMsgChannelOpen:
        co_await core->OnChannelOpen(*message);
        break;
      case kMsgGlobalRequest:
        co_await core->OnGlobalRequest(*message);
        break;
      default:
        // Failures end the connection inside the handler; a failed send means the link
        // has ended, which the next Receive reports.
        (void)core->OnMessage(*message);
    }
  }
}
}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(const asio::any_io_executor& executor, std::unique_ptr<MessageLink> link,
                       ConnectionOptions options)
    : core_(std::make_shared<ConnectionCore>(executor, std::move(link), std::move(options))) {
  // Owned by the ConnectionCore, which it holds: it ends with the connection (every way out
  // of the loop follows End()), which Close() and the destructor bring about.
  asio::co_spawn(executor, readLoop(core_), asio::detached);
}

Connection::Connection(Connection&& other) noexcept : core_(std::move(other.core_)) {}
// The connection held so far is closed before the new one is taken over. Without the self-check,
// moving a connection onto itself would close it.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}
Connection::~Connection() { Close(); }

void Connection::Close() {
  // core_ is null once the connection has been moved from. If it ended earlier for another reason,
  // End() keeps that one, so Wait() still reports it.
  if (core_) core_->End(Error("connection closed"));
}

bool Connection::ended() const { return !core_ || core_->ended(); }

// Like GlobalRequest() and OpenChannel(), this uses core_ unchecked and must not be called on a
// moved-from connection.
asio::awaitable<Error> Connection::Wait() {
  std::shared_ptr<ConnectionCore> core = core_;
  co_return co_await core->WaitForEnd();
}

asio::awaitable<Result<GlobalReply>> Connection::GlobalRequest(std::string_view name,
                                                               bool want_reply, ByteView data) {
  std::shared_ptr<ConnectionCore> core = core_;
  // Copies the name and data because the request may wait long for its turn. An awaitable starts
  // only when awaited, so the caller's views must stay valid until then.
  co_return co_await core->Request(std::string(name), want_reply, Bytes(data.begin(), data.end()),
                                   {});
}

asio::awaitable<Result<Channel>> Connection::OpenChannel(std::string_view type, ByteView extra) {
  std::shared_ptr<ConnectionCore> core = core_;
  if (core->ended()) co_return std::unexpected(core->end_reason());
  // Allocated before sending because the open message carries the local id and window. From here
  // on the peer's answer can find the channel by that id.
  std::shared_ptr<ChannelCore> channel = core->AllocateChannel(type, extra);
  Bytes message;
  Writer(message)
      .Byte(kMsgChannelOpen)
      .String(type)
      .Uint32(channel->local_id())
      .Uint32(channel->window_size())
      .Uint32(core->options().max_packet)
      .Raw(extra);
  const auto sent_at = ReceiveWindow::Clock::now();
  if (Result<void> sent = core->Send({message}); !sent) {
    // No answer will come for an open that was not sent, so the id is freed for reuse right away.
    core->ReleaseChannel(*channel);
    co_return std::unexpected(sent.error());
  }
  Result<void> opened = co_await channel->WaitOpened(sent_at);
  if (!opened) co_return std::unexpected(opened.error());
  co_return Channel(std::move(channel));
}

// Offers that arrived before this call are not kept for the new queue: OnChannelOpen() has already
// answered them, so register a type before the peer is expected to use it.
Result<OfferQueue> Connection::RegisterChannelType(std::string_view type) {
  auto state = core_->AddQueue(type);
  if (!state) return std::unexpected(state.error());
  return OfferQueue(std::move(*state));
}

}  // namespace kx::ssh
