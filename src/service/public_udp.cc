#include "service/public_udp.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>

#include "net/event.h"
#include "relay/watchdog.h"
#include "tunnel/datagram.h"

namespace kx::service {
namespace {

using asio::experimental::awaitable_operators::operator&&;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The largest UDP payload (IPv6 jumbograms aside): every datagram fits. Over IPv6 a visitor
// can send more than a tunnel frame carries (tunnel::kMaxDatagram); such a datagram is dropped.
constexpr std::size_t kMaxReceived = 65535;  // bytes

}  // namespace

struct UdpPublicSocket::Flow {
  Flow(asio::any_io_executor executor, asio::ip::udp::endpoint v, ConnectionGate::Ticket p)
      : visitor(std::move(v)),
        place(std::move(p)),
        queued(executor),
        idle(executor),
        offer(executor) {}

  asio::ip::udp::endpoint visitor;
  ConnectionGate::Ticket place;  // freed when the flow's coroutine ends
  std::unique_ptr<FlowChannel> channel;
  bool refused = false;
  bool ended = false;
  std::deque<Bytes> queue;  // visitor's datagrams not yet written to the channel
  net::Event queued;        // wakes the writer when the queue fills or the flow ends
  // The idle limit of a served flow, moved by every datagram either way; the end of a
  // refusal.
  relay::Watchdog idle;
  asio::steady_timer offer;  // the deadline of the channel offer
};

Result<std::shared_ptr<UdpPublicSocket>> UdpPublicSocket::Open(asio::any_io_executor executor,
                                                               asio::ip::udp::endpoint where,
                                                               std::shared_ptr<TunnelPeer> peer,
                                                               UdpLimits limits) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(where.protocol(), ec);
  if (!ec) socket.bind(where, ec);
  // Datagrams to visitors are sent without waiting: a full send buffer drops one, as the
  // network may.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return Fail("cannot bind public UDP port " + std::to_string(where.port()));
  auto self = std::make_shared<UdpPublicSocket>(std::move(socket), std::move(peer), limits);
  asio::co_spawn(executor, self->receiveLoop(), asio::detached);
  return self;
}

UdpPublicSocket::UdpPublicSocket(asio::ip::udp::socket socket, std::shared_ptr<TunnelPeer> peer,
                                 UdpLimits limits)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      limits_(limits),
      places_(HardCap(limits.flows, limits.flows_per_source)) {
  port_ = socket_.local_endpoint().port();
}

void UdpPublicSocket::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
  auto flows = flows_;
  for (auto& [visitor, flow] : flows) endFlow(flow);
}

void UdpPublicSocket::endFlow(const std::shared_ptr<Flow>& flow) {
  if (!flow->ended) {
    flow->ended = true;
    flow->queue.clear();
    flow->queued.Notify();
    flow->idle.Stop();
    if (flow->channel) flow->channel->Close();
  }
  auto it = flows_.find(flow->visitor);
  if (it != flows_.end() && it->second == flow) flows_.erase(it);
}

asio::awaitable<void> UdpPublicSocket::receiveLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kMaxReceived);
  asio::ip::udp::endpoint from;
  while (!closed_) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kTuple);
    if (closed_) break;
    if (ec) {
      // ICMP errors about earlier datagrams surface here on some systems; they end nothing.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // Dropped like any datagram the path cannot carry, rather than ending the visitor's flow.
    if (n > tunnel::kMaxDatagram) continue;
    auto it = flows_.find(from);
    if (it == flows_.end()) {
      auto place = places_.Admit(from.address(), 0);
      if (!place) continue;
      auto flow = std::make_shared<Flow>(socket_.get_executor(), from, std::move(*place));
      it = flows_.emplace(from, flow).first;
      asio::co_spawn(socket_.get_executor(), runFlow(flow), asio::detached);
    }
    Flow& flow = *it->second;
    if (flow.refused) continue;
    flow.idle.Set(relay::Watchdog::Clock::now() + limits_.flow_idle);
    if (flow.queue.size() >= limits_.flow_queue) continue;
    flow.queue.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    flow.queued.Notify();
  }
}

asio::awaitable<void> UdpPublicSocket::runFlow(std::shared_ptr<Flow> flow) {
  auto self = shared_from_this();
  ++counts_.total;
  ++counts_.active;
  flow->offer.expires_after(limits_.offer_wait);
  flow->offer.async_wait([weak = weak_from_this(), flow](asio::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->forgetUnanswered(flow);
  });
  auto channel = co_await peer_->OpenUdpFlow(flow->visitor);
  flow->offer.cancel();
  if (!channel || flow->ended) {
    if (channel) (*channel)->Close();
    if (!flow->ended) {
      // Refused: the visitor's datagrams are dropped until the refusal idles out.
      flow->refused = true;
      flow->queue.clear();
      flow->idle.Set(relay::Watchdog::Clock::now() + limits_.flow_idle);
      co_await flow->idle.Watch();
    }
  } else {
    flow->channel = std::move(*channel);
    co_await (flowWriter(flow) && flowReader(flow) && flowWatchdog(flow));
  }
  endFlow(flow);
  --counts_.active;
  flow->place.Release();
}

void UdpPublicSocket::forgetUnanswered(const std::shared_ptr<Flow>& flow) {
  // The flow still counts for its source until the answer comes (runFlow closes a late
  // channel at once), so a client that never answers cannot make flows pile up.
  if (!flow->channel && !flow->refused) endFlow(flow);
}

asio::awaitable<void> UdpPublicSocket::flowWriter(std::shared_ptr<Flow> flow) {
  while (!flow->ended) {
    if (flow->queue.empty()) {
      co_await flow->queued.Wait();
      continue;
    }
    Bytes datagram = std::move(flow->queue.front());
    flow->queue.pop_front();
    if (!co_await flow->channel->WriteDatagram(datagram)) break;
  }
  endFlow(flow);
}

asio::awaitable<void> UdpPublicSocket::flowReader(std::shared_ptr<Flow> flow) {
  // Left uninitialised: a flow of small datagrams keeps only the pages it writes resident.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(tunnel::kMaxDatagram);
  const MutableByteView buffer(storage.get(), tunnel::kMaxDatagram);
  while (!flow->ended) {
    auto payload = co_await flow->channel->ReadDatagram(buffer);
    if (!payload || flow->ended || closed_) break;
    flow->idle.Set(relay::Watchdog::Clock::now() + limits_.flow_idle);
    asio::error_code ignored;
    socket_.send_to(asio::buffer(payload->data(), payload->size()), flow->visitor, 0, ignored);
  }
  endFlow(flow);
}

asio::awaitable<void> UdpPublicSocket::flowWatchdog(std::shared_ptr<Flow> flow) {
  co_await flow->idle.Watch();
  endFlow(flow);
}

}  // namespace kx::service
