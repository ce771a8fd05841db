#include "ssh/channel.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ssh/channel_core.h"
#include "ssh/connection_core.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace kx::ssh {

namespace {
constexpr std::uint64_t kMaxWindow = 0xffffffffu;  // RFC 4254 §5.2: at most 2^32 - 1 bytes
// The most channel data our transport seals into one packet: its largest payload less the
// SSH_MSG_CHANNEL_DATA header (RFC 4254 §5.2), in bytes.
constexpr std::uint32_t kMaxDataPerPacket = kMaxPayload - 9;

// With KX_WINDOW_TRACE naming a file, each window adjust a channel sends and each time its
// peer's window runs out or opens again is appended to it as a line, with the wall-clock time
// in seconds, so that traces of both ends line up (bench/far_path.sh reads them). Off when the
// variable is unset: one test of a pointer.
std::FILE* traceFile() {
  static std::FILE* const file = []() -> std::FILE* {
    const char* path = std::getenv("KX_WINDOW_TRACE");
    if (path == nullptr || *path == '\0') return nullptr;
    std::FILE* opened = std::fopen(path, "a");
    if (opened != nullptr) std::setvbuf(opened, nullptr, _IOLBF, 256);
    return opened;
  }();
  return file;
}

__attribute__((format(printf, 2, 3))) void traceWindow(std::uint32_t channel, const char* format,
                                                       ...) {
  std::FILE* file = traceFile();
  if (file == nullptr) return;
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(file, "%.6f ch=%u ", now.count(), static_cast<unsigned>(channel));
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fputc('\n', file);
}
}  // namespace

// ---- Channel: the handle --------------------------------------------------------------------

Channel::Channel(std::shared_ptr<ChannelCore> state) : state_(std::move(state)) {}
Channel::Channel(Channel&& other) noexcept : state_(std::move(other.state_)) {}
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    if (state_) (void)state_->Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Channel::~Channel() {
  if (state_) (void)state_->Close();
}

Channel::executor_type Channel::get_executor() const { return state_->executor(); }

std::string_view Channel::type() const { return state_ ? state_->type() : std::string_view(); }
ByteView Channel::extra_data() const { return state_ ? state_->extra() : ByteView(); }
std::uint64_t Channel::send_window() const { return state_ ? state_->send_window() : 0; }
std::uint32_t Channel::peer_max_packet() const { return state_ ? state_->peer_max_packet() : 0; }

std::size_t Channel::read_some(const asio::mutable_buffer& buffer, std::error_code& ec) {
  return state_->ReadSome(MutableByteView(static_cast<std::uint8_t*>(buffer.data()), buffer.size()),
                          ec);
}

std::size_t Channel::write_some(const asio::const_buffer& buffer, std::error_code& ec) {
  return state_->WriteSome(ByteView(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()),
                           ec);
}

void Channel::StartRead(MutableByteView buffer, IoCompletion done) {
  state_->StartRead(buffer, std::move(done));
}

void Channel::StartWrite(ByteView buffer, IoCompletion done, asio::cancellation_slot slot) {
  state_->StartWrite(buffer, std::move(done), slot);
}

Result<void> Channel::ShutdownSend() {
  if (!state_) return Fail("channel closed");
  return state_->ShutdownSend();
}

Result<void> Channel::Close() {
  if (!state_) return Fail("channel closed");
  return state_->Close();
}

// ---- ChannelCore: states ----------------------------------------------------------------------

ChannelCore::ChannelCore(std::shared_ptr<ConnectionCore> core, std::uint32_t local_id,
                         std::string_view type, ByteView extra, const WindowLimits& limits,
                         WindowBudget& budget)
    : core_(std::move(core)),
      local_id_(local_id),
      type_(type),
      extra_(extra.begin(), extra.end()),
      window_(limits, budget, ReceiveWindow::Clock::now()),
      event_(core_->executor()) {}

const asio::any_io_executor& ChannelCore::executor() const { return core_->executor(); }

bool ChannelCore::connectionEnded() const { return core_->ended(); }

// Each direction only moves forward.
void ChannelCore::setSending(Sending next) {
  if (next > sending_) sending_ = next;
}

void ChannelCore::setReceiving(Receiving next) {
  if (next > receiving_) receiving_ = next;
}

std::error_code ChannelCore::sendingEnded() const {
  if (sending_ == Sending::kReleased) return asio::error::operation_aborted;
  // The peer's close is answered with ours at once, so it leaves sending at kCloseSent.
  if (sending_ >= Sending::kEofSent) return asio::error::broken_pipe;
  if (connectionEnded()) return asio::error::connection_aborted;
  return {};
}

// ---- ChannelCore: opening -----------------------------------------------------------------------

void ChannelCore::Confirm(std::uint32_t remote_id, std::uint32_t window, std::uint32_t max_packet) {
  opening_ = Opening::kOpen;
  remote_id_ = remote_id;
  remote_window_ = window;
  // A peer that takes larger packets than we seal gets ours.
  remote_max_packet_ = std::min(max_packet, kMaxDataPerPacket);
}

asio::awaitable<Result<void>> ChannelCore::WaitOpened(ReceiveWindow::Clock::time_point sent_at) {
  const auto self = shared_from_this();
  for (;;) {
    if (opening_ == Opening::kOpen || opening_ == Opening::kRefused) core_->NoteRoundTrip(sent_at);
    if (opening_ == Opening::kOpen) co_return Result<void>{};
    if (opening_ == Opening::kRefused) co_return std::unexpected(open_failure_);
    if (connectionEnded()) co_return std::unexpected(core_->end_reason());
    if (!co_await event_.Wait()) {
      opening_ = Opening::kAbandoned;
      co_return Fail(ErrorKind::kCancelled, "cancelled");
    }
  }
}

Result<void> ChannelCore::OnOpenConfirmation(std::uint32_t remote_id, std::uint32_t window,
                                             std::uint32_t max_packet) {
  if (opening_ != Opening::kOpening && opening_ != Opening::kAbandoned) {
    return core_->ProtocolError("SSH message for an unknown channel");
  }
  if (max_packet < kMinPeerMaxPacket) {
    return core_->ProtocolError("SSH peer's maximum packet size too small");
  }
  const bool abandoned = opening_ == Opening::kAbandoned;
  Confirm(remote_id, window, max_packet);
  event_.Notify();
  if (abandoned) return Close();  // nobody will use it
  return {};
}

Result<void> ChannelCore::OnOpenFailure(Error refusal) {
  if (opening_ != Opening::kOpening && opening_ != Opening::kAbandoned) {
    return core_->ProtocolError("SSH message for an unknown channel");
  }
  const auto self = shared_from_this();  // the table may hold the last reference
  opening_ = Opening::kRefused;
  open_failure_ = std::move(refusal);
  event_.Notify();
  core_->ReleaseChannel(*this);
  return {};
}

// ---- ChannelCore: receiving ---------------------------------------------------------------------

Result<void> ChannelCore::OnData(ByteView data, bool extended) {
  if (data.size() > window_.left()) return core_->ProtocolError("SSH channel window exceeded");
  if (data.size() > core_->options().max_packet) {
    return core_->ProtocolError("SSH channel packet too large");
  }
  (void)window_.Receive(data.size());
  if (sending_ == Sending::kReleased) return {};
  if (extended || receiving_ == Receiving::kEofReceived) {
    // Extended data (RFC 4254 §5.2) is dropped; so is data after EOF. Both count as read.
    consumed(data.size());
    return {};
  }
  if (read_done_ && buffer_.empty()) {
    // A reader is waiting: one copy, straight into its buffer, behind what earlier packets
    // put there since it started waiting; what does not fit waits in the channel's buffer.
    MutableByteView space = read_buffer_.subspan(read_filled_);
    const std::size_t n = std::min(data.size(), space.size());
    std::memcpy(space.data(), data.data(), n);
    read_filled_ += n;
    buffer_.Append(data.subspan(n), bufferLimit(data.size() - n));  // first: the window sees it
    consumed(n);
    scheduleRead();
    return {};
  }
  buffer_.Append(data, bufferLimit(data.size()));
  return {};
}

Result<void> ChannelCore::OnEof() {
  setReceiving(Receiving::kEofReceived);
  scheduleRead();  // after the data that came before the EOF
  return {};
}

Result<void> ChannelCore::OnClose() {
  const auto self = shared_from_this();  // the table may hold the last reference
  const bool answers_ours = sending_ >= Sending::kCloseSent;
  setReceiving(Receiving::kClosed);
  Result<void> sent;
  if (answers_ours) {
    core_->CloseAnswered();
  } else {
    // RFC 4254 §5.3: answer a close with our own unless we sent one already.
    setSending(Sending::kCloseSent);
    sent = core_->SendChannelSignal(kMsgChannelClose, remote_id_);
  }
  window_.Release(buffer_.size(), buffer_.capacity());  // what is left may still be read
  scheduleRead();
  ServeWrites();  // they fail now
  core_->ReleaseChannel(*this);
  return sent;
}

Result<void> ChannelCore::OnRequest(bool want_reply) {
  if (want_reply && sending_ < Sending::kCloseSent) {
    return core_->SendChannelSignal(kMsgChannelFailure, remote_id_);
  }
  return {};
}

void ChannelCore::OnConnectionEnd() {
  ServeWrites();  // they fail now
  window_.Release(buffer_.size(), buffer_.capacity());
  scheduleRead();  // a waiting read ends, after what was copied into it
  event_.Notify();
}

std::size_t ChannelCore::takeReadable(MutableByteView out, std::error_code& ec) {
  ec = {};
  if (out.empty()) return 0;
  if (sending_ == Sending::kReleased) {
    // Our user closed it: a read still waiting ends once the peer's close or the end comes.
    ec = receiving_ == Receiving::kClosed || connectionEnded() ? asio::error::operation_aborted
                                                               : asio::error::would_block;
  } else if (!buffer_.empty()) {
    const std::size_t n = buffer_.Take(out);
    fitBuffer();
    consumed(n);
    return n;
  } else if (receiving_ != Receiving::kOpen) {
    ec = asio::error::eof;
  } else if (connectionEnded()) {
    ec = asio::error::connection_aborted;
  } else {
    ec = asio::error::would_block;
  }
  return 0;
}

// The posted completion of a channel's waiting read. A task that is destroyed without having
// run (its io_context stopped and destroyed first) drops the waiting handler, as the
// io_context does with handlers of its own: the handler's coroutine holds the channel, so
// keeping it would keep both alive for ever.
class ChannelCore::ReadCompletion {
 public:
  explicit ReadCompletion(std::shared_ptr<ChannelCore> channel) : channel_(std::move(channel)) {}
  ReadCompletion(ReadCompletion&& other) noexcept = default;
  ReadCompletion& operator=(ReadCompletion&&) = delete;
  ~ReadCompletion() {
    if (!channel_) return;
    channel_->read_posted_ = false;
    IoCompletion dropped = std::move(channel_->read_done_);
    channel_->read_done_ = nullptr;
  }

  void operator()() {
    const std::shared_ptr<ChannelCore> channel = std::move(channel_);
    ChannelCore& c = *channel;
    c.read_posted_ = false;
    if (!c.read_done_) return;
    std::error_code ec;
    // A channel closed by its user delivers nothing more, as if the data had not come.
    std::size_t n = c.sending_ == Sending::kReleased ? 0 : c.read_filled_;
    if (n == 0) {
      n = c.takeReadable(c.read_buffer_, ec);
      if (ec == asio::error::would_block) return;
    }
    IoCompletion done = std::move(c.read_done_);
    c.read_done_ = nullptr;
    c.read_buffer_ = {};
    c.read_filled_ = 0;
    done(ec, n);
  }

 private:
  std::shared_ptr<ChannelCore> channel_;
};

void ChannelCore::scheduleRead() {
  if (!read_done_ || read_posted_) return;
  read_posted_ = true;
  // Posted, so that the reader goes on through the packets it has already received (each
  // copied into the waiting buffer while it has room) before the read completes.
  asio::post(executor(), ReadCompletion(shared_from_this()));
}

std::size_t ChannelCore::bufferLimit(std::size_t arriving) const {
  // What is held, what arrives, and what the peer may still send: the most it can come to.
  return buffer_.size() + arriving + window_.left();
}

void ChannelCore::fitBuffer() {
  // A buffer far larger than both its data and its window gives its memory back: the window has
  // shrunk, or closed. Within twice either it stays, so a busy channel never frees its buffer
  // and maps it again, and its data is copied again only once it has halved.
  const std::size_t keep = std::max<std::size_t>(buffer_.size(), window_.size());
  if (buffer_.capacity() > 2 * keep) buffer_.Fit(keep);
}

void ChannelCore::consumed(std::size_t n) {
  if (connectionEnded() || sending_ >= Sending::kCloseSent) {
    window_.Settle(buffer_.size(), buffer_.capacity());
    return;
  }
  const std::uint32_t grant = window_.Consume(n, buffer_.size(), ReceiveWindow::Clock::now(),
                                              core_->round_trip(), buffer_.capacity());
  if (grant == 0) return;
  if (traceFile() != nullptr) {
    const auto rtt = core_->round_trip().value_or(ReceiveWindow::Clock::duration{});
    // %u throughout: Windows' printf knows no %zu, and a held buffer stays far below 4 GiB.
    traceWindow(local_id_, "adjust size=%u held=%u grant=%u rtt_ms=%.1f", window_.size(),
                static_cast<unsigned>(buffer_.size()), grant,
                std::chrono::duration<double, std::milli>(rtt).count());
  }
  std::array<std::uint8_t, 9> message{kMsgChannelWindowAdjust};
  PutUint32(&message[1], remote_id_);
  PutUint32(&message[5], grant);
  (void)core_->Send({message});
}

void ChannelCore::StartRead(MutableByteView buffer, IoCompletion done) {
  if (read_done_) {
    asio::post(executor(),
               [done = std::move(done)]() mutable { done(asio::error::in_progress, 0); });
    return;
  }
  read_buffer_ = buffer;
  read_filled_ = 0;
  read_done_ = std::move(done);
  // Anything a read would report now completes it at once (through the posted task).
  if (buffer.empty() || !buffer_.empty() || receiving_ != Receiving::kOpen || connectionEnded()) {
    scheduleRead();
  }
}

std::size_t ChannelCore::ReadSome(MutableByteView out, std::error_code& ec) {
  if (read_done_) {
    ec = asio::error::in_progress;
    return 0;
  }
  return takeReadable(out, ec);
}

// ---- ChannelCore: sending -----------------------------------------------------------------------

ChannelCore::SendAttempt ChannelCore::sendNow(ByteView data) {
  if (std::error_code ended = sendingEnded()) return SendAttempt{false, false, ended, 0};
  if (data.empty()) return SendAttempt{};
  if (remote_window_ == 0 || remote_max_packet_ == 0) return SendAttempt{true, false, {}, 0};
  // Keep bulk senders from running ahead of the socket: data is added only while the link is
  // below its mark, so writers served together stop there instead of each adding a write.
  if (!core_->LinkHasRoom()) return SendAttempt{true, true, {}, 0};
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), remote_window_));
  std::array<std::uint8_t, 9> header{kMsgChannelData};
  PutUint32(&header[1], remote_id_);
  for (std::size_t offset = 0; offset < n;) {
    const std::size_t chunk = std::min<std::size_t>(n - offset, remote_max_packet_);
    PutUint32(&header[5], static_cast<std::uint32_t>(chunk));
    if (!core_->Send({header, data.subspan(offset, chunk)})) {
      remote_window_ -= offset;
      return SendAttempt{false, false, asio::error::connection_aborted, offset};
    }
    offset += chunk;
  }
  remote_window_ -= n;
  if (remote_window_ == 0) traceWindow(local_id_, "send window empty");
  return SendAttempt{false, false, {}, n};
}

std::size_t ChannelCore::WriteSome(ByteView data, std::error_code& ec) {
  // Not at once behind an earlier write of the channel, nor before other channels that wait
  // for room: those keep their turn.
  if (!writes_.empty() || core_->WritersWaitForRoom()) {
    ec = sendingEnded();
    if (!ec) ec = asio::error::would_block;
    return 0;
  }
  const SendAttempt attempt = sendNow(data);
  ec = attempt.waits ? std::error_code(asio::error::would_block) : attempt.ec;
  return attempt.bytes;
}

void ChannelCore::StartWrite(ByteView data, IoCompletion done, asio::cancellation_slot slot) {
  std::error_code ec;
  const std::size_t sent = WriteSome(data, ec);
  if (ec != asio::error::would_block) return done(ec, sent);
  const std::uint64_t id = ++last_write_id_;
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto channel = weak.lock()) channel->cancelWrite(id);
    });
  }
  writes_.push_back({data, std::move(done), slot, id});
  if (writes_.size() > 1) return;  // served after the one before it
  if (!core_->WritersWaitForRoom()) {
    ServeWrites();  // only queues it: the attempt above waited
  } else {
    joinRoomQueue();
    core_->ServeRoom();  // in case room came without a wake-up since the queue last stopped
  }
}

void ChannelCore::ServeWrites() {
  while (!writes_.empty()) {
    const SendAttempt attempt = sendNow(writes_.front().data);
    if (attempt.waits) {
      if (attempt.wants_room) joinRoomQueue();
      return;
    }
    PendingWrite write = std::move(writes_.front());
    writes_.erase(writes_.begin());
    if (write.slot.is_connected()) write.slot.clear();
    write.done(attempt.ec, attempt.bytes);  // posted: nothing re-enters here
  }
}

void ChannelCore::joinRoomQueue() {
  if (queued_for_room_) return;
  queued_for_room_ = true;
  core_->QueueForRoom(shared_from_this());
}

void ChannelCore::cancelWrite(std::uint64_t id) {
  auto it = std::find_if(writes_.begin(), writes_.end(),
                         [id](const PendingWrite& write) { return write.id == id; });
  if (it == writes_.end()) return;
  IoCompletion done = std::move(it->done);
  writes_.erase(it);
  done(asio::error::operation_aborted, 0);
}

Result<void> ChannelCore::OnWindowAdjust(std::uint32_t bytes) {
  if (remote_window_ == 0) traceWindow(local_id_, "send window open +%u", bytes);
  // Saturate instead of failing: a peer that over-adjusts only loses its own flow control.
  remote_window_ = std::min(kMaxWindow, remote_window_ + bytes);
  if (!writes_.empty() && !serve_posted_) {
    // Served from a handler of its own, after those already queued, as a woken writer was: a
    // peer reader on the same thread (the in-memory link) first takes what it has, which is
    // how its window sees that it keeps up.
    serve_posted_ = true;
    asio::post(executor(), [channel = shared_from_this()] {
      channel->serve_posted_ = false;
      channel->ServeWrites();
    });
  }
  return {};
}

Result<void> ChannelCore::ShutdownSend() {
  if (sending_ >= Sending::kCloseSent) return Fail("channel closed");
  if (connectionEnded()) return std::unexpected(core_->end_reason());
  if (sending_ == Sending::kEofSent) return Fail("channel already shut down");
  setSending(Sending::kEofSent);
  ServeWrites();  // pending writes fail now
  return core_->SendChannelSignal(kMsgChannelEof, remote_id_);
}

Result<void> ChannelCore::Close() {
  if (sending_ == Sending::kReleased) return Fail("channel already closed");
  // Once the peer's close has come, ours has answered it; once the connection has ended,
  // there is nobody to tell.
  const bool close_due = sending_ < Sending::kCloseSent && !connectionEnded();
  setSending(Sending::kReleased);
  buffer_.Clear();
  window_.Release();
  Result<void> sent;
  if (close_due) sent = sendFirstClose();
  scheduleRead();  // ends a waiting read once the peer's close or the end has come
  ServeWrites();   // pending writes fail now
  event_.Notify();
  return sent;
}

Result<void> ChannelCore::sendFirstClose() { return core_->SendFirstClose(remote_id_); }

}  // namespace kx::ssh
