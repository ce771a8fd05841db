/*
 * Moves a channel's bytes between the caller and the state it shares with the connection core.
 * Reads are served here from the receive buffer, and bytes taken are reported to the core so that
 * it can grant the peer more window; writes go to the core, which keeps their order. A read that
 * has to wait parks its buffer and handler in the state, where the core completes it later.
 */
#include "ssh/channel.h"

#include <asio/error.hpp>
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
  ec = {};
  // The state has room for one parked read, and taking bytes here would overtake it.
  if (s.read_done) {
    ec = asio::error::in_progress;
  } else if (buffer.size() == 0) {
  } else if (s.user_closed) {
    // After our own Close() a read keeps waiting until the peer's close or the end of the
    // connection.
    ec = s.close_received || s.conn_ended ? asio::error::operation_aborted
                                          : asio::error::would_block;
  } else if (!s.buffer.empty()) {
    const std::size_t n =
        s.buffer.Take(MutableByteView(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    // Called after Take(), because the grant is computed from what the buffer still holds.
    s.core->Consumed(s, n);
    return n;
  } else if (s.eof_received || s.close_received) {
    ec = asio::error::eof;
  } else if (s.conn_ended) {
    ec = asio::error::connection_aborted;
  } else {
    ec = asio::error::would_block;
  }
  return 0;
}

std::size_t Channel::write_some(const asio::const_buffer& buffer, std::error_code& ec) {
  return state_->core->TryWrite(
      *state_, ByteView(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()), ec);
}

void Channel::StartRead(MutableByteView buffer, IoCompletion done) {
  std::error_code ec;
  const std::size_t n = read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  // Any other result leaves the parked fields alone: with in_progress they belong to the earlier
  // read.
  if (ec != asio::error::would_block) return done(ec, n);
  state_->read_buffer = buffer;
  state_->read_done = std::move(done);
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
  // Set before ServeWrites(), which finds this flag and fails the queued writes with broken_pipe.
  s.eof_sent = true;
  s.core->ServeWrites(s);  // pending writes fail now
  return s.core->SendChannelSignal(kMsgChannelEof, s.remote_id);
}

Result<void> Channel::Close() {
  if (!state_) return Fail("channel closed");
  ChannelState& s = *state_;
  if (s.user_closed) return Fail("channel already closed");
  // Set first: ServeWrites() below then fails the waiting writes with operation_aborted, and data
  // still arriving is discarded.
  s.user_closed = true;
  s.buffer.Clear();
  s.window.Release();
  Result<void> sent;
  if (!s.close_sent && !s.close_received && !s.conn_ended) {
    sent = s.core->SendFirstClose(s);
  }
  // Otherwise the read stays parked until onSignal() sees the peer's close or End() runs.
  if (s.read_done && (s.close_received || s.conn_ended)) {
    ConnectionCore::completeRead(s, asio::error::operation_aborted);
  }
  s.core->ServeWrites(s);  // pending writes fail now
  s.event.Notify();
  return sent;
}

}  // namespace kx::ssh
