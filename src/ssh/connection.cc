#include "ssh/connection.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "ssh/connection_core.h"
#include "ssh/wire.h"

namespace kx::ssh {

ConnectionCore::ConnectionCore(const asio::any_io_executor& executor,
                               std::unique_ptr<MessageLink> link, ConnectionOptions options)
    : executor_(executor),
      link_(std::move(link)),
      options_(std::move(options)),
      window_budget_(options_.windows.budget),
      end_event_(executor),
      room_event_(executor) {
  // The link drops the handler when it closes, which End() does before this object can go.
  link_->SetRoomHandler([this] { serveRoom(); });
}

// ---- ConnectionCore: ending ---------------------------------------------------------------------

void ConnectionCore::End(Error reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  link_->Close();
  // Move everything out first: destroying handles below calls back into this object.
  auto channels_now = std::move(channels_);
  channels_.clear();
  free_ids_.clear();
  auto queues_now = std::move(queues_);
  queues_.clear();
  auto listeners_now = std::move(listeners_);
  listeners_.clear();
  std::vector<ChannelOffer> offers_now;
  std::vector<Channel> forwarded_now;
  room_waiters_.clear();
  for (auto& channel : channels_now) {
    if (!channel) continue;
    channel->conn_ended = true;
    ServeWrites(*channel);  // they fail now
    channel->window.Release();
    ScheduleRead(*channel);  // a waiting read ends, after what was copied into it
    channel->event.Notify();
  }
  for (auto& [type, queue] : queues_now) {
    queue->closed = true;
    for (auto& offer : queue->offers) offers_now.push_back(std::move(offer));
    queue->offers.clear();
    queue->event.Notify();
  }
  for (auto& listener : listeners_now) {
    listener->closed = true;
    for (auto& channel : listener->channels) forwarded_now.push_back(std::move(channel));
    listener->channels.clear();
    listener->event.Notify();
  }
  // The waiting coroutines hold their own references; dropping ours (and the reply hooks,
  // which may hold a listener and with it this object) leaves no cycle behind.
  for (auto* queue : {&global_sent_, &global_waiting_}) {
    for (auto& pending : *queue) {
      pending->on_reply = nullptr;
      pending->event.Notify();
    }
    queue->clear();
  }
  end_event_.Notify();
  room_event_.Notify();
}

Result<void> ConnectionCore::ProtocolError(std::string message) {
  Error fault(ErrorKind::kProtocol, std::move(message));
  End(fault);
  return std::unexpected(std::move(fault));
}

// ---- ConnectionCore: sending --------------------------------------------------------------------

Result<void> ConnectionCore::Send(std::initializer_list<ByteView> parts) {
  if (ended_) return std::unexpected(end_reason_);
  return link_->Send(parts);
}

namespace {

// Why `channel` takes no more data, or nothing while it still does.
std::error_code sendingEnded(const ChannelState& channel) {
  if (channel.user_closed) return asio::error::operation_aborted;
  if (channel.eof_sent || channel.close_received) return asio::error::broken_pipe;
  if (channel.conn_ended) return asio::error::connection_aborted;
  return {};
}

}  // namespace

ConnectionCore::WriteAttempt ConnectionCore::tryWrite(ChannelState& channel, ByteView data) {
  if (std::error_code ended = sendingEnded(channel)) return completed(ended, 0);
  if (data.empty()) return completed({}, 0);
  if (channel.remote_window == 0 || channel.remote_max_packet == 0) return waiting(false);
  // Keep bulk senders from running ahead of the socket: data is added only while the link is
  // below its mark, so writers served together stop there instead of each adding a write.
  if (!link_->HasRoom()) return waiting(true);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), channel.remote_window));
  std::array<std::uint8_t, 9> header{kMsgChannelData};
  PutUint32(&header[1], channel.remote_id);
  for (std::size_t offset = 0; offset < n;) {
    const std::size_t chunk = std::min<std::size_t>(n - offset, channel.remote_max_packet);
    PutUint32(&header[5], static_cast<std::uint32_t>(chunk));
    if (!Send({header, data.subspan(offset, chunk)})) {
      channel.remote_window -= offset;
      return completed(asio::error::connection_aborted, offset);
    }
    offset += chunk;
  }
  channel.remote_window -= n;
  return completed({}, n);
}

void ConnectionCore::Write(ChannelState& channel, ByteView data, IoCompletion done,
                           asio::cancellation_slot slot) {
  std::error_code ec;
  const std::size_t sent = TryWrite(channel, data, ec);
  if (ec != asio::error::would_block) return done(ec, sent);
  const std::uint64_t id = ++channel.last_write_id;
  if (slot.is_connected()) {
    slot.assign([weak = channel.weak_from_this(), id](asio::cancellation_type) {
      if (auto state = weak.lock()) state->core->cancelWrite(*state, id);
    });
  }
  channel.writes.push_back({data, std::move(done), slot, id});
  if (channel.writes.size() > 1) return;  // served after the one before it
  if (room_waiters_.empty()) {
    ServeWrites(channel);  // only queues it: the attempt above waited
  } else if (!channel.awaiting_room) {
    channel.awaiting_room = true;
    room_waiters_.push_back(channel.shared_from_this());
    serveRoom();  // in case room came without a wake-up since the queue last stopped
  }
}

std::size_t ConnectionCore::TryWrite(ChannelState& channel, ByteView data, std::error_code& ec) {
  // Not at once behind an earlier write of the channel, nor before other channels that wait
  // for room: those keep their turn.
  if (!channel.writes.empty() || !room_waiters_.empty()) {
    ec = sendingEnded(channel);
    if (!ec) ec = asio::error::would_block;
    return 0;
  }
  const WriteAttempt attempt = tryWrite(channel, data);
  ec = attempt.waits ? std::error_code(asio::error::would_block) : attempt.ec;
  return attempt.bytes;
}

void ConnectionCore::ServeWrites(ChannelState& channel) {
  while (!channel.writes.empty()) {
    const WriteAttempt attempt = tryWrite(channel, channel.writes.front().data);
    if (attempt.waits) {
      if (attempt.wants_room && !channel.awaiting_room) {
        channel.awaiting_room = true;
        room_waiters_.push_back(channel.shared_from_this());
      }
      return;
    }
    PendingWrite write = std::move(channel.writes.front());
    channel.writes.erase(channel.writes.begin());
    if (write.slot.is_connected()) write.slot.clear();
    write.done(attempt.ec, attempt.bytes);  // posted: nothing re-enters here
  }
}

void ConnectionCore::serveRoom() {
  while (!room_waiters_.empty() && link_->HasRoom()) {
    std::shared_ptr<ChannelState> channel = std::move(room_waiters_.front());
    room_waiters_.pop_front();
    channel->awaiting_room = false;
    ServeWrites(*channel);
  }
}

void ConnectionCore::cancelWrite(ChannelState& channel, std::uint64_t id) {
  auto it = std::find_if(channel.writes.begin(), channel.writes.end(),
                         [id](const PendingWrite& write) { return write.id == id; });
  if (it == channel.writes.end()) return;
  IoCompletion done = std::move(it->done);
  channel.writes.erase(it);
  done(asio::error::operation_aborted, 0);
}

Result<void> ConnectionCore::SendChannelSignal(std::uint8_t number, std::uint32_t recipient) {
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

Result<void> ConnectionCore::SendOpenConfirmation(const ChannelState& channel) {
  std::array<std::uint8_t, 17> message{kMsgChannelOpenConfirmation};
  PutUint32(&message[1], channel.remote_id);
  PutUint32(&message[5], channel.local_id);
  PutUint32(&message[9], channel.window.size());
  PutUint32(&message[13], options_.max_packet);
  return Send({message});
}

Result<void> ConnectionCore::SendGlobal(std::string_view name, bool want_reply, ByteView data) {
  Bytes message;
  Writer(message).Byte(kMsgGlobalRequest).String(name).Bool(want_reply);
  return Send({message, data});
}

Result<void> ConnectionCore::SendFirstClose(ChannelState& channel) {
  channel.close_sent = true;
  Result<void> sent = SendChannelSignal(kMsgChannelClose, channel.remote_id);
  if (!sent) return sent;
  if (++closing_channels_ > options_.max_closing_channels) {
    return ProtocolError("SSH peer leaves too many channels unclosed");
  }
  return sent;
}

// ---- ConnectionCore: channels -------------------------------------------------------------------

std::shared_ptr<ChannelState> ConnectionCore::AllocateChannel(std::string_view type,
                                                              ByteView extra) {
  auto channel = std::make_shared<ChannelState>(shared_from_this(), options_.windows,
                                                window_budget_, executor_);
  channel->type = type;
  channel->extra.assign(extra.begin(), extra.end());
  if (!free_ids_.empty()) {
    channel->local_id = free_ids_.back();
    free_ids_.pop_back();
    channels_[channel->local_id] = channel;
  } else {
    channel->local_id = static_cast<std::uint32_t>(channels_.size());
    channels_.push_back(channel);
  }
  return channel;
}

void ConnectionCore::ReleaseChannel(ChannelState& channel) {
  channel.window.Release();
  if (ended_ || channel.local_id >= channels_.size()) return;
  if (channels_[channel.local_id].get() != &channel) return;
  // The table may hold the last reference: keep the state alive until we are done.
  std::uint32_t id = channel.local_id;
  std::shared_ptr<ChannelState> last = std::move(channels_[id]);
  channels_[id] = nullptr;
  free_ids_.push_back(id);
}

ChannelState* ConnectionCore::Find(std::uint32_t local_id) {
  if (local_id >= channels_.size()) return nullptr;
  return channels_[local_id].get();
}

ChannelState* ConnectionCore::FindOpen(std::uint32_t local_id) {
  ChannelState* channel = Find(local_id);
  return channel && channel->stage == OpenStage::kOpen ? channel : nullptr;
}

std::size_t ConnectionCore::TakeReadable(ChannelState& channel, MutableByteView out,
                                         std::error_code& ec) {
  ec = {};
  if (out.empty()) return 0;
  if (channel.user_closed) {
    ec = channel.close_received || channel.conn_ended ? asio::error::operation_aborted
                                                      : asio::error::would_block;
  } else if (!channel.buffer.empty()) {
    const std::size_t n = channel.buffer.Take(out);
    Consumed(channel, n);
    return n;
  } else if (channel.eof_received || channel.close_received) {
    ec = asio::error::eof;
  } else if (channel.conn_ended) {
    ec = asio::error::connection_aborted;
  } else {
    ec = asio::error::would_block;
  }
  return 0;
}

namespace {

// The posted completion of a channel's waiting read. A task that is destroyed without having
// run (its io_context stopped and destroyed first) drops the waiting handler, as the
// io_context does with handlers of its own: the handler's coroutine holds the channel, so
// keeping it would keep both alive for ever.
class ReadCompletion {
 public:
  explicit ReadCompletion(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  ReadCompletion(ReadCompletion&& other) noexcept = default;
  ReadCompletion& operator=(ReadCompletion&&) = delete;
  ~ReadCompletion() {
    if (!state_) return;
    state_->read_posted = false;
    IoCompletion dropped = std::move(state_->read_done);
    state_->read_done = nullptr;
  }

  void operator()() {
    const std::shared_ptr<ChannelState> state = std::move(state_);
    ChannelState& s = *state;
    s.read_posted = false;
    if (!s.read_done) return;
    std::error_code ec;
    // A channel closed by its user delivers nothing more, as if the data had not come.
    std::size_t n = s.user_closed ? 0 : s.read_filled;
    if (n == 0) {
      n = s.core->TakeReadable(s, s.read_buffer, ec);
      if (ec == asio::error::would_block) return;
    }
    IoCompletion done = std::move(s.read_done);
    s.read_done = nullptr;
    s.read_buffer = {};
    s.read_filled = 0;
    done(ec, n);
  }

 private:
  std::shared_ptr<ChannelState> state_;
};

}  // namespace

void ConnectionCore::ScheduleRead(ChannelState& channel) {
  if (!channel.read_done || channel.read_posted) return;
  channel.read_posted = true;
  // Posted, so that the reader goes on through the packets it has already received (each
  // copied into the waiting buffer while it has room) before the read completes.
  asio::post(executor_, ReadCompletion(channel.shared_from_this()));
}

void ConnectionCore::Consumed(ChannelState& channel, std::size_t n) {
  if (ended_ || channel.close_sent || channel.close_received) return;
  const std::uint32_t grant =
      channel.window.Consume(n, channel.buffer.size(), ReceiveWindow::Clock::now(), round_trip_);
  if (grant == 0) return;
  std::array<std::uint8_t, 9> message{kMsgChannelWindowAdjust};
  PutUint32(&message[1], channel.remote_id);
  PutUint32(&message[5], grant);
  (void)Send({message});
}

// ---- ConnectionCore: forwarding
// ------------------------------------------------------------------

void ConnectionCore::DropForward(const std::shared_ptr<ListenerState>& listener) {
  listener->closed = true;
  std::erase(listeners_, listener);
  // Closing the channels it took sends their CHANNEL_CLOSE.
  std::deque<Channel> taken = std::move(listener->channels);
  listener->channels.clear();
  taken.clear();
  room_event_.Notify();
  Bytes data;
  EncodeForwardRequest(data, listener->address, listener->port);
  // Nobody waits for the outcome, so no reply is asked for: a reply would have to be matched.
  (void)SendGlobal(kCancelTcpipForward, false, data);
}

// ---- ConnectionCore: the reader -----------------------------------------------------------------

Result<void> ConnectionCore::OnMessage(ByteView message) {
  switch (message[0]) {
    case kMsgChannelData:
    case kMsgChannelExtendedData:
      return onData(message);
    case kMsgChannelWindowAdjust: {
      auto m = DecodeChannelWindowAdjust(message);
      if (!m) return ProtocolError("malformed SSH channel message");
      ChannelState* channel = FindOpen(m->recipient);
      if (!channel) return ProtocolError("SSH message for an unknown channel");
      // Saturate instead of failing: a peer that over-adjusts only loses its own flow control.
      channel->remote_window = std::min(kMaxWindow, channel->remote_window + m->bytes);
      if (!channel->writes.empty() && !channel->serve_posted) {
        // Served from a handler of its own, after those already queued, as a woken writer
        // was: a peer reader on the same thread (the in-memory link) first takes what it has,
        // which is how its window sees that it keeps up.
        channel->serve_posted = true;
        asio::post(executor_, [channel = channel->shared_from_this()] {
          channel->serve_posted = false;
          channel->core->ServeWrites(*channel);
        });
      }
      return {};
    }
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return onSignal(message);
    case kMsgChannelRequest: {
      auto m = DecodeChannelRequest(message);
      if (!m) return ProtocolError("malformed SSH channel message");
      ChannelState* channel = FindOpen(m->recipient);
      if (!channel) return ProtocolError("SSH message for an unknown channel");
      // We serve no channel requests (RFC 4254 §5.4): refuse each that wants a reply.
      if (m->want_reply && !channel->close_sent) {
        return SendChannelSignal(kMsgChannelFailure, channel->remote_id);
      }
      return {};
    }
    case kMsgChannelOpenConfirmation:
      return onOpenConfirmation(message);
    case kMsgChannelOpenFailure:
      return onOpenFailure(message);
    case kMsgRequestSuccess:
    case kMsgRequestFailure:
      return onGlobalReply(message);
    default:
      return ProtocolError("unexpected SSH connection message");
  }
}

Result<void> ConnectionCore::onData(ByteView message) {
  bool extended = message[0] == kMsgChannelExtendedData;
  auto m = extended ? DecodeChannelExtendedData(message) : DecodeChannelData(message);
  if (!m) return ProtocolError("malformed SSH channel message");
  ChannelState* channel = FindOpen(m->recipient);
  if (!channel) return ProtocolError("SSH message for an unknown channel");
  ByteView data = m->data;
  if (data.size() > channel->window.left()) return ProtocolError("SSH channel window exceeded");
  if (data.size() > options_.max_packet) return ProtocolError("SSH channel packet too large");
  (void)channel->window.Receive(data.size());
  if (channel->user_closed) return {};
  if (extended || channel->eof_received) {
    // Extended data (RFC 4254 §5.2) is dropped; so is data after EOF. Both count as read.
    Consumed(*channel, data.size());
    return {};
  }
  if (channel->read_done && channel->buffer.empty()) {
    // A reader is waiting: one copy, straight into its buffer, behind what earlier packets
    // put there since it started waiting; what does not fit waits in the channel's buffer.
    MutableByteView space = MutableByteView(channel->read_buffer).subspan(channel->read_filled);
    const std::size_t n = std::min(data.size(), space.size());
    std::memcpy(space.data(), data.data(), n);
    channel->read_filled += n;
    channel->buffer.Append(data.subspan(n));  // first, so that the window sees what is left
    Consumed(*channel, n);
    ScheduleRead(*channel);
    return {};
  }
  channel->buffer.Append(data);
  return {};
}

Result<void> ConnectionCore::onSignal(ByteView message) {
  auto m = DecodeChannelSignal(message);
  if (!m) return ProtocolError("malformed SSH channel message");
  ChannelState* channel = FindOpen(m->recipient);
  if (!channel) return ProtocolError("SSH message for an unknown channel");
  switch (m->number) {
    case kMsgChannelEof:
      channel->eof_received = true;
      ScheduleRead(*channel);  // after the data that came before the EOF
      return {};
    case kMsgChannelClose: {
      channel->close_received = true;
      Result<void> sent;
      if (channel->close_sent) {
        --closing_channels_;  // the answer to ours
      } else {
        // RFC 4254 §5.3: answer a close with our own unless we sent one already.
        channel->close_sent = true;
        sent = SendChannelSignal(kMsgChannelClose, channel->remote_id);
      }
      ScheduleRead(*channel);
      ServeWrites(*channel);  // they fail now
      channel->event.Notify();
      ReleaseChannel(*channel);
      return sent;
    }
    default:
      // We never send channel requests, so no reply can be due.
      return ProtocolError("unexpected SSH channel request reply");
  }
}

Result<void> ConnectionCore::onOpenConfirmation(ByteView message) {
  auto m = DecodeChannelOpenConfirmation(message);
  if (!m) return ProtocolError("malformed SSH channel message");
  ChannelState* channel = Find(m->recipient);
  if (!channel || channel->stage != OpenStage::kOpening) {
    return ProtocolError("SSH message for an unknown channel");
  }
  channel->stage = OpenStage::kOpen;
  channel->remote_id = m->sender;
  channel->remote_window = m->window;
  channel->remote_max_packet = m->max_packet;
  channel->event.Notify();
  if (channel->abandoned_open) {
    channel->user_closed = true;
    return SendFirstClose(*channel);
  }
  return {};
}

Result<void> ConnectionCore::onOpenFailure(ByteView message) {
  auto m = DecodeChannelOpenFailure(message);
  if (!m) return ProtocolError("malformed SSH channel message");
  ChannelState* channel = Find(m->recipient);
  if (!channel || channel->stage != OpenStage::kOpening) {
    return ProtocolError("SSH message for an unknown channel");
  }
  channel->stage = OpenStage::kRefused;
  channel->open_failure =
      Error::ChannelRefused("channel open refused", m->reason, std::string(m->description));
  channel->event.Notify();
  ReleaseChannel(*channel);
  return {};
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
  global_sent_.pop_front();
  if (pending->on_reply) pending->on_reply(reply);
  pending->reply = std::move(reply);
  pending->event.Notify();
  if (!AwaitingReply() && !global_waiting_.empty()) global_waiting_.front()->event.Notify();
  return {};
}

bool ConnectionCore::OffersHeldBack() const {
  for (const auto& [type, queue] : queues_) {
    if (queue->offers.size() >= options_.offer_queue_limit) return true;
  }
  for (const auto& listener : listeners_) {
    if (listener->channels.size() >= options_.offer_queue_limit) return true;
  }
  return false;
}

asio::awaitable<Result<void>> ConnectionCore::OnChannelOpen(ByteView message) {
  auto self = shared_from_this();
  while (!ended_ && OffersHeldBack()) co_await room_event_.Wait();
  if (ended_) co_return Result<void>{};
  auto m = DecodeChannelOpen(message);
  if (!m) co_return ProtocolError("malformed SSH channel open");
  if (auto queue = queues_.find(m->type); queue != queues_.end()) {
    auto offer = std::make_shared<OfferState>();
    offer->core = self;
    offer->type = m->type;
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

Result<void> ConnectionCore::onForwardedTcpip(const ChannelOpenMsg& open) {
  auto data = DecodeForwardedTcpip(open.extra);
  if (!data) {
    return SendOpenFailure(open.sender, kOpenConnectFailed, "malformed forwarded-tcpip data");
  }
  if (!IsIpLiteral(data->originator_address) || data->originator_port == 0 ||
      data->originator_port > kMaxPort) {
    return SendOpenFailure(open.sender, kOpenConnectFailed, "originator is not an IP address");
  }
  ListenerState* match = nullptr;
  for (auto& listener : listeners_) {
    if (!listener->closed && listener->address == data->connected_address &&
        listener->port == data->connected_port) {
      match = listener.get();
      break;
    }
  }
  if (!match) {
    return SendOpenFailure(open.sender, kOpenAdministrativelyProhibited, "no forward for address");
  }
  auto channel = AllocateChannel(open.type, open.extra);
  channel->stage = OpenStage::kOpen;
  channel->remote_id = open.sender;
  channel->remote_window = open.window;
  channel->remote_max_packet = open.max_packet;
  Result<void> sent = SendOpenConfirmation(*channel);
  match->channels.emplace_back(std::move(channel));
  match->event.Notify();
  return sent;
}

asio::awaitable<Result<void>> ConnectionCore::OnGlobalRequest(ByteView message) {
  auto self = shared_from_this();
  auto m = DecodeGlobalRequest(message);
  if (!m) co_return ProtocolError("malformed SSH global request");
  GlobalReply reply;
  if (options_.role == Role::kServer && options_.global_requests) {
    reply = co_await options_.global_requests(m->name, m->data);
  }
  if (!m->want_reply || ended_) co_return Result<void>{};
  if (reply.accepted) {
    std::array<std::uint8_t, 1> number{kMsgRequestSuccess};
    co_return Send({number, reply.data});
  }
  std::array<std::uint8_t, 1> number{kMsgRequestFailure};
  co_return Send({number});
}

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
    if (!AwaitingReply() && global_waiting_.front() == pending) break;
    if (!co_await pending->event.Wait()) {
      give_up_turn();
      co_return Fail(ErrorKind::kCancelled, "cancelled");
    }
  }
  global_waiting_.pop_front();
  global_sent_.push_back(pending);
  const auto sent_at = ReceiveWindow::Clock::now();
  if (Result<void> sent = SendGlobal(name, true, data); !sent) {
    global_sent_.pop_back();
    if (!global_waiting_.empty()) global_waiting_.front()->event.Notify();
    co_return std::unexpected(sent.error());
  }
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

// ---- ConnectionCore: what the parts use -------------------------------------------------------

asio::awaitable<Error> ConnectionCore::WaitForEnd() {
  while (!ended_) co_await end_event_.Wait();
  co_return end_reason_;
}

Result<std::shared_ptr<OfferQueueState>> ConnectionCore::AddQueue(std::string_view type) {
  if (ended_) return std::unexpected(end_reason_);
  if (queues_.contains(type)) return Fail("channel type already registered");
  auto state = std::make_shared<OfferQueueState>(shared_from_this(), executor_);
  state->type = type;
  queues_.emplace(std::string(type), state);
  return state;
}

void ConnectionCore::RemoveQueue(const std::shared_ptr<OfferQueueState>& queue) {
  if (auto it = queues_.find(queue->type); it != queues_.end() && it->second == queue) {
    queues_.erase(it);
  }
}

void ConnectionCore::AddListener(std::shared_ptr<ListenerState> listener) {
  listeners_.push_back(std::move(listener));
}

void ConnectionCore::RemoveListener(const std::shared_ptr<ListenerState>& listener) {
  std::erase(listeners_, listener);
}

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<ConnectionCore> core) {
  while (!core->ended()) {
    Result<ByteView> message = co_await core->Receive();
    if (core->ended()) break;
    if (!message) {
      core->End(message.error());
      break;
    }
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
  asio::co_spawn(executor, readLoop(core_), asio::detached);
}

Connection::Connection(Connection&& other) noexcept : core_(std::move(other.core_)) {}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}
Connection::~Connection() { Close(); }

void Connection::Close() {
  if (core_) core_->End(Error("connection closed"));
}

bool Connection::ended() const { return !core_ || core_->ended(); }

asio::awaitable<Error> Connection::Wait() {
  std::shared_ptr<ConnectionCore> core = core_;
  co_return co_await core->WaitForEnd();
}

asio::awaitable<Result<GlobalReply>> Connection::GlobalRequest(std::string_view name,
                                                               bool want_reply, ByteView data) {
  std::shared_ptr<ConnectionCore> core = core_;
  co_return co_await core->Request(std::string(name), want_reply, Bytes(data.begin(), data.end()),
                                   {});
}

asio::awaitable<Result<Channel>> Connection::OpenChannel(std::string_view type, ByteView extra) {
  std::shared_ptr<ConnectionCore> core = core_;
  if (core->ended()) co_return std::unexpected(core->end_reason());
  auto channel = core->AllocateChannel(type, extra);
  Bytes message;
  Writer(message)
      .Byte(kMsgChannelOpen)
      .String(type)
      .Uint32(channel->local_id)
      .Uint32(channel->window.size())
      .Uint32(core->options().max_packet)
      .Raw(extra);
  const auto sent_at = ReceiveWindow::Clock::now();
  if (Result<void> sent = core->Send({message}); !sent) {
    core->ReleaseChannel(*channel);
    co_return std::unexpected(sent.error());
  }
  for (;;) {
    if (channel->stage != OpenStage::kOpening) core->NoteRoundTrip(sent_at);
    if (channel->stage == OpenStage::kOpen) co_return Channel(std::move(channel));
    if (channel->stage == OpenStage::kRefused) co_return std::unexpected(channel->open_failure);
    if (channel->conn_ended) co_return std::unexpected(core->end_reason());
    if (!co_await channel->event.Wait()) {
      channel->abandoned_open = true;
      co_return Fail(ErrorKind::kCancelled, "cancelled");
    }
  }
}

asio::awaitable<Result<ForwardListener>> Connection::ListenRemote(std::string_view address,
                                                                  std::uint32_t port) {
  std::shared_ptr<ConnectionCore> core = core_;
  auto listener = std::make_shared<ListenerState>(core, core->executor());
  listener->address = address;
  Bytes data;
  EncodeForwardRequest(data, address, port);
  // The listener must be in place before the reader handles the next message, which may
  // already be a forwarded channel: hence the check on the reader, as the reply arrives.
  ConnectionCore* raw = core.get();
  auto on_reply = [raw, listener, port](const GlobalReply& reply) {
    if (!reply.accepted) return;
    std::uint32_t bound = port;
    if (auto replied = DecodeBoundPort(reply.data)) {
      bound = *replied;
      if (port != 0 && bound != port) return;
    } else if (port == 0 || !reply.data.empty()) {
      return;  // RFC 4254 §7.1: port 0 must be answered with the bound port
    }
    if (bound == 0 || bound > kMaxPort) return;
    listener->port = bound;
    if (listener->closed) {
      // The caller gave up before this acceptance came: nobody would take its channels.
      raw->DropForward(listener);
      return;
    }
    listener->active = true;
    raw->AddListener(listener);
  };
  Result<GlobalReply> reply =
      co_await core->Request(std::string(kTcpipForward), true, std::move(data), on_reply);
  if (!reply) {
    // Cancelled or ended. A reply still to come finds the listener closed and undoes the
    // forward; one that came while this coroutine was being cancelled has installed it.
    if (listener->active && !listener->closed) core->DropForward(listener);
    listener->closed = true;
    co_return std::unexpected(reply.error());
  }
  if (!reply->accepted) co_return Fail("remote forwarding refused");
  if (!listener->active) co_return Fail("malformed remote forwarding reply");
  co_return ForwardListener(std::move(listener));
}

Result<OfferQueue> Connection::RegisterChannelType(std::string_view type) {
  auto state = core_->AddQueue(type);
  if (!state) return std::unexpected(state.error());
  return OfferQueue(std::move(*state));
}

}  // namespace kx::ssh
