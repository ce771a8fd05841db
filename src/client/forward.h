#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "net/context.h"
#include "net/task_group.h"
#include "relay/visitor_slots.h"
#include "ssh/connection.h"

namespace kx::client {

/// Time limits of the relays; tests shrink them, the programs use these values.
struct RelayTiming {
  /// Dialling the local target for one visitor or flow, name resolution included.
  std::chrono::nanoseconds dial = std::chrono::seconds(5);
  /// Each datagram written to the local target.
  std::chrono::nanoseconds udp_write = std::chrono::seconds(5);
  /// Waiting for a datagram from the local target; a flow whose target stays silent this long
  /// ends, however much the visitor sends meanwhile.
  std::chrono::nanoseconds udp_idle = std::chrono::seconds(120);
  /// From the end of a burst of visitors to handing freed memory back to the system: the
  /// connection frees a visitor's channel only once the server has answered its close.
  std::chrono::nanoseconds memory_return = std::chrono::seconds(1);
};

/// The relay of "http" and "tcp" tunnels: takes every visitor channel of `listener` at once
/// and, while fewer than 128 visitors are in progress, dials `target` ("host:port") and
/// copies bytes both ways with half-close; beyond that, the visitor's channel is closed at
/// once. Each visitor is a task of the loop's own, which ends with its pair, or when `context`
/// is cancelled, which closes the pair. Once the listener's accept fails (listener closed,
/// connection ended), the loop returns when every task it started has ended; its own
/// cancellation cancels them, and it still returns only after their end. Silent: no message,
/// no error. `listener` must outlive the call.
asio::awaitable<void> forwardTCP(net::ContextPtr context, ssh::ForwardListener& listener,
                                 std::string target, RelayTiming timing = {});

/// The relay of "udp" tunnels: takes every offer of `offers` (the queue of the service's UDP
/// channel type) at once; while fewer than 128 flows are in progress, accepts it, opens a
/// connected UDP socket to `target` and relays framed datagrams both ways; beyond that,
/// rejects it with SSH_OPEN_RESOURCE_SHORTAGE (4) and "too many visitors". Returns when the
/// queue ends and every flow's task has ended, as forwardTCP does. Flows end on any error of
/// either direction, after `timing.udp_idle` without a datagram from the target, or when
/// `context` is cancelled. Silent: no message, no error. `offers` must outlive the call.
asio::awaitable<void> forwardUDP(net::ContextPtr context, ssh::OfferQueue& offers,
                                 std::string target, RelayTiming timing = {});

/// Gives back a visitor's slot of either relay, as the visitor's very last step. When that
/// ends a burst of visitors (see relay::VisitorSlots), freed memory goes back to the system
/// `timing.memory_return` later, unless `context` is cancelled first, in a task of `tasks`.
void ReleaseVisitorSlot(relay::VisitorSlots& slots, net::ContextPtr context, RelayTiming timing,
                        net::TaskGroup& tasks);

}  // namespace kx::client
