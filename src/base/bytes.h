#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kx {

/// An owned run of bytes.
using Bytes = std::vector<std::uint8_t>;
/// A read-only view of bytes owned elsewhere.
using ByteView = std::span<const std::uint8_t>;
/// A writable view of bytes owned elsewhere.
using MutableByteView = std::span<std::uint8_t>;

/// The bytes of a text, without a copy.
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The bytes as a text, without a copy.
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kx
