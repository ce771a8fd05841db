#include "ssh/channel.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <utility>

#include "ssh/connection_core.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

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
    if (!co_await core.WaitForLinkRoom()) co_return Outcome{asio::error::connection_aborted, 0};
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

Channel::executor_type Channel::get_executor() const { return state_->core->executor(); }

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
  asio::co_spawn(state_->core->executor(), writeSome(state_, buffer),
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
  if (s.conn_ended) return std::unexpected(s.core->end_reason());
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
  s.window.Release();
  Result<void> sent;
  if (!s.close_sent && !s.close_received && !s.conn_ended) {
    sent = s.core->SendFirstClose(s);
  }
  if (s.read_done && (s.close_received || s.conn_ended)) {
    ConnectionCore::completeRead(s, asio::error::operation_aborted);
  }
  s.event.Notify();
  return sent;
}

}  // namespace kx::ssh
