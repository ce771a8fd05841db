#include <windows.h>

#include <asio/any_io_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/interrupts.h"

namespace kx::platform {

// The system calls the console handler on a thread of its own, so everything it shares with
// the io thread sits behind one mutex; the context itself is only touched on the io thread.
struct InterruptBinding::State {
  State(net::ContextPtr bound, InterruptTiming bound_timing)
      : context(std::move(bound)),
        work(asio::prefer(context->executor(), asio::execution::outstanding_work.tracked)),
        timing(bound_timing) {}
  net::ContextPtr context;
  asio::any_io_executor work;  // keeps the io_context running while bound
  InterruptTiming timing;
  bool cancelled = false;  // guarded by `mutex`
  bool released = false;   // guarded by `mutex`
  std::condition_variable released_changed;
};

namespace {

std::mutex mutex;
std::shared_ptr<InterruptBinding::State> bound;  // the binding in place, if any; under `mutex`

BOOL WINAPI consoleHandler(DWORD event) { return HandleConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleEvent(unsigned long event) {
  bool termination = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      termination = true;
      break;
    default:
      return false;
  }
  std::unique_lock lock(mutex);
  const std::shared_ptr<InterruptBinding::State> state = bound;
  if (state == nullptr) return false;
  if (!state->cancelled) {
    state->cancelled = true;
    asio::post(state->context->executor(), [context = state->context] { context->Cancel(); });
  }
  if (termination) {
    // Returning lets the system end the process at once: hold it until the run has wound down
    // and released the binding, within the time the system allows.
    state->released_changed.wait_for(lock, state->timing.termination_hold,
                                     [&] { return state->released; });
  }
  return true;
}

InterruptBinding::InterruptBinding(net::ContextPtr context, InterruptTiming timing)
    : state_(std::make_shared<State>(std::move(context), timing)) {
  {
    std::lock_guard lock(mutex);
    bound = state_;
  }
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
}

InterruptBinding::~InterruptBinding() { Release(); }

void InterruptBinding::Release() {
  if (state_ == nullptr) return;
  ::SetConsoleCtrlHandler(consoleHandler, FALSE);
  {
    std::lock_guard lock(mutex);
    state_->released = true;
    if (bound == state_) bound.reset();
  }
  state_->released_changed.notify_all();
  state_->work = asio::any_io_executor();
  state_.reset();
}

}  // namespace kx::platform
