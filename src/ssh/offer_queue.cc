/*
 * Gives each channel open from the peer one answer, even if the program drops it. An offer is
 * answered by Accept or Reject, and one that is destroyed or overwritten unanswered rejects
 * itself. The queue hands offers out through Next. Closing it detaches it from the connection
 * core, wakes a waiter and lets the remaining offers reject themselves.
 */
#include "ssh/connection.h"

#include <deque>
#include <utility>

#include "ssh/connection_core.h"

namespace kx::ssh {

// ---- ChannelOffer -------------------------------------------------------------------------

ChannelOffer::ChannelOffer(std::shared_ptr<OfferState> state) : state_(std::move(state)) {}
// The source is left with a null state, so its destructor sends nothing and its Accept and Reject
// fail.
ChannelOffer::ChannelOffer(ChannelOffer&& other) noexcept : state_(std::move(other.state_)) {}
ChannelOffer& ChannelOffer::operator=(ChannelOffer&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered) (void)Reject(kOpenConnectFailed, "offer not taken");
    state_ = std::move(other.state_);
  }
  return *this;
}
ChannelOffer::~ChannelOffer() {
  if (state_ && !state_->answered) (void)Reject(kOpenConnectFailed, "offer not taken");
}

std::string_view ChannelOffer::type() const { return state_ ? state_->type : std::string_view(); }
ByteView ChannelOffer::extra_data() const { return state_ ? ByteView(state_->extra) : ByteView(); }

Result<Channel> ChannelOffer::Accept() {
  if (!state_ || state_->answered) return Fail("channel offer already answered");
  // Set before the core is called, so that a failed confirmation is not followed by a rejection
  // from the destructor.
  state_->answered = true;
  auto channel = state_->core->ConfirmOffer(state_->type, state_->extra, state_->remote_id,
                                            state_->window, state_->max_packet);
  if (!channel) return std::unexpected(channel.error());
  return Channel(std::move(*channel));
}

Result<void> ChannelOffer::Reject(std::uint32_t reason, std::string_view description) {
  if (!state_ || state_->answered) return Fail("channel offer already answered");
  state_->answered = true;
  return state_->core->SendOpenFailure(state_->remote_id, reason, description);
}

// ---- OfferQueue ---------------------------------------------------------------------------

OfferQueue::OfferQueue(std::shared_ptr<OfferQueueState> state) : state_(std::move(state)) {}
OfferQueue::OfferQueue(OfferQueue&& other) noexcept : state_(std::move(other.state_)) {}
OfferQueue& OfferQueue::operator=(OfferQueue&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
OfferQueue::~OfferQueue() { Close(); }

asio::awaitable<Result<ChannelOffer>> OfferQueue::Next() {
  // The coroutine holds its own reference, so the state outlives an OfferQueue that is moved or
  // destroyed during the wait.
  std::shared_ptr<OfferQueueState> state = state_;
  if (!state) co_return Fail("offer queue closed");
  co_return co_await TakeQueued(state, state->offers, "offer queue closed");
}

// Does nothing on a moved-from or already closed queue, which lets the destructor and move
// assignment call it freely.
void OfferQueue::Close() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  ConnectionCore& core = *state_->core;
  core.RemoveQueue(state_);
  // Moved to a local so that the rejections, which call back into the core, run only when this
  // function ends and the queue's state is already final.
  std::deque<ChannelOffer> offers = std::move(state_->offers);
  // A moved-from deque has unspecified contents, so it is emptied explicitly.
  state_->offers.clear();
  state_->event.Notify();
  core.NotifyRoom();
  // `offers` rejects the untaken offers as it goes.
}

}  // namespace kx::ssh
