#include "ssh/receive_window.h"

namespace kx::ssh {

bool ReceiveWindow::Receive(std::size_t n) {
  if (n > left_) return false;
  left_ -= static_cast<std::uint32_t>(n);
  return true;
}

std::uint32_t ReceiveWindow::Consume(std::size_t n, std::size_t held, Clock::time_point now,
                                     std::optional<Clock::duration> round_trip,
                                     std::size_t holding) {
  taken_ += n;
  total_taken_ += n;
  if (held == 0) caught_up_ = true;
  if (released_ || taken_ < size_ / 2) {
    Settle(held, holding);
    return 0;
  }
  const std::uint32_t initial = limits_->initial;
  const std::uint32_t most = std::max(limits_->max, initial);
  const auto took = now - epoch_;
  const bool quick = took < limits_->quick;
  const bool quick_for_the_path =
      quick || (round_trip && took < *round_trip * limits_->recovery_round_trips);
  const bool long_path = (round_trip ? *round_trip : took) >= limits_->long_path;
  const bool proven = total_taken_ >= limits_->short_path_after;
  if (caught_up_ && quick_for_the_path && (long_path || proven) && size_ < most) {
    // The reader took half a window quickly and was left waiting for more: the window, not the
    // reader, limits the transfer. It grows at least as far as another channel of the
    // connection did lately: they share the path.
    const std::uint64_t peak = budget_->Peak(now, limits_->peak_memory);
    const std::uint64_t wanted =
        std::max(std::uint64_t{size_} * (std::max<std::uint32_t>(limits_->growth_factor, 2) - 1),
                 peak > size_ ? peak - size_ : 0);
    const std::uint64_t growth = budget_->Take(std::min<std::uint64_t>(wanted, most - size_));
    size_ += static_cast<std::uint32_t>(growth);
    charged_ += growth;
  } else if (!caught_up_ && !quick && size_ > initial) {
    // Data waited for the reader all along, for a long while: the reader, not the path, is
    // what limits the transfer, and a larger window would only hold more unread data. (A fast
    // reader that lags for a moment behind a burst keeps its window.) The growth goes back to
    // the budget as the data it let in is read (Settle).
    size_ = std::max(initial, size_ / 2);
  }
  if (size_ > initial) budget_->NoteWindow(size_, now, limits_->peak_memory);
  epoch_ = now;
  taken_ = 0;
  caught_up_ = false;
  const std::uint64_t outstanding = std::uint64_t{left_} + held;
  std::uint32_t grant = 0;
  if (outstanding < size_) {
    grant = static_cast<std::uint32_t>(size_ - outstanding);
    left_ += grant;
  }
  Settle(held, holding);
  return grant;
}

void ReceiveWindow::Settle(std::size_t held, std::size_t holding) {
  std::uint64_t covered = std::max<std::uint64_t>(held, holding);
  if (!released_) covered = std::max({covered, std::uint64_t{size_}, std::uint64_t{left_} + held});
  const std::uint64_t initial = limits_->initial;
  const std::uint64_t needed = covered > initial ? covered - initial : 0;
  if (charged_ <= needed) return;
  budget_->Give(charged_ - needed);
  charged_ = needed;
}

void ReceiveWindow::Release(std::size_t held, std::size_t holding) {
  released_ = true;
  size_ = limits_->initial;
  Settle(held, holding);
}

}  // namespace kx::ssh
