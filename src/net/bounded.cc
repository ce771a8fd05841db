#include "net/bounded.h"

#include <asio/this_coro.hpp>
#include <utility>

#include "net/event.h"

namespace kx::net {

void BoundedOperation::Shared::Signal(StopReason why) {
  if (!stop || cancelled) return;
  if (why == StopReason::kTimedOut) {
    if (timed_out) return;
    timed_out = true;
  } else {
    cancelled = true;
  }
  // A copy: the target may finish the operation, which releases `stop`.
  StopTarget target = stop;
  target(why);
}

BoundedOperation::BoundedOperation(const asio::any_io_executor& executor, ContextPtr context,
                                   std::optional<std::chrono::nanoseconds> limit,
                                   asio::cancellation_state own, StopTarget stop)
    : shared_(std::make_shared<Shared>()),
      deadline_(executor),
      context_(std::move(context)),
      own_(std::move(own)) {
  shared_->stop = std::move(stop);
  if (limit) {
    deadline_.expires_after(*limit);
    deadline_.async_wait([shared = shared_](std::error_code ec) {
      if (!ec) shared->Signal(StopReason::kTimedOut);
    });
  }
  // A context cancelled already runs the hook at once, from a handler of its own.
  if (context_) {
    hook_ = context_->OnCancel([shared = shared_] { shared->Signal(StopReason::kCancelled); });
  }
}

BoundedOperation::~BoundedOperation() { Finish(); }

StopReason BoundedOperation::Check() {
  if (own_.cancelled() != asio::cancellation_type::none || (context_ && context_->Cancelled())) {
    shared_->Signal(StopReason::kCancelled);
  }
  if (shared_->cancelled) return StopReason::kCancelled;
  if (shared_->timed_out) return StopReason::kTimedOut;
  return StopReason::kNone;
}

void BoundedOperation::Finish() {
  shared_->stop = nullptr;
  deadline_.cancel();
  hook_.Withdraw();
}

asio::awaitable<bool> Pause(ContextPtr context, std::chrono::nanoseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  Event wake(executor);
  // Fetched on a line of its own. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md
  // (a co_await among a constructor's arguments).
  auto own = co_await asio::this_coro::cancellation_state;
  BoundedOperation bounds(executor, std::move(context), delay, own,
                          [&wake](StopReason) { wake.Notify(); });
  StopReason why;
  while ((why = bounds.Check()) == StopReason::kNone) co_await wake.Wait();
  co_return why == StopReason::kTimedOut;
}

}  // namespace kx::net
