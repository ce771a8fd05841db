#pragma once

#include <cstddef>

namespace kx::relay {

/// The visitor slots of one relay loop: room for a fixed number of visitors in progress,
/// counting those being dialled and those closing down. The loop takes a slot without ever
/// waiting, and turns the visitor away when none is free; the visitor's task gives its slot
/// back as its very last step. Shared by the loop and its tasks on one io thread, so no lock.
///
/// The slots also tell when a burst of visitors is over, the moment to hand freed memory back
/// to the system: a burst is `burst` visitors or more (at once or one after another) since the
/// last burst ended, and it ends when the last of them has gone. A lone visitor now and then
/// ends no burst, so the cost of giving memory back is not paid per visitor.
class VisitorSlots {
 public:
  /// Visitors in progress per relay loop.
  static constexpr std::size_t kDefaultCapacity = 128;
  /// Visitors taken after which the slots' next emptying ends a burst.
  static constexpr std::size_t kDefaultBurst = 64;

  explicit VisitorSlots(std::size_t capacity = kDefaultCapacity, std::size_t burst = kDefaultBurst)
      : capacity_(capacity), burst_(burst) {}

  /// Takes a slot; false when all are taken.
  bool TryTake() {
    if (taken_ == capacity_) return false;
    ++taken_;
    ++taken_in_burst_;
    return true;
  }

  /// Gives back a slot taken by TryTake(); true when this ends a burst (see above).
  [[nodiscard]] bool Release() {
    --taken_;
    if (taken_ != 0 || taken_in_burst_ < burst_) return false;
    taken_in_burst_ = 0;
    return true;
  }

  std::size_t taken() const { return taken_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::size_t burst_;
  std::size_t taken_ = 0;
  std::size_t taken_in_burst_ = 0;
};

}  // namespace kx::relay
