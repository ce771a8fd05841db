#include "client/forward.h"
#include "platform/memory.h"

namespace kx::client {

void ReleaseVisitorSlot(relay::VisitorSlots& slots, net::ContextPtr context, RelayTiming timing,
                        net::TaskGroup& tasks) {
  if (!slots.Release()) return;
  // A task of its own: the visitor's task ends now, and the wait must not hold it.
  tasks.Spawn(platform::ReturnFreeMemoryAfter(std::move(context), timing.memory_return));
}

}  // namespace kx::client
