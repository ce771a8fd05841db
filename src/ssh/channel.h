#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/bytes.h"
#include "base/error.h"

namespace kx::ssh {

class ChannelCore;

/// The completion of one read or write: error and byte count. Runs on the io thread.
using IoCompletion = std::move_only_function<void(std::error_code, std::size_t)>;

/// One open SSH channel (RFC 4254 §5) as an Asio-style byte stream.
///
/// Reads give channel data (extended data is dropped); the peer's EOF, or its close, reads
/// as asio::error::eof once the buffered data is taken. A write waits for window and sends
/// packets of at most the peer's maximum packet size; it completes once its bytes are queued
/// on the transport, which takes them only while it is below its high-water mark. A write
/// that finds window and room completes at once, with no task of its own; the others wait in
/// the connection, which serves them in order as window and room come. At most one read may
/// be pending at a time; writes may come from several coroutines. All use is on the io thread.
///
/// Move-only; the object owns the channel: destroying it closes the channel. Reads and writes
/// in flight keep the internal state alive.
class Channel {
 public:
  using executor_type = asio::any_io_executor;

  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelCore> state);
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  /// Whether this object holds a channel.
  explicit operator bool() const { return state_ != nullptr; }

  /// The connection's executor. Requires a channel (operator bool).
  executor_type get_executor() const;

  /// Reads some channel data into the first non-empty buffer of `buffers`: as much of it as
  /// fits, from every packet that has arrived by the time the read completes. Completes with
  /// asio::error::eof at the end of the peer's data, with asio::error::operation_aborted after our
  /// own Close(), with asio::error::connection_aborted when the connection ends first.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [](auto handler, Channel* self, asio::mutable_buffer buffer) {
          self->StartRead(MutableByteView(static_cast<std::uint8_t*>(buffer.data()), buffer.size()),
                          wrapDispatched(std::move(handler), self->get_executor()));
        },
        token, this, first(buffers));
  }

  /// Writes some bytes of the first non-empty buffer of `buffers` as channel data: as many
  /// as the peer's window takes, all in one go. Fails with asio::error::broken_pipe after
  /// ShutdownSend() or the peer's close, asio::error::operation_aborted after Close() or when
  /// the operation's cancellation slot fires while it waits, asio::error::connection_aborted
  /// when the connection ends.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [](auto handler, Channel* self, asio::const_buffer buffer) {
          asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
          self->StartWrite(ByteView(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()),
                           wrap(std::move(handler), self->get_executor()), slot);
        },
        token, this, first(buffers));
  }

  /// Reads buffered channel data into `buffer` without waiting: as async_read_some would
  /// complete at once, or asio::error::would_block when it would wait. Lets a relay take what
  /// is there without a round through the io thread.
  std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec);

  /// Writes channel data from `buffer` without waiting: as async_write_some would complete at
  /// once, or asio::error::would_block when it would wait (for window, for room on the link,
  /// or behind writes that wait already).
  std::size_t write_some(const asio::const_buffer& buffer, std::error_code& ec);

  /// Half-close: sends SSH_MSG_CHANNEL_EOF (RFC 4254 §5.3). Reading goes on. Fails when the
  /// sending side is already shut down or the channel is closed.
  Result<void> ShutdownSend();

  /// Sends SSH_MSG_CHANNEL_CLOSE (RFC 4254 §5.3) unless already sent. Pending and later
  /// writes fail at once; a pending read ends when the peer's close arrives or the connection
  /// ends. Callable from any coroutine; a second call only reports an error.
  Result<void> Close();

  /// The channel type and the channel-specific data of its open message.
  std::string_view type() const;
  ByteView extra_data() const;
  /// The window and maximum packet size (bytes) the peer gave us; for tests and diagnostics.
  std::uint64_t send_window() const;
  std::uint32_t peer_max_packet() const;

 private:
  void StartRead(MutableByteView buffer, IoCompletion done);
  void StartWrite(ByteView buffer, IoCompletion done, asio::cancellation_slot slot);

  template <class Sequence>
  static auto first(const Sequence& buffers) {
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
      if (it->size() != 0) return *it;
    }
    using Buffer = std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>;
    return Buffer();
  }

  // Completes `handler` through its own executor, never inline, so that the state that
  // completes it is never re-entered from the handler.
  template <class Handler>
  static IoCompletion wrap(Handler handler, const asio::any_io_executor& fallback) {
    auto work = asio::prefer(asio::get_associated_executor(handler, fallback),
                             asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work](std::error_code ec, std::size_t n) mutable {
      asio::post(work,
                 [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    };
  }

  // Completes `handler` through its own executor, inline when that is the running one: for
  // reads, which the connection only ever completes from a task posted for the purpose.
  template <class Handler>
  static IoCompletion wrapDispatched(Handler handler, const asio::any_io_executor& fallback) {
    auto work = asio::prefer(asio::get_associated_executor(handler, fallback),
                             asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work](std::error_code ec, std::size_t n) mutable {
      asio::dispatch(
          work, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    };
  }

  std::shared_ptr<ChannelCore> state_;
};

}  // namespace kx::ssh
