#include "platform/interrupts.h"

#include <asio/signal_set.hpp>
#include <csignal>
#include <system_error>

namespace kx::platform {

struct InterruptBinding::State {
  explicit State(net::ContextPtr bound) : context(std::move(bound)), signals(context->executor()) {}
  net::ContextPtr context;
  asio::signal_set signals;
  bool released = false;
};

namespace {

// Keeps one wait armed for as long as the binding lasts: the handlers asio installs stay in place
// and every signal lands here, where only the first one has an effect.
void armWait(std::shared_ptr<InterruptBinding::State> state) {
  InterruptBinding::State& ref = *state;
  ref.signals.async_wait([state = std::move(state)](const std::error_code& error, int) {
    if (error || state->released) return;
    state->context->Cancel();
    armWait(state);
  });
}

}  // namespace

InterruptBinding::InterruptBinding(net::ContextPtr context, InterruptTiming /*timing*/)
    : state_(std::make_shared<State>(std::move(context))) {
  std::error_code ignored;
  state_->signals.add(SIGINT, ignored);
  state_->signals.add(SIGTERM, ignored);
  armWait(state_);
}

InterruptBinding::~InterruptBinding() { Release(); }

void InterruptBinding::Release() {
  if (state_ == nullptr || state_->released) return;
  state_->released = true;
  std::error_code ignored;
  // Removing the last registration of a signal puts back its default disposition.
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
  state_.reset();
}

}  // namespace kx::platform
