#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <utility>

#include "client/forward.h"
#include "net/address.h"
#include "net/dial.h"
#include "relay/flow_socket.h"
#include "relay/visitor_slots.h"
#include "tunnel/datagram.h"

namespace kx::client {
namespace {

// SSH_OPEN_RESOURCE_SHORTAGE (RFC 4254 §5.1).
constexpr std::uint32_t kResourceShortage = 4;
// Every frame the 16-bit length field can describe is accepted from the channel.
constexpr std::size_t kLargestFrame = 65535;  // bytes of payload

// One flow, shared with the cancellation hook that may close it from its own task. Its buffers
// are made once, in one block, and serve every datagram: a frame's payload on its way to the
// target, then a datagram on its way to the visitor behind the room for its frame header.
struct UdpFlow {
  static constexpr std::size_t kToVisitor = tunnel::kDatagramHeader + kLargestFrame;  // bytes

  UdpFlow(ssh::Channel c, asio::ip::udp::socket s)
      : channel(std::move(c)),
        local(std::move(s)),
        buffers(std::make_unique_for_overwrite<std::uint8_t[]>(kLargestFrame + kToVisitor)) {}

  ssh::Channel channel;
  relay::FlowSocket local;
  std::unique_ptr<std::uint8_t[]> buffers;

  MutableByteView toTarget() { return MutableByteView(buffers.get(), kLargestFrame); }
  MutableByteView toVisitor() { return MutableByteView(buffers.get() + kLargestFrame, kToVisitor); }

  void Close() {
    local.Close();
    (void)channel.Close();
  }
};

// Channel to target: one frame, one datagram, until either side fails.
asio::awaitable<void> framesToTarget(UdpFlow& flow, RelayTiming timing) {
  const MutableByteView buffer = flow.toTarget();
  for (;;) {
    auto payload = co_await tunnel::ReadDatagram(flow.channel, buffer);
    if (!payload) break;
    if (co_await flow.local.Send(*payload, timing.udp_write)) break;
  }
  flow.Close();
}

// Target to channel: each datagram is received behind the frame header's room and framed in
// place. A silent target ends the flow after the idle limit.
asio::awaitable<void> datagramsToVisitor(UdpFlow& flow, RelayTiming timing) {
  const MutableByteView frame = flow.toVisitor();
  for (;;) {
    auto n = co_await flow.local.Receive(frame.subspan(tunnel::kDatagramHeader), timing.udp_idle);
    if (!n) break;
    if (co_await tunnel::WriteFrameInPlace(flow.channel, frame.first(tunnel::kDatagramHeader + *n)))
      break;
  }
  (void)flow.channel.Close();
  // The watchdog has nothing left to guard.
  flow.local.Close();
}

// A task of `tasks`, which outlives it: the loop joins its tasks before it returns.
asio::awaitable<void> serveFlow(std::shared_ptr<relay::VisitorSlots> slots, ssh::Channel channel,
                                net::ContextPtr context, std::pair<std::string, std::string> target,
                                RelayTiming timing, net::TaskGroup& tasks) {
  auto local = co_await net::DialUdp(context, target.first, target.second, timing.dial);
  if (local) {
    auto flow = std::make_shared<UdpFlow>(std::move(channel), std::move(*local));
    auto hook = context->OnCancel([flow] { flow->Close(); });
    using asio::experimental::awaitable_operators::operator&&;
    co_await (framesToTarget(*flow, timing) && datagramsToVisitor(*flow, timing) &&
              flow->local.Watch());
    hook.Withdraw();
    flow->Close();
  } else {
    (void)channel.Close();
  }
  ReleaseVisitorSlot(*slots, context, timing, tasks);
}

}  // namespace

asio::awaitable<void> forwardUDP(net::ContextPtr context, ssh::OfferQueue& offers,
                                 std::string target, RelayTiming timing) {
  auto host_port = net::SplitHostPort(target).value_or(std::pair<std::string, std::string>{});
  auto slots = std::make_shared<relay::VisitorSlots>();
  net::TaskGroup tasks(co_await asio::this_coro::executor);
  // Never waits for anything but the next offer: the connection stops reading while offers
  // pile up untaken, which would stall the flows being served. The library answers every
  // channel request of an accepted channel that wants a reply with failure.
  for (;;) {
    auto offer = co_await offers.Next();
    if (!offer) break;
    if (!slots->TryTake()) {
      (void)offer->Reject(kResourceShortage, "too many visitors");
      continue;
    }
    auto channel = offer->Accept();
    if (!channel) {
      ReleaseVisitorSlot(*slots, context, timing, tasks);
      continue;
    }
    tasks.Spawn(serveFlow(slots, std::move(*channel), context, host_port, timing, tasks));
  }
  co_await tasks.Join();
}

}  // namespace kx::client
