#include <memory>
#include <utility>

#include "client/forward.h"
#include "net/address.h"
#include "net/dial.h"
#include "relay/stream_relay.h"
#include "relay/visitor_slots.h"

namespace kx::client {
namespace {

// One visitor's pair, shared with the cancellation hook that may close it from its own task.
struct TcpPair {
  TcpPair(ssh::Channel v, asio::ip::tcp::socket l) : visitor(std::move(v)), local(std::move(l)) {}

  ssh::Channel visitor;
  asio::ip::tcp::socket local;
  relay::PairBuffers buffers;

  void Close() {
    relay::CloseStream(local);
    relay::CloseStream(visitor);
  }
};

// A task of `tasks`, which outlives it: the loop joins its tasks before it returns.
asio::awaitable<void> serveVisitor(std::shared_ptr<relay::VisitorSlots> slots, ssh::Channel visitor,
                                   net::ContextPtr context,
                                   std::pair<std::string, std::string> target, RelayTiming timing,
                                   net::TaskGroup& tasks) {
  auto local = co_await net::DialTcp(context, target.first, target.second, timing.dial);
  if (local) {
    auto pair = std::make_shared<TcpPair>(std::move(visitor), std::move(*local));
    auto hook = context->OnCancel([pair] { pair->Close(); });
    co_await relay::RelayPair(pair->visitor, pair->local, pair->buffers);
    hook.Withdraw();
    pair->Close();
  } else {
    relay::CloseStream(visitor);
  }
  ReleaseVisitorSlot(*slots, context, timing, tasks);
}

}  // namespace

asio::awaitable<void> forwardTCP(net::ContextPtr context, ssh::ForwardListener& listener,
                                 std::string target, RelayTiming timing) {
  // The target passed the configuration checks; a text that still does not split dials
  // nothing and each visitor is closed as with any failed dial.
  auto host_port = net::SplitHostPort(target).value_or(std::pair<std::string, std::string>{});
  auto slots = std::make_shared<relay::VisitorSlots>();
  net::TaskGroup tasks(co_await asio::this_coro::executor);
  // Never waits for anything but the next visitor: the connection stops reading while
  // forwarded channels pile up untaken, which would stall the visitors being served.
  for (;;) {
    auto visitor = co_await listener.Accept();
    if (!visitor) break;
    if (!slots->TryTake()) {
      relay::CloseStream(*visitor);
      continue;
    }
    tasks.Spawn(serveVisitor(slots, std::move(*visitor), context, host_port, timing, tasks));
  }
  co_await tasks.Join();
}

}  // namespace kx::client
