#pragma once

#include <chrono>
#include <memory>

#include "net/context.h"

namespace kx::platform {

/// Timing of an interrupt binding; tests shrink it.
struct InterruptTiming {
  /// Windows only: the longest a termination event (console window closed, log-off, shutdown)
  /// is held for the run to clean up, in milliseconds. The system ends the process when the
  /// console handler returns, and on its own after about 5 s.
  std::chrono::milliseconds termination_hold{4500};
};

/// Binds the process's interrupt and termination signals to one context: SIGINT and SIGTERM on
/// POSIX; on Windows the console's Ctrl-C and Ctrl-Break (interrupts) and the window's close,
/// log-off and shutdown (terminations).
///
/// While bound, the first such signal cancels the context and every later one is consumed
/// without effect, so a second signal does not end the process. On Windows a termination event
/// is held until Release() or `termination_hold`, whichever comes first, because the system ends
/// the process as soon as it is let go. Release() (or destruction) restores the default
/// reaction. The context is cancelled on its executor; create, release and destroy the binding
/// on that executor's thread. The io_context keeps running while a binding is in place, so
/// release it before expecting run() to return.
class InterruptBinding {
 public:
  /// Starts the binding; `context` is kept alive until the binding is released.
  explicit InterruptBinding(net::ContextPtr context, InterruptTiming timing = {});
  ~InterruptBinding();
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;

  /// Restores the default reaction to the signals; later calls do nothing.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

#ifdef _WIN32
/// The console control handler a binding installs, exposed so that tests can deliver the events
/// Wine cannot produce. Returns true when the event was consumed: always while a binding is in
/// place for the five events above (a termination only after its hold), false otherwise.
bool HandleConsoleEvent(unsigned long event);
#endif

}  // namespace kx::platform
