#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace kx::ssh {

/// The received data of one channel not yet read: a ring of bytes that grows by doubling,
/// so steady traffic allocates nothing. The connection bounds it by the window it advertised.
class ChannelBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// Appends `data` after the bytes held. Growing, it doubles, but to no more than `most`
  /// (the most it can be asked to hold) unless what it must hold is more.
  void Append(ByteView data, std::size_t most = SIZE_MAX) {
    if (data.empty()) return;
    if (size_ + data.size() > storage_.size()) grow(size_ + data.size(), most);
    std::size_t tail = (head_ + size_) % storage_.size();
    std::size_t first = std::min(data.size(), storage_.size() - tail);
    std::memcpy(storage_.data() + tail, data.data(), first);
    std::memcpy(storage_.data(), data.data() + first, data.size() - first);
    size_ += data.size();
  }

  /// Moves up to `out.size()` of the oldest bytes into `out`; returns how many.
  std::size_t Take(MutableByteView out) {
    std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    std::size_t first = std::min(n, storage_.size() - head_);
    std::memcpy(out.data(), storage_.data() + head_, first);
    std::memcpy(out.data() + first, storage_.data(), n - first);
    head_ = (head_ + n) % storage_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  /// The bytes of memory it keeps, whatever it holds.
  std::size_t capacity() const { return storage_.size(); }

  /// Gives back memory: keeps room for `capacity` bytes, or for what it holds if that is more;
  /// an empty buffer frees all of it (the next Append allocates again).
  void Fit(std::size_t capacity) {
    if (size_ == 0) return Clear();
    const std::size_t keep = std::max(size_, capacity);
    if (keep >= storage_.size()) return;
    Bytes smaller(keep);
    const std::size_t n = size_;
    Take(MutableByteView(smaller.data(), n));
    storage_.swap(smaller);
    head_ = 0;
    size_ = n;
  }

  /// Drops the bytes held and releases the memory.
  void Clear() {
    Bytes().swap(storage_);
    head_ = 0;
    size_ = 0;
  }

 private:
  static constexpr std::size_t kMinCapacity = 64 << 10;  // bytes

  void grow(std::size_t needed, std::size_t most) {
    Bytes bigger(std::max(needed, std::min(std::max(storage_.size() * 2, kMinCapacity), most)));
    std::size_t n = size_;
    Take(MutableByteView(bigger.data(), n));
    storage_.swap(bigger);
    head_ = 0;
    size_ = n;
  }

  Bytes storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kx::ssh
