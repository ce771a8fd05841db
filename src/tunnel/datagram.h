#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

#include "base/bytes.h"

namespace kx::tunnel {

/// Largest payload a writer frames: the largest UDP payload IPv4 carries (RFC 768, RFC 791:
/// 65535 - 20 - 8 bytes).
inline constexpr std::size_t kMaxDatagram = 65507;
/// Size in bytes of a frame's header, the payload length as a big-endian 16-bit integer.
inline constexpr std::size_t kDatagramHeader = 2;

/// Errors of the datagram framing. The plain end of a stream stays asio::error::eof.
enum class DatagramError {
  kUnexpectedEof = 1,  ///< the stream ended inside a header or a payload
  kTooLarge,           ///< a payload longer than the caller's buffer or than kMaxDatagram
  kShortWrite,         ///< a write accepted nothing and reported no error
};

/// The category of DatagramError; messages "unexpected end of stream", "datagram too large",
/// "short write".
const std::error_category& DatagramCategory();

inline std::error_code make_error_code(DatagramError e) {
  return {static_cast<int>(e), DatagramCategory()};
}

}  // namespace kx::tunnel

template <>
struct std::is_error_code_enum<kx::tunnel::DatagramError> : std::true_type {};

namespace kx::tunnel {

namespace datagram_detail {

/// Reads until `out` is full. Returns the count read and the error that stopped it early; the
/// count tells whether the stream ended before its first byte or inside. A read that delivers
/// the last bytes together with an error counts as complete. A read of nothing without an
/// error is taken as the end of the stream, so that a faulty stream cannot spin this loop.
template <class Stream>
asio::awaitable<std::pair<std::size_t, std::error_code>> readFull(Stream& stream,
                                                                  MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(out.data() + done, out.size() - done),
                                        asio::redirect_error(asio::use_awaitable, ec));
    done += n;
    if (done == out.size()) break;
    if (ec) co_return std::pair{done, ec};
    if (n == 0) co_return std::pair{done, std::error_code(asio::error::eof)};
  }
  co_return std::pair{done, std::error_code()};
}

/// The error for a read of `part` that stopped after `done` bytes with `ec`: the plain end of
/// the stream before the first byte, the unexpected end inside, any other error unchanged.
inline std::error_code readFailure(std::size_t done, std::error_code ec) {
  if (ec == asio::error::eof && done > 0) return DatagramError::kUnexpectedEof;
  return ec;
}

}  // namespace datagram_detail

/// Reads one frame from `stream` (anything with async_read_some(asio::mutable_buffer, token))
/// into the caller's `buffer` and returns a view of its first n bytes, without a copy.
/// Errors: asio::error::eof when the stream ends before a frame or between its header and
/// payload; kUnexpectedEof when it ends inside either; kTooLarge when n exceeds buffer.size(),
/// leaving the payload unread; any other stream error unchanged. After an error the stream is
/// off frame alignment and must not be read for frames again. One reader per stream at a time.
template <class Stream>
asio::awaitable<std::expected<ByteView, std::error_code>> ReadDatagram(Stream& stream,
                                                                       MutableByteView buffer) {
  std::uint8_t header[kDatagramHeader];
  auto [header_done, header_ec] = co_await datagram_detail::readFull(stream, header);
  if (header_ec) co_return std::unexpected(datagram_detail::readFailure(header_done, header_ec));
  std::size_t n = (std::size_t{header[0]} << 8) | header[1];
  if (n > buffer.size()) co_return std::unexpected(make_error_code(DatagramError::kTooLarge));
  if (n == 0) co_return ByteView{};
  auto payload = buffer.first(n);
  auto [done, ec] = co_await datagram_detail::readFull(stream, payload);
  if (ec) co_return std::unexpected(datagram_detail::readFailure(done, ec));
  co_return ByteView(payload);
}

/// Writes a frame whose first kDatagramHeader bytes are room for the header and whose rest is
/// the payload: fills in the header and writes the whole frame, so a relay that receives each
/// datagram into one reused buffer behind that room frames it without a copy or an
/// allocation. Errors as WriteDatagram. One writer per stream at a time.
template <class Stream>
asio::awaitable<std::error_code> WriteFrameInPlace(Stream& stream, MutableByteView frame) {
  const std::size_t n = frame.size() - kDatagramHeader;
  if (n > kMaxDatagram) co_return make_error_code(DatagramError::kTooLarge);
  frame[0] = static_cast<std::uint8_t>(n >> 8);
  frame[1] = static_cast<std::uint8_t>(n);
  std::size_t done = 0;
  while (done < frame.size()) {
    std::error_code ec;
    std::size_t written =
        co_await stream.async_write_some(asio::buffer(frame.data() + done, frame.size() - done),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (written == 0) co_return make_error_code(DatagramError::kShortWrite);
    done += written;
  }
  co_return std::error_code();
}

/// Writes `payload` to `stream` (anything with async_write_some(asio::const_buffer, token)) as
/// one frame built in one buffer, so that the frame goes out in one write whenever the stream
/// takes it. Errors: kTooLarge (nothing written) for a payload over kMaxDatagram; the stream's
/// error unchanged, also after a partial write; kShortWrite when a write takes nothing without
/// an error. One writer per stream at a time.
template <class Stream>
asio::awaitable<std::error_code> WriteDatagram(Stream& stream, ByteView payload) {
  if (payload.size() > kMaxDatagram) co_return make_error_code(DatagramError::kTooLarge);
  std::vector<std::uint8_t> frame(kDatagramHeader + payload.size());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), frame.begin() + kDatagramHeader);
  co_return co_await WriteFrameInPlace(stream, frame);
}

}  // namespace kx::tunnel
