#pragma once

#include <cstddef>

namespace kx::relay {

/// The visitor slots of one relay loop: room for a fixed number of visitors in progress,
/// counting those being dialled and those closing down. The loop takes a slot without ever
/// waiting, and turns the visitor away when none is free; the visitor's task gives its slot
/// back as its very last step. Shared by the loop and its tasks on one io thread, so no lock.
class VisitorSlots {
 public:
  /// Visitors in progress per relay loop.
  static constexpr std::size_t kDefaultCapacity = 128;

  explicit VisitorSlots(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  /// Takes a slot; false when all are taken.
  bool TryTake() {
    if (taken_ == capacity_) return false;
    ++taken_;
    return true;
  }
  /// Gives back a slot taken by TryTake().
  void Release() { --taken_; }

  std::size_t taken() const { return taken_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::size_t taken_ = 0;
};

}  // namespace kx::relay
