/*
 * Decodes and encodes SSH wire values over plain byte buffers. Larger reads are built from smaller
 * ones: a string is a uint32 length handed to Raw, and name-lists and mpints are strings whose
 * content is then checked, so the bounds checks sit in Byte, Uint32 and Raw. A failed read latches
 * the failed state, which makes later reads fail too. Views handed out point into the input and
 * must not outlive it. The writer appends to the caller's buffer and returns itself for chaining.
 */
#include "ssh/wire.h"

namespace kx::ssh {

bool Reader::Byte(std::uint8_t& out) {
  if (!ok_ || remaining() < 1) return fail();
  out = data_[offset_++];
  return true;
}

bool Reader::Bool(bool& out) {
  std::uint8_t b = 0;
  if (!Byte(b)) return false;
  out = b != 0;
  return true;
}

bool Reader::Uint32(std::uint32_t& out) {
  if (!ok_ || remaining() < 4) return fail();
  out = GetUint32(data_.data() + offset_);
  offset_ += 4;
  return true;
}

bool Reader::Uint64(std::uint64_t& out) {
  std::uint32_t hi = 0, lo = 0;
  // When only the high half fits, its 4 bytes are consumed but `out` stays untouched.
  if (!Uint32(hi) || !Uint32(lo)) return false;
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool Reader::Raw(std::size_t n, ByteView& out) {
  // `n` is compared with what remains rather than added to the offset, so a length of 0xffffffff
  // cannot wrap the check.
  if (!ok_ || remaining() < n) return fail();
  out = data_.subspan(offset_, n);
  offset_ += n;
  return true;
}

bool Reader::String(ByteView& out) {
  std::uint32_t n = 0;
  if (!Uint32(n)) return false;
  return Raw(n, out);
}

bool Reader::String(std::string_view& out) {
  ByteView bytes;
  if (!String(bytes)) return false;
  out = AsText(bytes);
  return true;
}

bool Reader::NameList(std::vector<std::string_view>& out) {
  std::string_view text;
  if (!String(text)) return false;
  std::vector<std::string_view> names;
  if (!text.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t comma = text.find(',', start);
      // For the last name `comma` is npos, and the huge count makes substr run to the end. After a
      // trailing comma `start` equals the size, which yields an empty name.
      std::string_view name = text.substr(start, comma - start);
      if (name.empty()) return fail();
      names.push_back(name);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  out = std::move(names);
  return true;
}

bool Reader::PositiveMpint(ByteView& out) {
  ByteView raw;
  if (!String(raw)) return false;
  if (raw.empty()) {
    out = raw;
    return true;
  }
  if (raw[0] & 0x80) return fail();  // negative
  if (raw[0] == 0) {
    // A leading zero is allowed only to clear the sign bit of the next byte.
    if (raw.size() == 1 || !(raw[1] & 0x80)) return fail();
    raw = raw.subspan(1);
  }
  out = raw;
  return true;
}

Writer& Writer::Byte(std::uint8_t value) {
  out_.push_back(value);
  return *this;
}

Writer& Writer::Bool(bool value) { return Byte(value ? 1 : 0); }

Writer& Writer::Uint32(std::uint32_t value) {
  std::uint8_t b[4];
  PutUint32(b, value);
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

Writer& Writer::Uint64(std::uint64_t value) {
  Uint32(static_cast<std::uint32_t>(value >> 32));
  return Uint32(static_cast<std::uint32_t>(value));
}

Writer& Writer::String(ByteView value) {
  Uint32(static_cast<std::uint32_t>(value.size()));
  return Raw(value);
}

Writer& Writer::String(std::string_view value) { return String(AsBytes(value)); }

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return String(std::string_view(joined));
}

Writer& Writer::Mpint(ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  // A magnitude of 80 01 is written as length 3 and 00 80 01; zero becomes length 0 with no bytes.
  bool pad = !magnitude.empty() && (magnitude[0] & 0x80);
  Uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  return Raw(magnitude);
}

Writer& Writer::Raw(ByteView bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

}  // namespace kx::ssh
