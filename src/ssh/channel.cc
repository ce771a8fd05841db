#include "ssh/channel.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <utility>

#include "ssh/connection_core.h"

namespace kx::ssh {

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

Channel::executor_type Channel::get_executor() const { return state_->core->executor(); }

std::string_view Channel::type() const { return state_ ? state_->type : std::string_view(); }
ByteView Channel::extra_data() const { return state_ ? ByteView(state_->extra) : ByteView(); }
std::uint64_t Channel::send_window() const { return state_ ? state_->remote_window : 0; }
std::uint32_t Channel::peer_max_packet() const { return state_ ? state_->remote_max_packet : 0; }

std::size_t Channel::read_some(const asio::mutable_buffer& buffer, std::error_code& ec) {
  ChannelState& s = *state_;
  if (s.read_done) {
    ec = asio::error::in_progress;
    return 0;
  }
  return s.core->TakeReadable(
      s, MutableByteView(static_cast<std::uint8_t*>(buffer.data()), buffer.size()), ec);
}

std::size_t Channel::write_some(const asio::const_buffer& buffer, std::error_code& ec) {
  return state_->core->TryWrite(
      *state_, ByteView(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()), ec);
}

void Channel::StartRead(MutableByteView buffer, IoCompletion done) {
  ChannelState& s = *state_;
  if (s.read_done) {
    asio::post(get_executor(),
               [done = std::move(done)]() mutable { done(asio::error::in_progress, 0); });
    return;
  }
  s.read_buffer = buffer;
  s.read_filled = 0;
  s.read_done = std::move(done);
  // Anything a read would report now completes it at once (through the posted task).
  if (buffer.empty() || !s.buffer.empty() || s.eof_received || s.close_received || s.conn_ended) {
    s.core->ScheduleRead(s);
  }
}

void Channel::StartWrite(ByteView buffer, IoCompletion done, asio::cancellation_slot slot) {
  state_->core->Write(*state_, buffer, std::move(done), slot);
}

Result<void> Channel::ShutdownSend() {
  if (!state_) return Fail("channel closed");
  ChannelState& s = *state_;
  if (s.user_closed || s.close_sent || s.close_received) return Fail("channel closed");
  if (s.conn_ended) return std::unexpected(s.core->end_reason());
  if (s.eof_sent) return Fail("channel already shut down");
  s.eof_sent = true;
  s.core->ServeWrites(s);  // pending writes fail now
  return s.core->SendChannelSignal(kMsgChannelEof, s.remote_id);
}

Result<void> Channel::Close() {
  if (!state_) return Fail("channel closed");
  ChannelState& s = *state_;
  if (s.user_closed) return Fail("channel already closed");
  s.user_closed = true;
  s.buffer.Clear();
  s.window.Release();
  Result<void> sent;
  if (!s.close_sent && !s.close_received && !s.conn_ended) {
    sent = s.core->SendFirstClose(s);
  }
  s.core->ScheduleRead(s);  // ends a waiting read once the peer's close or the end has come
  s.core->ServeWrites(s);   // pending writes fail now
  s.event.Notify();
  return sent;
}

}  // namespace kx::ssh
