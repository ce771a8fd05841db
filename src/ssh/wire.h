#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kx::ssh {

/// Reads the data types of RFC 4251 §5 from a borrowed byte run.
///
/// Every read checks the remaining length first; a read that does not fit fails,
/// leaves the output untouched and puts the reader in a failed state, so a caller
/// may chain reads and test `ok()` once at the end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool Byte(std::uint8_t& out);
  /// RFC 4251 §5: any non-zero byte is true.
  bool Bool(bool& out);
  bool Uint32(std::uint32_t& out);
  bool Uint64(std::uint64_t& out);
  /// A uint32 length followed by that many bytes; `out` views the reader's data.
  bool String(ByteView& out);
  bool String(std::string_view& out);
  /// A comma-separated name-list (RFC 4251 §5); empty names are refused.
  bool NameList(std::vector<std::string_view>& out);
  /// An mpint (RFC 4251 §5) that must be non-negative and minimally encoded; `out` is its
  /// magnitude, big-endian, without a leading zero byte.
  bool PositiveMpint(ByteView& out);
  /// Exactly `n` bytes.
  bool Raw(std::size_t n, ByteView& out);

  /// The bytes not yet read.
  ByteView Rest() const { return data_.subspan(offset_); }
  std::size_t remaining() const { return data_.size() - offset_; }
  bool empty() const { return remaining() == 0; }
  bool ok() const { return ok_; }
  /// True when every read succeeded and nothing is left over.
  bool Done() const { return ok_ && empty(); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }

  ByteView data_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

/// Appends the data types of RFC 4251 §5 to a byte buffer.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  Writer& Byte(std::uint8_t value);
  Writer& Bool(bool value);
  Writer& Uint32(std::uint32_t value);
  Writer& Uint64(std::uint64_t value);
  Writer& String(ByteView value);
  Writer& String(std::string_view value);
  Writer& NameList(const std::vector<std::string>& names);
  /// An mpint from an unsigned big-endian magnitude (leading zeros are dropped, and a zero
  /// byte is added when the top bit is set).
  Writer& Mpint(ByteView magnitude);
  Writer& Raw(ByteView bytes);

 private:
  Bytes& out_;
};

/// Stores a uint32 big-endian at `p`.
inline void PutUint32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

/// Loads a uint32 big-endian from `p`.
inline std::uint32_t GetUint32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace kx::ssh
