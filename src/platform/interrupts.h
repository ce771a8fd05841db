#pragma once

#include <memory>

#include "net/context.h"

namespace kx::platform {

/// Binds the process's interrupt (SIGINT) and termination (SIGTERM) signals to one context.
///
/// While bound, the first such signal cancels the context and every later one is consumed
/// without effect, so a second signal does not end the process. Release() (or destruction)
/// restores the default reaction. The binding's wait runs as its own handler on the context's
/// executor; create, release and destroy the binding on that executor's thread. The io_context
/// keeps running while a binding is in place, so release it before expecting run() to return.
class InterruptBinding {
 public:
  /// Starts the binding; `context` is kept alive until the binding is released.
  explicit InterruptBinding(net::ContextPtr context);
  ~InterruptBinding();
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;

  /// Restores the default reaction to the signals; later calls do nothing.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kx::platform
