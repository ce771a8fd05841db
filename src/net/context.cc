#include "net/context.h"

#include <asio/post.hpp>

#include "net/event.h"

namespace kx::net {

std::shared_ptr<Context> Context::Make(asio::any_io_executor executor) {
  return std::make_shared<Context>(std::move(executor));
}

Context::Context(asio::any_io_executor executor)
    : executor_(std::move(executor)), waiters_(std::make_unique<Event>(executor_)) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::Child() {
  auto child = Make(executor_);
  if (cancelled_) {
    child->Cancel();
    return child;
  }
  std::erase_if(children_, [](const std::weak_ptr<Context>& c) { return c.expired(); });
  children_.push_back(child);
  return child;
}

void Context::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Hooks run in registration order, each from a handler of its own, so none runs inside
  // Cancel().
  auto hooks = std::move(hooks_);
  hooks_.clear();
  for (auto& [id, hook] : hooks) {
    if (hook) asio::post(executor_, std::move(hook));
  }
  waiters_->Notify();
  auto children = std::move(children_);
  children_.clear();
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel();
  }
}

asio::awaitable<void> Context::Wait() {
  if (cancelled_) co_return;
  // Keeps the event alive while parked. One wait suffices: it only ends by Cancel() or by the
  // cancellation of this wait itself (for example as the loser of an `||`), and both end
  // Wait().
  auto self = weak_from_this().lock();
  co_await waiters_->Wait();
}

Context::HookRegistration Context::OnCancel(Hook hook) {
  if (cancelled_) {
    if (hook) asio::post(executor_, std::move(hook));
    return {};
  }
  std::uint64_t id = next_id_++;
  hooks_.emplace(id, std::move(hook));
  return HookRegistration(weak_from_this(), id);
}

Context::HookRegistration::HookRegistration(HookRegistration&& other) noexcept
    : context_(std::move(other.context_)), id_(std::exchange(other.id_, 0)) {}

Context::HookRegistration& Context::HookRegistration::operator=(HookRegistration&& other) noexcept {
  if (this != &other) {
    Withdraw();
    context_ = std::move(other.context_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::HookRegistration::~HookRegistration() { Withdraw(); }

bool Context::HookRegistration::Withdraw() {
  std::uint64_t id = std::exchange(id_, 0);
  auto context = context_.lock();
  context_.reset();
  if (id == 0 || !context) return false;
  return context->hooks_.erase(id) > 0;
}

}  // namespace kx::net
