#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <list>
#include <memory>

#include "net/event.h"

namespace kx::net {

/// The owner of a set of coroutines of the io thread: it starts them, can cancel them, and can
/// wait until every one has ended, so that "nothing of X outlives X" is something X awaits
/// rather than hopes. Used only on the io thread.
///
/// Each task runs as a coroutine of its own, bound to a cancellation signal of the group:
/// Cancel() emits terminal cancellation to every task still running, which ends the operation
/// it waits on (an Asio operation, an `Event::Wait`) as a cancelled coroutine's does. A task
/// that ends with an exception ends like any other; the exception is dropped. Destroying the
/// group cancels what still runs; the tasks hold nothing of the group but its shared state.
class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  /// Cancels every task still running.
  ~TaskGroup();

  /// Starts `task` as a coroutine of its own, owned by the group. A task spawned after
  /// Cancel() is cancelled at once.
  void Spawn(asio::awaitable<void> task);
  /// Emits terminal cancellation to every task still running. Idempotent.
  void Cancel();
  /// Waits until every task spawned so far has ended (returns at once when none runs).
  asio::awaitable<void> Wait();
  /// Cancel(), then Wait().
  asio::awaitable<void> CancelAndWait();
  /// Waits until every task has ended, as Wait() does, except that the waiting coroutine's own
  /// cancellation does not end the wait: it cancels the tasks, and the wait goes on until they
  /// have ended. For an owner whose tasks must not outlive it whichever way it is ended.
  asio::awaitable<void> Join();

  /// Tasks running now.
  std::size_t running() const;

 private:
  struct Task {
    asio::cancellation_signal signal;
    bool ended = false;
  };
  struct State {
    explicit State(const asio::any_io_executor& executor) : executor(executor), ended(executor) {}
    asio::any_io_executor executor;
    std::list<std::shared_ptr<Task>> running;
    Event ended;  // a task has ended
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kx::net
