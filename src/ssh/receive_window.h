#pragma once

// How much one channel lets its peer send ahead of its reader (RFC 4254 §5.2), decided without
// I/O: the connection feeds it the bytes that arrive and the bytes its reader takes, with the
// time, and sends the window adjusts it returns.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kx::ssh {

/// How far receive windows may grow. A window starts at `initial`; it grows `growth_factor`
/// times while its reader takes each half window quickly over a path whose round trip is
/// `long_path` or more (or, on a shorter one, after `short_path_after` bytes), and meanwhile
/// reads everything that has arrived at least once (so the round trip, not the reader, is what
/// limits the transfer), up to `max`, taking the growth from the connection's `budget`.
/// Quickly is within `quick`, or within `recovery_round_trips` measured round trips: over a
/// path that loses packets a half window comes in bursts, each after a retransmission, and
/// its reader waits for the path, not the other way round. A reader that leaves data waiting
/// for a whole half window, and takes longer than `quick` over it, has fallen behind: its
/// window halves again, down to `initial`, and the growth goes back to the budget as the data
/// it let in is read and the memory that held it freed (ReceiveWindow::Settle). A reader that
/// waited for the data (a path stalled by a loss) keeps its window. A reader that stops reading
/// takes nothing, so its window never grows: it holds `initial` at most, or what it had grown
/// to when it stopped. A window that grows grows at once to at least the largest window another
/// channel of the same connection held within `peak_memory` (they share the path): a new
/// channel over a far path starts its transfer as wide as the last one ended, once its reader
/// has taken its first half window quickly, and the budget still bounds it.
struct WindowLimits {
  /// The window each channel starts with and never shrinks below, in bytes.
  std::uint32_t initial = 128u << 10;
  /// The largest window one channel grows to, in bytes: 8 MiB covers about 40-80 MB/s on a
  /// 100 ms round trip (a window's worth, or half of it, per round trip).
  std::uint32_t max = 8u << 20;
  /// What all channels of one connection together may hold beyond their initial windows, in
  /// bytes: the most that readers that grew their windows and then stopped can pin.
  std::uint64_t budget = 8u << 20;
  /// A half window taken within this time counts as a reader that keeps up with a fast sender.
  std::chrono::milliseconds quick{1000};
  /// A round trip shorter than this is a short path, which a window of `initial` already fills
  /// (a window carries about one window per round trip): windows grow only on longer ones.
  /// Without a measured round trip, a half window taken faster than this counts as a short path
  /// (when the window is what limits, half of it comes in about half a round trip).
  std::chrono::milliseconds long_path{5};
  /// On a short path a window also grows, by the same rule, once its reader has taken this
  /// many bytes in all. A reader that writes to a local socket takes everything at once until
  /// the kernel's buffers for it are full, even when nobody reads that socket: Linux gives such
  /// a socket its default receive buffer (tcp_rmem's middle value, 128 KiB; it grows only as
  /// it is read) and its sender up to tcp_wmem's largest (4 MiB). Past this many bytes the
  /// reader is really keeping up, and on loopback a window of `initial` halves what it moves.
  std::uint64_t short_path_after = 16u << 20;
  /// How many times larger a window becomes each time it grows. A half window takes at least
  /// a round trip, so growing fourfold keeps up with what a TCP connection's slow start does
  /// in that time (about threefold); growing twofold took a new channel 6 s to reach 8 MiB over
  /// a 100 ms path that lost 1 % of its packets, all that while held back by its window.
  std::uint32_t growth_factor = 4;
  /// With a measured round trip, a half window taken within this many round trips counts as
  /// quick for growth, even past `quick`: a few retransmissions, each a round trip or a
  /// retransmission timeout (200 ms or more) apart.
  std::uint32_t recovery_round_trips = 16;
  /// How long the connection remembers the largest window one of its channels held, for the
  /// next window that grows to jump to. A path's bandwidth-delay product changes slowly; what
  /// a jump can pin for a reader that then stops is bounded by the budget, as any growth is.
  std::chrono::milliseconds peak_memory{300'000};
};

/// The growth room of one connection, shared by its channels, and the largest window one of
/// them held lately.
class WindowBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WindowBudget(std::uint64_t bytes) : left_(bytes) {}
  WindowBudget(const WindowBudget&) = delete;
  WindowBudget& operator=(const WindowBudget&) = delete;

  /// Takes up to `wanted` bytes; returns how many it got.
  std::uint64_t Take(std::uint64_t wanted) {
    const std::uint64_t n = std::min(wanted, left_);
    left_ -= n;
    return n;
  }
  void Give(std::uint64_t bytes) { left_ += bytes; }
  std::uint64_t left() const { return left_; }

  /// Notes that a channel holds a window of `size` bytes at `now`.
  void NoteWindow(std::uint32_t size, Clock::time_point now, Clock::duration memory) {
    if (size >= peak_ || now - peak_at_ > memory) {
      peak_ = size;
      peak_at_ = now;
    }
  }
  /// The largest window noted within `memory` before `now`, or 0.
  std::uint32_t Peak(Clock::time_point now, Clock::duration memory) const {
    return now - peak_at_ > memory ? 0 : peak_;
  }

 private:
  std::uint64_t left_;
  std::uint32_t peak_ = 0;
  Clock::time_point peak_at_{};
};

/// The receive window of one channel. The peer may send `left()` more bytes; what arrived and
/// is not yet read (`held`), plus `left()`, plus what was read but not yet granted again,
/// equals `size()` (save for a window shrinking, which grants nothing until it fits).
class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts at limits.initial. `limits` and `budget` outlive the window.
  ReceiveWindow(const WindowLimits& limits, WindowBudget& budget, Clock::time_point now)
      : limits_(&limits),
        budget_(&budget),
        size_(limits.initial),
        left_(limits.initial),
        epoch_(now) {}
  ~ReceiveWindow() { budget_->Give(charged_); }
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  /// The window the reader is allowed now, in bytes.
  std::uint32_t size() const { return size_; }
  /// What the peer may still send, in bytes.
  std::uint32_t left() const { return left_; }

  /// Counts `n` bytes that arrived; false (and nothing counted) when the peer had no window for
  /// them.
  bool Receive(std::size_t n);

  /// Counts `n` bytes taken by the reader at `now`, `held` bytes still waiting unread after
  /// them (0: the reader has caught up with what arrived). Returns
  /// the bytes to grant the peer in a window adjust, or 0 for none: one adjust per half window
  /// taken, never one per read. Growth and shrinking are decided here, once per half window.
  /// `round_trip` is the connection's shortest measured round trip, if it has one.
  /// `holding` is the memory the channel keeps for received data (its buffer's capacity), in
  /// bytes; the budget is then settled (Settle).
  std::uint32_t Consume(std::size_t n, std::size_t held, Clock::time_point now,
                        std::optional<Clock::duration> round_trip = std::nullopt,
                        std::size_t holding = 0);

  /// Gives back to the budget the growth this window no longer covers. It covers the largest
  /// of its size (until released), what it let the peer send that is not read yet (`left()`
  /// plus `held`), and `holding`, the memory the channel keeps for received data. So a window
  /// that shrinks, or is released, returns its growth only as the data and the memory it
  /// allowed are read and freed, and the budget bounds what all channels together pin.
  void Settle(std::size_t held, std::size_t holding);

  /// Grants nothing more (the channel is closing) and settles the budget with what the channel
  /// still holds (`held` bytes unread in `holding` bytes of memory). Idempotent.
  void Release(std::size_t held = 0, std::size_t holding = 0);

 private:
  const WindowLimits* limits_;
  WindowBudget* budget_;
  std::uint32_t size_;
  std::uint32_t left_;
  std::uint64_t taken_ = 0;        // read since the last adjust
  std::uint64_t total_taken_ = 0;  // read since the window opened
  bool caught_up_ = false;         // the reader emptied the buffer since the last adjust
  Clock::time_point epoch_;        // when the last adjust was due
  bool released_ = false;
  std::uint64_t charged_ = 0;  // taken from the budget and not yet given back, in bytes
};

}  // namespace kx::ssh
