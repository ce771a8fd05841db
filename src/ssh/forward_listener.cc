/*
 * Hands out the channels queued for a remotely forwarded port and withdraws the forward when the
 * handle goes. The closed flag in the shared ListenerState lets Close, destruction and move
 * assignment each end the forward without repeating what another has done. Only Close also sends
 * the peer a cancel request; the other two undo just the local registration.
 */
#include "ssh/connection.h"

#include <deque>
#include <string>
#include <utility>

#include "ssh/connection_core.h"

namespace kx::ssh {

// ---- ForwardListener ------------------------------------------------------------------------

ForwardListener::ForwardListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
ForwardListener::ForwardListener(ForwardListener&& other) noexcept
    : state_(std::move(other.state_)) {}
ForwardListener& ForwardListener::operator=(ForwardListener&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->closed) {
      state_->closed = true;
      state_->core->RemoveListener(state_);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
ForwardListener::~ForwardListener() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  state_->core->RemoveListener(state_);
  state_->channels.clear();
  state_->core->NotifyRoom();
}

std::string_view ForwardListener::address() const {
  return state_ ? state_->address : std::string_view();
}
std::uint32_t ForwardListener::port() const { return state_ ? state_->port : 0; }

asio::awaitable<Result<Channel>> ForwardListener::Accept() {
  // The local copy keeps the state alive while this coroutine is suspended, even if the handle is
  // moved from or destroyed meanwhile.
  std::shared_ptr<ListenerState> state = state_;
  if (!state) co_return Fail("forwarding listener closed");
  co_return co_await TakeQueued(state, state->channels, "forwarding listener closed");
}

asio::awaitable<Result<void>> ForwardListener::Close() {
  std::shared_ptr<ListenerState> state = state_;
  if (!state || state->closed) co_return Result<void>{};
  state->closed = true;
  std::shared_ptr<ConnectionCore> core = state->core;
  core->RemoveListener(state);
  // Moving the queue out first means state->channels is already empty when the untaken channels
  // are destroyed.
  std::deque<Channel> untaken = std::move(state->channels);
  state->channels.clear();
  untaken.clear();
  state->event.Notify();
  core->NotifyRoom();
  // Local teardown is complete before this first suspension, so a second Close returns success at
  // once without another request, and a refused or failed cancel still leaves the listener closed
  // here.
  Bytes data;
  EncodeForwardRequest(data, state->address, state->port);
  Result<GlobalReply> reply =
      co_await core->Request(std::string(kCancelTcpipForward), true, std::move(data), {});
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->accepted) co_return Fail("forward cancel refused");
  co_return Result<void>{};
}

}  // namespace kx::ssh
