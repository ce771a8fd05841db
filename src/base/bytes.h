#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace kx {

/// An owned run of bytes.
using Bytes = std::vector<std::uint8_t>;
/// An allocator whose elements start uninitialised when a container grows (resize), rather than
/// zeroed: for buffers that are written in full right after they grow. Construction with a
/// value (insert, push_back) is std::allocator_traits' own.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};

/// Owned bytes that a resize leaves unset: the output of the packet layer, which seals each
/// packet into the room it has just made (zeroing that room first would touch every byte sent
/// twice).
using RawBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;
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
