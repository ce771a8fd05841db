#include "ssh/connection.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "net/event.h"
#include "ssh/channel_buffer.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

constexpr std::string_view kForwardedTcpip = "forwarded-tcpip";           // RFC 4254 §7.2
constexpr std::string_view kTcpipForward = "tcpip-forward";               // RFC 4254 §7.1
constexpr std::string_view kCancelTcpipForward = "cancel-tcpip-forward";  // RFC 4254 §7.1
constexpr std::uint64_t kMaxWindow = 0xffffffffu;  // RFC 4254 §5.2: at most 2^32 - 1 bytes
constexpr std::uint32_t kMaxPort = 65535;

}  // namespace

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

/// Everything about one channel; shared by its Channel handle, the connection's channel
/// table and operations in flight.
struct ChannelState {
  ChannelState(std::shared_ptr<ConnectionCore> core, const asio::any_io_executor& executor)
      : core(std::move(core)), event(executor) {}

  std::shared_ptr<ConnectionCore> core;
  std::string type;
  Bytes extra;
  std::uint32_t local_id = 0;
  std::uint32_t remote_id = 0;
  OpenStage stage = OpenStage::kOpening;
  OpenFailure open_failure;
  bool abandoned_open = false;  // the opener gave up; close the channel once confirmed

  // Receiving: local_window + buffer.size() + unadjusted equals the advertised window.
  std::uint32_t local_window = 0;
  std::uint32_t unadjusted = 0;
  ChannelBuffer buffer;
  MutableByteView read_buffer;
  IoCompletion read_done;

  // Sending.
  std::uint64_t remote_window = 0;
  std::uint32_t remote_max_packet = 0;

  bool eof_received = false;
  bool eof_sent = false;
  bool close_received = false;
  bool close_sent = false;
  bool user_closed = false;
  bool conn_ended = false;
  net::Event event;  // window, open outcome, close, end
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

/// The shared state of a connection and the handling of every incoming message.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  ConnectionCore(const asio::any_io_executor& executor, std::unique_ptr<MessageLink> link,
                 ConnectionOptions options)
      : executor(executor),
        link(std::move(link)),
        options(std::move(options)),
        end_event(executor),
        room_event(executor) {}

  asio::any_io_executor executor;
  std::unique_ptr<MessageLink> link;
  ConnectionOptions options;
  bool ended = false;
  Error end_reason;
  net::Event end_event;
  net::Event room_event;  // an offer was taken, a queue closed, or the connection ended

  std::deque<std::shared_ptr<PendingGlobal>> global_waiting;
  // Requests sent and not yet answered, in sending order, which is the order of the replies.
  // All but the last are forgotten ones; the last may be the one request still awaited.
  std::deque<std::shared_ptr<PendingGlobal>> global_sent;

  std::vector<std::shared_ptr<ChannelState>> channels;  // indexed by local channel id
  std::vector<std::uint32_t> free_ids;
  std::map<std::string, std::shared_ptr<OfferQueueState>, std::less<>> queues;
  std::vector<std::shared_ptr<ListenerState>> listeners;

  // ---- ending -------------------------------------------------------------------------

  void End(Error reason) {
    if (ended) return;
    ended = true;
    end_reason = std::move(reason);
    link->Close();
    // Move everything out first: destroying handles below calls back into this object.
    auto channels_now = std::move(channels);
    channels.clear();
    free_ids.clear();
    auto queues_now = std::move(queues);
    queues.clear();
    auto listeners_now = std::move(listeners);
    listeners.clear();
    std::vector<ChannelOffer> offers_now;
    std::vector<Channel> forwarded_now;
    for (auto& channel : channels_now) {
      if (!channel) continue;
      channel->conn_ended = true;
      if (channel->read_done && channel->buffer.empty()) {
        std::error_code ec = asio::error::connection_aborted;
        if (channel->user_closed) {
          ec = asio::error::operation_aborted;
        } else if (channel->eof_received) {
          ec = asio::error::eof;
        }
        completeRead(*channel, ec);
      }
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
    for (auto* queue : {&global_sent, &global_waiting}) {
      for (auto& pending : *queue) {
        pending->on_reply = nullptr;
        pending->event.Notify();
      }
      queue->clear();
    }
    end_event.Notify();
    room_event.Notify();
  }

  Result<void> ProtocolError(std::string message) {
    End(Error(ErrorKind::kProtocol, std::move(message)));
    return Fail(std::move(message));
  }

  // ---- sending --------------------------------------------------------------------------

  Result<void> Send(std::initializer_list<ByteView> parts) {
    if (ended) return std::unexpected(end_reason);
    return link->Send(parts);
  }

  Result<void> SendChannelSignal(std::uint8_t number, std::uint32_t recipient) {
    std::array<std::uint8_t, 5> message{number};
    PutUint32(&message[1], recipient);
    return Send({message});
  }

  Result<void> SendOpenFailure(std::uint32_t recipient, std::uint32_t reason,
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

  Result<void> SendOpenConfirmation(const ChannelState& channel) {
    std::array<std::uint8_t, 17> message{kMsgChannelOpenConfirmation};
    PutUint32(&message[1], channel.remote_id);
    PutUint32(&message[5], channel.local_id);
    PutUint32(&message[9], options.receive_window);
    PutUint32(&message[13], options.max_packet);
    return Send({message});
  }

  Result<void> SendGlobal(std::string_view name, bool want_reply, ByteView data) {
    Bytes message;
    Writer(message).Byte(kMsgGlobalRequest).String(name).Bool(want_reply);
    return Send({message, data});
  }

  // ---- channels -------------------------------------------------------------------------

  std::shared_ptr<ChannelState> AllocateChannel(std::string_view type, ByteView extra) {
    auto channel = std::make_shared<ChannelState>(shared_from_this(), executor);
    channel->type = type;
    channel->extra.assign(extra.begin(), extra.end());
    channel->local_window = options.receive_window;
    if (!free_ids.empty()) {
      channel->local_id = free_ids.back();
      free_ids.pop_back();
      channels[channel->local_id] = channel;
    } else {
      channel->local_id = static_cast<std::uint32_t>(channels.size());
      channels.push_back(channel);
    }
    return channel;
  }

  void ReleaseChannel(const ChannelState& channel) {
    if (ended || channel.local_id >= channels.size()) return;
    if (channels[channel.local_id].get() != &channel) return;
    // The table may hold the last reference: keep the state alive until we are done.
    std::uint32_t id = channel.local_id;
    std::shared_ptr<ChannelState> last = std::move(channels[id]);
    channels[id] = nullptr;
    free_ids.push_back(id);
  }

  ChannelState* Find(std::uint32_t local_id) {
    if (local_id >= channels.size()) return nullptr;
    return channels[local_id].get();
  }

  ChannelState* FindOpen(std::uint32_t local_id) {
    ChannelState* channel = Find(local_id);
    return channel && channel->stage == OpenStage::kOpen ? channel : nullptr;
  }

  static void completeRead(ChannelState& channel, std::error_code ec, std::size_t n = 0) {
    IoCompletion done = std::move(channel.read_done);
    channel.read_done = nullptr;
    channel.read_buffer = {};
    done(ec, n);
  }

  /// Counts `n` bytes as read by the application and tops up the peer's window once half of
  /// it is used, so bulk transfer sees one adjust per half window, never one per read.
  void Consumed(ChannelState& channel, std::size_t n) {
    channel.unadjusted += static_cast<std::uint32_t>(n);
    if (ended || channel.close_sent || channel.close_received) return;
    if (channel.unadjusted < options.receive_window / 2) return;
    std::array<std::uint8_t, 9> message{kMsgChannelWindowAdjust};
    PutUint32(&message[1], channel.remote_id);
    PutUint32(&message[5], channel.unadjusted);
    channel.local_window += channel.unadjusted;
    channel.unadjusted = 0;
    (void)Send({message});
  }

  // ---- the reader -------------------------------------------------------------------------

  /// Handles every message that needs no waiting: the hot path of channel data among them.
  Result<void> OnMessage(ByteView message) {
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
        channel->event.Notify();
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

  Result<void> onData(ByteView message) {
    bool extended = message[0] == kMsgChannelExtendedData;
    auto m = extended ? DecodeChannelExtendedData(message) : DecodeChannelData(message);
    if (!m) return ProtocolError("malformed SSH channel message");
    ChannelState* channel = FindOpen(m->recipient);
    if (!channel) return ProtocolError("SSH message for an unknown channel");
    ByteView data = m->data;
    if (data.size() > channel->local_window) return ProtocolError("SSH channel window exceeded");
    if (data.size() > options.max_packet) return ProtocolError("SSH channel packet too large");
    channel->local_window -= static_cast<std::uint32_t>(data.size());
    if (channel->user_closed) return {};
    if (extended || channel->eof_received) {
      // Extended data (RFC 4254 §5.2) is dropped; so is data after EOF. Both count as read.
      Consumed(*channel, data.size());
      return {};
    }
    if (channel->read_done && channel->buffer.empty()) {
      // A reader is waiting: one copy, straight into its buffer.
      std::size_t n = std::min(data.size(), channel->read_buffer.size());
      std::memcpy(channel->read_buffer.data(), data.data(), n);
      data = data.subspan(n);
      completeRead(*channel, {}, n);
      Consumed(*channel, n);
    }
    channel->buffer.Append(data);
    return {};
  }

  Result<void> onSignal(ByteView message) {
    auto m = DecodeChannelSignal(message);
    if (!m) return ProtocolError("malformed SSH channel message");
    ChannelState* channel = FindOpen(m->recipient);
    if (!channel) return ProtocolError("SSH message for an unknown channel");
    switch (m->number) {
      case kMsgChannelEof:
        channel->eof_received = true;
        if (channel->read_done && channel->buffer.empty() && !channel->user_closed) {
          completeRead(*channel, asio::error::eof);
        }
        return {};
      case kMsgChannelClose: {
        channel->close_received = true;
        Result<void> sent;
        if (!channel->close_sent) {
          // RFC 4254 §5.3: answer a close with our own unless we sent one already.
          channel->close_sent = true;
          sent = SendChannelSignal(kMsgChannelClose, channel->remote_id);
        }
        if (channel->read_done) {
          completeRead(*channel, channel->user_closed
                                     ? std::error_code(asio::error::operation_aborted)
                                     : std::error_code(asio::error::eof));
        }
        channel->event.Notify();
        ReleaseChannel(*channel);
        return sent;
      }
      default:
        // We never send channel requests, so no reply can be due.
        return ProtocolError("unexpected SSH channel request reply");
    }
  }

  Result<void> onOpenConfirmation(ByteView message) {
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
      channel->close_sent = true;
      return SendChannelSignal(kMsgChannelClose, channel->remote_id);
    }
    return {};
  }

  Result<void> onOpenFailure(ByteView message) {
    auto m = DecodeChannelOpenFailure(message);
    if (!m) return ProtocolError("malformed SSH channel message");
    ChannelState* channel = Find(m->recipient);
    if (!channel || channel->stage != OpenStage::kOpening) {
      return ProtocolError("SSH message for an unknown channel");
    }
    channel->stage = OpenStage::kRefused;
    channel->open_failure = {m->reason, std::string(m->description)};
    channel->event.Notify();
    ReleaseChannel(*channel);
    return {};
  }

  Result<void> onGlobalReply(ByteView message) {
    if (global_sent.empty()) return ProtocolError("unexpected SSH global request reply");
    GlobalReply reply;
    if (message[0] == kMsgRequestSuccess) {
      reply.accepted = true;
      ByteView data = *DecodeRequestSuccess(message);
      reply.data.assign(data.begin(), data.end());
    } else if (message.size() != 1) {
      return ProtocolError("malformed SSH global request reply");
    }
    std::shared_ptr<PendingGlobal> pending = std::move(global_sent.front());
    global_sent.pop_front();
    if (pending->on_reply) pending->on_reply(reply);
    pending->reply = std::move(reply);
    pending->event.Notify();
    if (!AwaitingReply() && !global_waiting.empty()) global_waiting.front()->event.Notify();
    return {};
  }

  // True while a request that wants its reply is on the wire: the next one waits for it.
  bool AwaitingReply() const { return !global_sent.empty() && !global_sent.back()->forgotten; }

  bool OffersHeldBack() const {
    for (const auto& [type, queue] : queues) {
      if (queue->offers.size() >= options.offer_queue_limit) return true;
    }
    for (const auto& listener : listeners) {
      if (listener->channels.size() >= options.offer_queue_limit) return true;
    }
    return false;
  }

  /// A channel offer of the peer. Waits (and so stops reading the link) while any queue is
  /// full: that is the backpressure a slow consumer of offers exerts.
  asio::awaitable<Result<void>> OnChannelOpen(ByteView message) {
    auto self = shared_from_this();
    while (!ended && OffersHeldBack()) co_await room_event.Wait();
    if (ended) co_return Result<void>{};
    auto m = DecodeChannelOpen(message);
    if (!m) co_return ProtocolError("malformed SSH channel open");
    if (auto queue = queues.find(m->type); queue != queues.end()) {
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
    if (m->type == kForwardedTcpip && options.role == Role::kClient) {
      co_return onForwardedTcpip(*m);
    }
    co_return SendOpenFailure(m->sender, kOpenUnknownChannelType,
                              "unknown channel type " + std::string(m->type));
  }

  Result<void> onForwardedTcpip(const ChannelOpenMsg& open) {
    auto data = DecodeForwardedTcpip(open.extra);
    if (!data) {
      return SendOpenFailure(open.sender, kOpenConnectFailed, "malformed forwarded-tcpip data");
    }
    if (!IsIpLiteral(data->originator_address) || data->originator_port == 0 ||
        data->originator_port > kMaxPort) {
      return SendOpenFailure(open.sender, kOpenConnectFailed, "originator is not an IP address");
    }
    ListenerState* match = nullptr;
    for (auto& listener : listeners) {
      if (!listener->closed && listener->address == data->connected_address &&
          listener->port == data->connected_port) {
        match = listener.get();
        break;
      }
    }
    if (!match) {
      return SendOpenFailure(open.sender, kOpenAdministrativelyProhibited,
                             "no forward for address");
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

  asio::awaitable<Result<void>> OnGlobalRequest(ByteView message) {
    auto self = shared_from_this();
    auto m = DecodeGlobalRequest(message);
    if (!m) co_return ProtocolError("malformed SSH global request");
    GlobalReply reply;
    if (options.role == Role::kServer && options.global_requests) {
      reply = co_await options.global_requests(m->name, m->data);
    }
    if (!m->want_reply || ended) co_return Result<void>{};
    if (reply.accepted) {
      std::array<std::uint8_t, 1> number{kMsgRequestSuccess};
      co_return Send({number, reply.data});
    }
    std::array<std::uint8_t, 1> number{kMsgRequestFailure};
    co_return Send({number});
  }

  asio::awaitable<Result<GlobalReply>> Request(std::string name, bool want_reply, Bytes data,
                                               std::function<void(const GlobalReply&)> on_reply) {
    auto self = shared_from_this();
    if (ended) co_return std::unexpected(end_reason);
    if (!want_reply) {
      if (Result<void> sent = SendGlobal(name, false, data); !sent) {
        co_return std::unexpected(sent.error());
      }
      co_return GlobalReply{};
    }
    auto pending = std::make_shared<PendingGlobal>(executor);
    pending->on_reply = std::move(on_reply);
    global_waiting.push_back(pending);
    auto give_up_turn = [&] {
      bool was_first = !global_waiting.empty() && global_waiting.front() == pending;
      std::erase(global_waiting, pending);
      if (was_first && !global_waiting.empty()) global_waiting.front()->event.Notify();
    };
    // One awaited request wanting a reply at a time, in call order (RFC 4254 §4 matches
    // replies to requests by order alone).
    for (;;) {
      if (ended) {
        give_up_turn();
        co_return std::unexpected(end_reason);
      }
      if (!AwaitingReply() && global_waiting.front() == pending) break;
      if (!co_await pending->event.Wait()) {
        give_up_turn();
        co_return Fail("cancelled");
      }
    }
    global_waiting.pop_front();
    global_sent.push_back(pending);
    if (Result<void> sent = SendGlobal(name, true, data); !sent) {
      global_sent.pop_back();
      if (!global_waiting.empty()) global_waiting.front()->event.Notify();
      co_return std::unexpected(sent.error());
    }
    while (!pending->reply) {
      if (ended) co_return std::unexpected(end_reason);
      if (!co_await pending->event.Wait()) {
        // The waiter is gone: the request is forgotten, its reply still taken in its place
        // (its on_reply still runs), and the next request goes out without waiting for it.
        pending->forgotten = true;
        if (!global_waiting.empty()) global_waiting.front()->event.Notify();
        co_return Fail("cancelled");
      }
    }
    co_return std::move(*pending->reply);
  }
};

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<ConnectionCore> core) {
  while (!core->ended) {
    Result<ByteView> message = co_await core->link->Receive();
    if (core->ended) break;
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

asio::awaitable<std::pair<std::error_code, std::size_t>> writeSome(
    std::shared_ptr<ChannelState> channel, ByteView data) {
  using Outcome = std::pair<std::error_code, std::size_t>;
  if (data.empty()) co_return Outcome{};
  ConnectionCore& core = *channel->core;
  bool room_checked = false;
  for (;;) {
    if (channel->user_closed) co_return Outcome{asio::error::operation_aborted, 0};
    if (channel->eof_sent || channel->close_received)
      co_return Outcome{asio::error::broken_pipe, 0};
    if (channel->conn_ended) co_return Outcome{asio::error::connection_aborted, 0};
    if (channel->remote_window == 0 || channel->remote_max_packet == 0) {
      room_checked = false;
      if (!co_await channel->event.Wait()) co_return Outcome{asio::error::operation_aborted, 0};
      continue;
    }
    if (room_checked) break;
    // Keep bulk senders from running ahead of the socket. The wait comes before the bytes are
    // queued, with nothing between it and the send: writers woken together each see what the
    // others added, so together they stop at the link's mark instead of each adding a write.
    if (!co_await core.link->WaitForRoom()) co_return Outcome{asio::error::connection_aborted, 0};
    room_checked = true;
  }
  std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), channel->remote_window));
  std::array<std::uint8_t, 9> header{kMsgChannelData};
  PutUint32(&header[1], channel->remote_id);
  for (std::size_t offset = 0; offset < n;) {
    std::size_t chunk = std::min<std::size_t>(n - offset, channel->remote_max_packet);
    PutUint32(&header[5], static_cast<std::uint32_t>(chunk));
    if (!core.Send({header, data.subspan(offset, chunk)})) {
      co_return Outcome{asio::error::connection_aborted, offset};
    }
    offset += chunk;
  }
  channel->remote_window -= n;
  co_return Outcome{std::error_code{}, n};
}

}  // namespace

// ---- Channel ------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
Channel::Channel(Channel&& other) noexcept : state_(std::move(other.state_)) {}
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    if (state_) (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Channel::~Channel() {
  if (state_) (void)Close();
}

Channel::executor_type Channel::get_executor() const { return state_->core->executor; }

std::string_view Channel::type() const { return state_ ? state_->type : std::string_view(); }
ByteView Channel::extra_data() const { return state_ ? ByteView(state_->extra) : ByteView(); }
std::uint64_t Channel::send_window() const { return state_ ? state_->remote_window : 0; }
std::uint32_t Channel::peer_max_packet() const { return state_ ? state_->remote_max_packet : 0; }

void Channel::StartRead(MutableByteView buffer, IoCompletion done) {
  ChannelState& s = *state_;
  if (s.read_done) return done(asio::error::in_progress, 0);
  if (buffer.empty()) return done({}, 0);
  if (s.user_closed) {
    if (s.close_received || s.conn_ended) return done(asio::error::operation_aborted, 0);
  } else if (!s.buffer.empty()) {
    std::size_t n = s.buffer.Take(buffer);
    s.core->Consumed(s, n);
    return done({}, n);
  } else if (s.eof_received || s.close_received) {
    return done(asio::error::eof, 0);
  } else if (s.conn_ended) {
    return done(asio::error::connection_aborted, 0);
  }
  s.read_buffer = buffer;
  s.read_done = std::move(done);
}

void Channel::StartWrite(ByteView buffer, IoCompletion done) {
  asio::co_spawn(state_->core->executor, writeSome(state_, buffer),
                 [done = std::move(done)](std::exception_ptr error,
                                          std::pair<std::error_code, std::size_t> outcome) mutable {
                   if (error) outcome = {asio::error::fault, 0};
                   done(outcome.first, outcome.second);
                 });
}

Result<void> Channel::ShutdownSend() {
  if (!state_) return Fail("channel closed");
  ChannelState& s = *state_;
  if (s.user_closed || s.close_sent || s.close_received) return Fail("channel closed");
  if (s.conn_ended) return std::unexpected(s.core->end_reason);
  if (s.eof_sent) return Fail("channel already shut down");
  s.eof_sent = true;
  s.event.Notify();  // pending writes fail now
  return s.core->SendChannelSignal(kMsgChannelEof, s.remote_id);
}

Result<void> Channel::Close() {
  if (!state_) return Fail("channel closed");
  ChannelState& s = *state_;
  if (s.user_closed) return Fail("channel already closed");
  s.user_closed = true;
  s.buffer.Clear();
  Result<void> sent;
  if (!s.close_sent && !s.close_received && !s.conn_ended) {
    s.close_sent = true;
    sent = s.core->SendChannelSignal(kMsgChannelClose, s.remote_id);
  }
  if (s.read_done && (s.close_received || s.conn_ended)) {
    ConnectionCore::completeRead(s, asio::error::operation_aborted);
  }
  s.event.Notify();
  return sent;
}

// ---- ChannelOffer -------------------------------------------------------------------------

ChannelOffer::ChannelOffer(std::shared_ptr<OfferState> state) : state_(std::move(state)) {}
ChannelOffer::ChannelOffer(ChannelOffer&& other) noexcept : state_(std::move(other.state_)) {}
ChannelOffer& ChannelOffer::operator=(ChannelOffer&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered) (void)Reject(kOpenConnectFailed, "offer not taken");
    state_ = std::move(other.state_);
  }
  return *this;
}
ChannelOffer::~ChannelOffer() {
  if (state_ && !state_->answered) (void)Reject(kOpenConnectFailed, "offer not taken");
}

std::string_view ChannelOffer::type() const { return state_ ? state_->type : std::string_view(); }
ByteView ChannelOffer::extra_data() const { return state_ ? ByteView(state_->extra) : ByteView(); }

Result<Channel> ChannelOffer::Accept() {
  if (!state_ || state_->answered) return Fail("channel offer already answered");
  state_->answered = true;
  ConnectionCore& core = *state_->core;
  if (core.ended) return std::unexpected(core.end_reason);
  auto channel = core.AllocateChannel(state_->type, state_->extra);
  channel->stage = OpenStage::kOpen;
  channel->remote_id = state_->remote_id;
  channel->remote_window = state_->window;
  channel->remote_max_packet = state_->max_packet;
  if (Result<void> sent = core.SendOpenConfirmation(*channel); !sent) {
    core.ReleaseChannel(*channel);
    channel->conn_ended = true;
    return std::unexpected(sent.error());
  }
  return Channel(std::move(channel));
}

Result<void> ChannelOffer::Reject(std::uint32_t reason, std::string_view description) {
  if (!state_ || state_->answered) return Fail("channel offer already answered");
  state_->answered = true;
  return state_->core->SendOpenFailure(state_->remote_id, reason, description);
}

// ---- OfferQueue ---------------------------------------------------------------------------

OfferQueue::OfferQueue(std::shared_ptr<OfferQueueState> state) : state_(std::move(state)) {}
OfferQueue::OfferQueue(OfferQueue&& other) noexcept : state_(std::move(other.state_)) {}
OfferQueue& OfferQueue::operator=(OfferQueue&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
OfferQueue::~OfferQueue() { Close(); }

asio::awaitable<Result<ChannelOffer>> OfferQueue::Next() {
  std::shared_ptr<OfferQueueState> state = state_;
  if (!state) co_return Fail("offer queue closed");
  for (;;) {
    if (!state->offers.empty()) {
      ChannelOffer offer = std::move(state->offers.front());
      state->offers.pop_front();
      state->core->room_event.Notify();
      co_return offer;
    }
    if (state->closed) co_return Fail("offer queue closed");
    if (!co_await state->event.Wait()) co_return Fail("cancelled");
  }
}

void OfferQueue::Close() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  ConnectionCore& core = *state_->core;
  if (auto it = core.queues.find(state_->type); it != core.queues.end() && it->second == state_) {
    core.queues.erase(it);
  }
  std::deque<ChannelOffer> offers = std::move(state_->offers);
  state_->offers.clear();
  state_->event.Notify();
  core.room_event.Notify();
  // `offers` rejects the untaken offers as it goes.
}

// ---- ForwardListener ------------------------------------------------------------------------

ForwardListener::ForwardListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
ForwardListener::ForwardListener(ForwardListener&& other) noexcept
    : state_(std::move(other.state_)) {}
ForwardListener& ForwardListener::operator=(ForwardListener&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->closed) {
      state_->closed = true;
      std::erase(state_->core->listeners, state_);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
ForwardListener::~ForwardListener() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  std::erase(state_->core->listeners, state_);
  state_->channels.clear();
  state_->core->room_event.Notify();
}

std::string_view ForwardListener::address() const {
  return state_ ? state_->address : std::string_view();
}
std::uint32_t ForwardListener::port() const { return state_ ? state_->port : 0; }

asio::awaitable<Result<Channel>> ForwardListener::Accept() {
  std::shared_ptr<ListenerState> state = state_;
  if (!state) co_return Fail("forwarding listener closed");
  for (;;) {
    if (!state->channels.empty()) {
      Channel channel = std::move(state->channels.front());
      state->channels.pop_front();
      state->core->room_event.Notify();
      co_return channel;
    }
    if (state->closed) co_return Fail("forwarding listener closed");
    if (!co_await state->event.Wait()) co_return Fail("cancelled");
  }
}

asio::awaitable<Result<void>> ForwardListener::Close() {
  std::shared_ptr<ListenerState> state = state_;
  if (!state || state->closed) co_return Result<void>{};
  state->closed = true;
  std::shared_ptr<ConnectionCore> core = state->core;
  std::erase(core->listeners, state);
  std::deque<Channel> untaken = std::move(state->channels);
  state->channels.clear();
  untaken.clear();
  state->event.Notify();
  core->room_event.Notify();
  Bytes data;
  EncodeForwardRequest(data, state->address, state->port);
  Result<GlobalReply> reply =
      co_await core->Request(std::string(kCancelTcpipForward), true, std::move(data), {});
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->accepted) co_return Fail("forward cancel refused");
  co_return Result<void>{};
}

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

bool Connection::ended() const { return !core_ || core_->ended; }

asio::awaitable<Error> Connection::Wait() {
  std::shared_ptr<ConnectionCore> core = core_;
  while (!core->ended) co_await core->end_event.Wait();
  co_return core->end_reason;
}

asio::awaitable<Result<GlobalReply>> Connection::GlobalRequest(std::string_view name,
                                                               bool want_reply, ByteView data) {
  std::shared_ptr<ConnectionCore> core = core_;
  co_return co_await core->Request(std::string(name), want_reply, Bytes(data.begin(), data.end()),
                                   {});
}

asio::awaitable<Result<Channel>> Connection::OpenChannel(std::string_view type, ByteView extra,
                                                         OpenFailure* failure) {
  std::shared_ptr<ConnectionCore> core = core_;
  if (core->ended) co_return std::unexpected(core->end_reason);
  auto channel = core->AllocateChannel(type, extra);
  Bytes message;
  Writer(message)
      .Byte(kMsgChannelOpen)
      .String(type)
      .Uint32(channel->local_id)
      .Uint32(core->options.receive_window)
      .Uint32(core->options.max_packet)
      .Raw(extra);
  if (Result<void> sent = core->Send({message}); !sent) {
    core->ReleaseChannel(*channel);
    co_return std::unexpected(sent.error());
  }
  for (;;) {
    if (channel->stage == OpenStage::kOpen) co_return Channel(std::move(channel));
    if (channel->stage == OpenStage::kRefused) {
      if (failure) *failure = channel->open_failure;
      co_return Fail("channel open refused");
    }
    if (channel->conn_ended) co_return std::unexpected(core->end_reason);
    if (!co_await channel->event.Wait()) {
      channel->abandoned_open = true;
      co_return Fail("cancelled");
    }
  }
}

asio::awaitable<Result<ForwardListener>> Connection::ListenRemote(std::string_view address,
                                                                  std::uint32_t port) {
  std::shared_ptr<ConnectionCore> core = core_;
  auto listener = std::make_shared<ListenerState>(core, core->executor);
  listener->address = address;
  Bytes data;
  EncodeForwardRequest(data, address, port);
  // The listener must be in place before the reader handles the next message, which may
  // already be a forwarded channel: hence the check on the reader, as the reply arrives.
  ConnectionCore* raw = core.get();
  auto on_reply = [raw, listener, port](const GlobalReply& reply) {
    if (!reply.accepted) return;
    std::uint32_t bound = port;
    if (reply.data.size() == 4) {
      bound = GetUint32(reply.data.data());
      if (port != 0 && bound != port) return;
    } else if (port == 0 || !reply.data.empty()) {
      return;  // RFC 4254 §7.1: port 0 must be answered with the bound port
    }
    if (bound == 0 || bound > kMaxPort) return;
    listener->port = bound;
    listener->active = true;
    raw->listeners.push_back(listener);
  };
  Result<GlobalReply> reply =
      co_await core->Request(std::string(kTcpipForward), true, std::move(data), on_reply);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->accepted) co_return Fail("remote forwarding refused");
  if (!listener->active) co_return Fail("malformed remote forwarding reply");
  co_return ForwardListener(std::move(listener));
}

Result<OfferQueue> Connection::RegisterChannelType(std::string_view type) {
  if (core_->ended) return std::unexpected(core_->end_reason);
  if (core_->queues.contains(type)) return Fail("channel type already registered");
  auto state = std::make_shared<OfferQueueState>(core_, core_->executor);
  state->type = type;
  core_->queues.emplace(std::string(type), state);
  return OfferQueue(std::move(state));
}

}  // namespace kx::ssh
