#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "base/bytes.h"
#include "relay/watchdog.h"

namespace kx::relay {

/// Bytes each direction of a pair reads at a time. 32 KiB keeps a busy pair at 64 KiB of
/// buffers, so 128 pairs stay within 8 MiB, and is large enough that one read fills several
/// SSH packets' worth of a loopback socket.
inline constexpr std::size_t kCopyChunk = 32 << 10;  // bytes

/// Half-closes the sending direction of `stream`: SSH_MSG_CHANNEL_EOF for a stream with
/// ShutdownSend() (an SSH channel, RFC 4254 §5.3), a shutdown of sending for a socket. The
/// result is dropped: a stream that cannot be half-closed is about to be closed anyway.
template <class Stream>
void ShutdownSend(Stream& stream) {
  if constexpr (requires { stream.ShutdownSend(); }) {
    (void)stream.ShutdownSend();
  } else {
    std::error_code ignored;
    stream.shutdown(asio::socket_base::shutdown_send, ignored);
  }
}

/// Closes `stream` (Close() or close()), dropping the result; closing twice is harmless.
template <class Stream>
void CloseStream(Stream& stream) {
  if constexpr (requires { stream.Close(); }) {
    (void)stream.Close();
  } else {
    std::error_code ignored;
    stream.close(ignored);
  }
}

/// The two copy buffers of one pair, allocated once when the pair starts and reused for
/// every chunk. Left uninitialised, so a quiet pair keeps no resident pages for them.
class PairBuffers {
 public:
  explicit PairBuffers(std::size_t chunk = kCopyChunk)
      : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(2 * chunk)), chunk_(chunk) {}
  MutableByteView forward() { return MutableByteView(storage_.get(), chunk_); }
  MutableByteView backward() { return MutableByteView(storage_.get() + chunk_, chunk_); }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t chunk_;
};

/// How the directions of a pair end.
enum class PairEnd {
  /// However a direction ends, it half-closes its destination; the pair is over when both
  /// directions are, and its owner closes the streams.
  kHalfClose,
  /// A direction whose source reaches its end half-closes its destination as above; one that
  /// fails (a read error other than the end of stream, a write that fails) closes both streams,
  /// so the other direction ends at once rather than wait on a side that is gone.
  kCloseOnFailure,
};

/// Copies bytes from `from` to `to` as they arrive, through `buffer`, until reading `from`
/// ends (end of stream or any error) or writing `to` fails; then half-closes `to`, so its
/// reader sees the end while the other direction may still flow, or with
/// PairEnd::kCloseOnFailure after a failure closes both. Counts and errors are dropped: the
/// caller only learns that the direction is over. `idle`, when given, hears of every chunk read
/// and written and of the direction's end.
template <class From, class To>
asio::awaitable<void> CopyThenShutdown(From& from, To& to, MutableByteView buffer,
                                       PairEnd end = PairEnd::kHalfClose,
                                       PairIdle* idle = nullptr) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  bool failed = false;
  for (;;) {
    auto [read_ec, n] =
        co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (n > 0) {
      if (idle) idle->Moved();
      auto [write_ec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      if (write_ec) {
        failed = true;
        break;
      }
      if (idle) idle->Moved();
    }
    if (read_ec) {
      failed = read_ec != asio::error::eof;
      break;
    }
  }
  if (failed && end == PairEnd::kCloseOnFailure) {
    CloseStream(from);
    CloseStream(to);
  } else {
    ShutdownSend(to);
  }
  if (idle) idle->DirectionOver();
}

/// Relays both directions between `a` and `b` until both have ended: `a` to `b` on the
/// calling coroutine and `b` to `a` on a second one. Each direction half-closes its
/// destination when its source ends, so a pair stays open while either direction still
/// flows; `end` says what a failure does. Closing either stream from elsewhere ends the pending
/// reads and writes on it, and so the relay. With PairEnd::kHalfClose the streams are not
/// closed here; that is the owner's part. `idle`, when given, is told of every byte moved
/// either way (see PairIdle); the owner watches it and closes the streams when it passes.
template <class A, class B>
asio::awaitable<void> RelayPair(A& a, B& b, PairBuffers& buffers, PairEnd end = PairEnd::kHalfClose,
                                PairIdle* idle = nullptr) {
  using asio::experimental::awaitable_operators::operator&&;
  co_await (CopyThenShutdown(a, b, buffers.forward(), end, idle) &&
            CopyThenShutdown(b, a, buffers.backward(), end, idle));
}

}  // namespace kx::relay
