#include "net/task_group.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <utility>

namespace kx::net {

TaskGroup::TaskGroup(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

TaskGroup::~TaskGroup() { Cancel(); }

namespace {

// Held by a task's completion handler. A handler that an io_context being destroyed destroys
// unrun ends its task too: the task's frames are gone with it, so a later Cancel() (say, from
// the destructor of a group that outlives the io_context's run) must not reach into them.
template <class State, class Task>
struct EndOnDestroy {
  EndOnDestroy(std::shared_ptr<State> s, std::shared_ptr<Task> e)
      : state(std::move(s)), entry(std::move(e)) {}
  EndOnDestroy(EndOnDestroy&&) = default;
  EndOnDestroy(const EndOnDestroy&) = delete;
  EndOnDestroy& operator=(const EndOnDestroy&) = delete;
  EndOnDestroy& operator=(EndOnDestroy&&) = delete;
  ~EndOnDestroy() {
    if (entry && !entry->ended) {
      entry->ended = true;
      state->running.remove(entry);
    }
  }
  std::shared_ptr<State> state;
  std::shared_ptr<Task> entry;
};

}  // namespace

void TaskGroup::Spawn(asio::awaitable<void> task) {
  auto state = state_;
  auto entry = std::make_shared<Task>();
  state->running.push_back(entry);
  asio::co_spawn(state->executor, std::move(task),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(),
                     [end = EndOnDestroy<State, Task>(state, entry)](std::exception_ptr) mutable {
                       end.entry->ended = true;
                       end.state->running.remove(end.entry);
                       end.state->ended.Notify();
                     }));
  if (state->cancelled) {
    // From a handler of its own, once the task waits on something that cancellation can end.
    asio::post(state->executor, [entry] {
      if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

void TaskGroup::Cancel() {
  state_->cancelled = true;
  // Emitting completes nothing inline (the cancelled operations' handlers are posted), but a
  // copy keeps the walk independent of the list all the same.
  auto running = state_->running;
  for (auto& entry : running) {
    if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> TaskGroup::Wait() {
  auto state = state_;
  while (!state->running.empty()) {
    // A waiter cancelled itself gives up waiting.
    if (!co_await state->ended.Wait()) co_return;
  }
}

asio::awaitable<void> TaskGroup::Join() {
  auto state = state_;
  while (!state->running.empty()) {
    // A cancelled coroutine may await nothing more until its cancellation state is reset; the
    // cancellation goes on to the tasks instead.
    auto own = co_await asio::this_coro::cancellation_state;
    if (own.cancelled() != asio::cancellation_type::none) {
      co_await asio::this_coro::reset_cancellation_state();
      Cancel();
      continue;
    }
    co_await state->ended.Wait();
  }
}

asio::awaitable<void> TaskGroup::CancelAndWait() {
  Cancel();
  co_await Wait();
}

std::size_t TaskGroup::running() const { return state_->running.size(); }

}  // namespace kx::net
