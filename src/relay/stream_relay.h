#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "relay/watchdog.h"

namespace kx::relay {

/// The smallest and largest read of one direction of a pair, in bytes. A direction reads in
/// pieces that follow what flows: small ones for requests and replies, up to the largest while
/// its source keeps filling them (a bulk transfer then costs one read and one write per
/// 128 KiB at best instead of per 32 KiB), never more than an SSH destination's window takes.
/// The largest is a channel's first receive window: what one read of a channel can give
/// before the window grows, and what one write to a channel can send before the peer's grows.
inline constexpr std::size_t kMinCopyChunk = 16 << 10;   // bytes
inline constexpr std::size_t kMaxCopyChunk = 128 << 10;  // bytes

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

/// The copy buffer of one direction of a pair, sized by what flows through it. It starts at
/// kMinCopyChunk (or the limit, when smaller), doubles after each read that fills it up to its
/// limit, and halves after a read of less than a quarter of it; a buffer four times larger than
/// what the flow wants, or released, gives its memory back. Left uninitialised, so untouched pages
/// stay unmapped.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t limit = kMaxCopyChunk)
      : limit_(std::max<std::size_t>(limit, 1)), want_(std::min(kMinCopyChunk, limit_)) {}

  /// Space for the next read: the size the flow asks for, but at most `cap` bytes (at least
  /// the smallest size, so a destination with a small window still gets a useful read).
  MutableByteView Space(std::size_t cap = SIZE_MAX) {
    const std::size_t floor = std::min(kMinCopyChunk, limit_);
    const std::size_t size = std::min(want_, std::max(cap, floor));
    // A buffer far larger than the flow now wants goes back (with room to spare, so a flow
    // that varies does not map and unmap its buffer over and over); one too small is replaced.
    if (size_ < size || size_ > 4 * want_) {
      storage_.reset();  // before the next allocation, so the two never coexist
      storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(want_);
      size_ = want_;
    }
    offered_ = size;
    return MutableByteView(storage_.get(), size);
  }

  /// A read into the last Space() gave `n` bytes: sizes the next one.
  void Filled(std::size_t n) {
    // Halved below a quarter: every read here is offered the whole size (or what the
    // destination's window takes, which the size had better follow down), so such a read used
    // less than a quarter of what it was given. Following the flow this closely lets Space()
    // give memory back soon, which matters with two buffers per visitor. The transport's read
    // buffer (src/ssh/transport.cc, Transport::Received) halves only below an eighth: a busy
    // connection's reads often end on a packet's end well short of the size, and it is one
    // buffer per connection, released only once drained.
    const std::size_t floor = std::min(kMinCopyChunk, limit_);
    if (n == offered_ && offered_ == want_) {
      want_ = std::min(2 * want_, limit_);
    } else if (n < want_ / 4) {
      want_ = std::max(want_ / 2, floor);
    }
  }

  /// Frees the storage of a buffer no larger than the smallest size (the next Space() makes
  /// it again): a direction waiting for its source then holds nothing. Larger ones are kept:
  /// a waiting bulk transfer would only map them again at once.
  void ReleaseSmall() {
    if (size_ <= kMinCopyChunk) {
      storage_.reset();
      size_ = 0;
    }
  }

  /// Bytes held now (0 when released).
  std::size_t capacity() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
  std::size_t limit_;
  std::size_t want_;
  std::size_t offered_ = 0;
};

/// The copy buffers of one pair, one per direction, each at most `limit` bytes.
class PairBuffers {
 public:
  explicit PairBuffers(std::size_t limit = kMaxCopyChunk) : forward_(limit), backward_(limit) {}
  CopyBuffer& forward() { return forward_; }
  CopyBuffer& backward() { return backward_; }

 private:
  CopyBuffer forward_;
  CopyBuffer backward_;
};

namespace detail {

// A socket, which can be put in non-blocking mode and waited on until readable.
template <class Stream>
concept Socket = requires(Stream& stream, std::error_code& ec) {
  stream.non_blocking(true, ec);
  stream.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
};

// Whether sockets' reads and writes are tried at once, in non-blocking mode, before a
// direction waits for readability. Not on Windows: there Asio completes socket operations
// through a completion port rather than a reactor, and a readiness wait costs more than the
// operation it would spare, so a socket is only ever read and written asynchronously. The
// difference is the platform's alone; the concepts below state it through this constant.
#if defined(ASIO_HAS_IOCP)
inline constexpr bool kSocketsTriedFirst = false;
#else
inline constexpr bool kSocketsTriedFirst = true;
#endif

// A stream with reads and writes that report, through an error code, that they would wait:
// Channel::read_some and write_some, or a socket's in non-blocking mode (would_block).
template <class Stream>
concept Tryable = requires(Stream& stream, std::error_code& ec) {
  stream.read_some(asio::mutable_buffer(), ec);
  stream.write_some(asio::const_buffer(), ec);
};

// A stream whose operations this platform tries at once: any but a socket where
// kSocketsTriedFirst is false.
template <class Stream>
concept TriedHere = kSocketsTriedFirst || !Socket<Stream>;

// A stream whose reads and writes are tried at once, and which waits only when they would
// block: an SSH channel, or a socket where kSocketsTriedFirst.
template <class Stream>
concept TriedFirst = Tryable<Stream> && TriedHere<Stream>;

inline bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// How much one read may take for `to`: an SSH channel takes what its peer's window allows at
// once; a read beyond that would only wait in our memory.
template <class To>
std::size_t readCap(const To& to) {
  if constexpr (requires { to.send_window(); }) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(to.send_window(), SIZE_MAX));
  } else {
    return SIZE_MAX;
  }
}

// Reads some bytes of `from` into `buffer`: at once when the stream allows it; otherwise a
// socket is waited on until readable (holding no small buffer meanwhile) and a channel is read
// asynchronously, straight into the buffer.
template <class From>
asio::awaitable<std::pair<std::error_code, MutableByteView>> readSome(From& from,
                                                                      CopyBuffer& buffer,
                                                                      std::size_t cap) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  if constexpr (TriedFirst<From>) {
    for (;;) {
      MutableByteView space = buffer.Space(cap);
      std::error_code ec;
      const std::size_t n = from.read_some(asio::buffer(space.data(), space.size()), ec);
      if (!wouldBlock(ec)) {
        buffer.Filled(n);
        co_return std::pair{ec, space.first(n)};
      }
      if constexpr (!Socket<From>) break;
      buffer.ReleaseSmall();
      if constexpr (Socket<From>) {
        auto [wait_ec] = co_await from.async_wait(asio::socket_base::wait_read, kTuple);
        if (wait_ec) co_return std::pair{std::error_code(wait_ec), MutableByteView()};
      }
    }
  }
  MutableByteView space = buffer.Space(cap);
  auto [ec, n] = co_await from.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
  buffer.Filled(n);
  co_return std::pair{std::error_code(ec), space.first(n)};
}

// Writes all of `data` to `to`: at once as far as the stream takes it, and only the rest
// waits.
template <class To>
asio::awaitable<std::error_code> writeAll(To& to, ByteView data) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  if constexpr (TriedFirst<To>) {
    std::error_code ec;
    const std::size_t n = to.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec && !wouldBlock(ec)) co_return ec;
    data = data.subspan(n);
    if (data.empty()) co_return std::error_code();
  }
  auto [ec, written] =
      co_await asio::async_write(to, asio::buffer(data.data(), data.size()), kTuple);
  co_return std::error_code(ec);
}

// Puts a socket in non-blocking mode when its operations are tried first.
template <class Stream>
void prepare(Stream& stream) {
  if constexpr (TriedFirst<Stream> && Socket<Stream>) {
    std::error_code ignored;
    stream.non_blocking(true, ignored);
  }
}

}  // namespace detail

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
/// PairEnd::kCloseOnFailure after a failure closes both. Errors are dropped: the caller only
/// learns that the direction is over. `idle`, when given, hears of every chunk read and written
/// and of the direction's end; `written`, when given, grows by every chunk's bytes once they are
/// written (a relaxed add: a figure that other threads may read, and that any number of
/// directions may share).
///
/// Each read is sized by `buffer` from what flows and by what `to` takes at once; whatever
/// one read gave goes out in one write. A socket at either end is used in non-blocking mode:
/// its reads and writes are tried at once, and the direction waits only when it would block.
template <class From, class To>
asio::awaitable<void> CopyThenShutdown(From& from, To& to, CopyBuffer& buffer,
                                       PairEnd end = PairEnd::kHalfClose, PairIdle* idle = nullptr,
                                       std::atomic<std::uint64_t>* written = nullptr) {
  detail::prepare(from);
  detail::prepare(to);
  bool failed = false;
  for (;;) {
    auto [read_ec, data] = co_await detail::readSome(from, buffer, detail::readCap(to));
    if (!data.empty()) {
      if (idle) idle->Moved();
      // A named result. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a
      // co_await inside an if condition).
      const std::error_code write_ec = co_await detail::writeAll(to, data);
      if (write_ec) {
        failed = true;
        break;
      }
      if (written) written->fetch_add(data.size(), std::memory_order_relaxed);
      if (idle) idle->Moved();
    }
    if constexpr (detail::Socket<From> && detail::Socket<To>) {
      // Between two sockets a busy direction could go on without ever waiting: let the
      // other coroutines of the thread run between its chunks. (A channel at either end
      // bounds that by its window and its link's mark.)
      co_await asio::post(asio::use_awaitable);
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
/// `a_to_b` and `b_to_a`, when given, count the bytes written each way (see CopyThenShutdown).
template <class A, class B>
asio::awaitable<void> RelayPair(A& a, B& b, PairBuffers& buffers, PairEnd end = PairEnd::kHalfClose,
                                PairIdle* idle = nullptr,
                                std::atomic<std::uint64_t>* a_to_b = nullptr,
                                std::atomic<std::uint64_t>* b_to_a = nullptr) {
  using asio::experimental::awaitable_operators::operator&&;
  co_await (CopyThenShutdown(a, b, buffers.forward(), end, idle, a_to_b) &&
            CopyThenShutdown(b, a, buffers.backward(), end, idle, b_to_a));
}

}  // namespace kx::relay
