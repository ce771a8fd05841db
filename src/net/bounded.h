#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "net/context.h"

namespace kx::net {

/// Why a bounded operation is told to stop.
enum class StopReason {
  kNone,
  kTimedOut,   // its deadline passed
  kCancelled,  // its context, or the awaiting coroutine itself, was cancelled
};

/// The bounds of one operation of the io thread that waits on something it can interrupt (a
/// socket, a transfer, an event): an optional deadline, an optional context's cancellation and
/// the awaiting coroutine's own cancellation (as the loser of an `||`). Each of them, when it
/// comes, calls the operation's stop target, which closes or wakes what the operation waits on.
///
/// The stop target runs at most once for each reason, and no longer once the operation is
/// cancelled or Finish()ed: a target that ends the operation by the first reason keeps that
/// reason itself. The deadline calls it from the timer's handler; the context from its cancel
/// hook, after Cancel() has returned; the coroutine's own cancellation, and a cancelled context
/// whose hook has not run yet, from Check(), which the operation calls after every wait (a
/// cancelled coroutine may await nothing more). The timer's handler and the hook may run after
/// the operation has returned: they hold only what the target holds, and Finish() (or the
/// destructor) releases that.
///
/// Create it inside the coroutine that waits, with that coroutine's cancellation state.
class BoundedOperation {
 public:
  using StopTarget = std::function<void(StopReason)>;

  /// Arms the deadline `limit` from now (none when unset) and a cancel hook on `context` (none
  /// when null). A context cancelled already counts at the first Check().
  BoundedOperation(const asio::any_io_executor& executor, ContextPtr context,
                   std::optional<std::chrono::nanoseconds> limit, asio::cancellation_state own,
                   StopTarget stop);
  BoundedOperation(const BoundedOperation&) = delete;
  BoundedOperation& operator=(const BoundedOperation&) = delete;
  /// Finish().
  ~BoundedOperation();

  /// Called after every wait. A cancelled coroutine or context stops the operation now, with
  /// StopReason::kCancelled, if nothing has cancelled it yet. Returns kCancelled once it is
  /// cancelled, else kTimedOut once its deadline has passed, else kNone.
  StopReason Check();

  /// Ends the bounds: the deadline and the hook stop nothing any more, and the stop target
  /// (with whatever it holds) is released. Idempotent.
  void Finish();

 private:
  struct Shared {
    StopTarget stop;
    bool timed_out = false;
    bool cancelled = false;
    void Signal(StopReason why);
  };
  std::shared_ptr<Shared> shared_;
  asio::steady_timer deadline_;
  ContextPtr context_;
  Context::HookRegistration hook_;
  asio::cancellation_state own_;
};

/// Waits `delay`, or less when `context` is cancelled or the awaiting coroutine is. Returns
/// true when the whole delay passed.
asio::awaitable<bool> Pause(ContextPtr context, std::chrono::nanoseconds delay);

}  // namespace kx::net
