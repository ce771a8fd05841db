#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kx::net {

class Event;

/// A cancellation context for the single io thread.
///
/// Cancel() marks the context and all its children cancelled (once; later calls do nothing)
/// and posts every registered hook to the context's executor, so none runs inside Cancel().
/// Hooks registered after cancellation are posted at once. A hook is a plain callback that
/// closes or wakes what an operation waits on; one that has to wait starts a task of its own. A
/// hook is withdrawn when its HookRegistration is destroyed or Withdraw()n before it started.
/// Contexts are shared: a child keeps no parent alive, and a parent forgets children that are gone.
/// Not thread-safe: used only on the io thread (the signal binding posts to it).
///
/// A context is how kx and kxd end work. Every operation that may outlive its caller's patience
/// (a dial, a handshake, the metadata lookup, an attempt) takes a context and, where it has
/// one, a time limit; a cancelled context ends it at once with a kCancelled error value. Such
/// an operation also stops when its own coroutine is cancelled through its cancellation slot
/// (say, as the loser of an `||`), checking after every wait: net/bounded.h writes that once.
/// The hook closes what the operation waits on (a socket, a timer, an event), which completes
/// the pending operation with an error on every platform, so nothing depends on POSIX-only
/// calls such as shutting down a raw descriptor.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Hook = std::function<void()>;

  /// A root context running hooks on `executor`.
  static std::shared_ptr<Context> Make(asio::any_io_executor executor);

  /// A child that is cancelled with this context (at once if this one is cancelled already).
  std::shared_ptr<Context> Child();

  void Cancel();
  bool Cancelled() const { return cancelled_; }

  /// Waits until the context is cancelled (returns at once if it is).
  asio::awaitable<void> Wait();

  const asio::any_io_executor& executor() const { return executor_; }

  /// Owns one registered hook; destroying it withdraws the hook if it has not been posted.
  class HookRegistration {
   public:
    HookRegistration() = default;
    HookRegistration(HookRegistration&&) noexcept;
    HookRegistration& operator=(HookRegistration&&) noexcept;
    ~HookRegistration();
    /// Withdraws the hook; returns true when it had not been posted yet.
    bool Withdraw();

   private:
    friend class Context;
    HookRegistration(std::weak_ptr<Context> context, std::uint64_t id)
        : context_(std::move(context)), id_(id) {}
    std::weak_ptr<Context> context_;
    std::uint64_t id_ = 0;
  };

  /// Registers `hook` to run when the context is cancelled.
  [[nodiscard]] HookRegistration OnCancel(Hook hook);

  /// Use Make().
  explicit Context(asio::any_io_executor executor);
  ~Context();

 private:
  asio::any_io_executor executor_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Hook> hooks_;
  std::vector<std::weak_ptr<Context>> children_;
  // Every Wait() parks on this; Cancel() wakes them all.
  std::unique_ptr<Event> waiters_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace kx::net
