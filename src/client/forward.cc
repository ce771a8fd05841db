#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "client/forward.h"
#include "platform/memory.h"

namespace kx::client {

asio::awaitable<void> ReleaseVisitorSlot(relay::VisitorSlots& slots, net::ContextPtr context,
                                         RelayTiming timing) {
  if (!slots.Release()) co_return;
  // A task of its own: the visitor's task ends now, and the wait must not hold it.
  asio::co_spawn(co_await asio::this_coro::executor,
                 platform::ReturnFreeMemoryAfter(context, timing.memory_return), asio::detached);
}

}  // namespace kx::client
