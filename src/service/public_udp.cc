#include "service/public_udp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <map>
#include <memory>

#include "net/event.h"
#include "net/task_group.h"
#include "relay/watchdog.h"
#include "service/admission.h"
#include "service/rate_limiter.h"
#include "tunnel/datagram.h"

namespace kx::service {
namespace {

using asio::experimental::awaitable_operators::operator&&;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The largest UDP payload (IPv6 jumbograms aside): every datagram fits. Over IPv6 a visitor
// can send more than a tunnel frame carries (tunnel::kMaxDatagram); such a datagram is dropped.
constexpr std::size_t kMaxReceived = 65535;  // bytes
// Offers of one flow the client may refuse as full before the refusal stands.
constexpr int kFullRetries = 2;

}  // namespace

// What the socket's coroutines share, and the coroutines themselves: they hold the state, so
// that the socket, which owns them, is never destroyed by one of them ending.
class UdpPublicSocket::State : public std::enable_shared_from_this<State> {
 public:
  State(asio::ip::udp::socket socket, std::shared_ptr<UdpFlowPeer> peer, UdpLimits limits,
        std::shared_ptr<Metrics> metrics);

  asio::any_io_executor executor() { return socket_.get_executor(); }
  std::uint16_t port() const { return port_; }
  VisitorCounts counts() const { return counts_; }
  void Close();
  asio::awaitable<void> receiveLoop();

 private:
  struct Flow;

  asio::awaitable<void> runFlow(std::shared_ptr<Flow> flow);
  asio::awaitable<void> offerThenServe(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowWriter(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowReader(std::shared_ptr<Flow> flow);
  asio::awaitable<void> flowWatchdog(std::shared_ptr<Flow> flow);
  void endFlow(const std::shared_ptr<Flow>& flow);
  void forgetUnanswered(const std::shared_ptr<Flow>& flow);
  void touch(Flow& flow);
  // The flow that matters least (FlowStanding), among those of `network` when given, among
  // those holding an open channel when `holding_channel`; null when there is none.
  std::shared_ptr<Flow> leastImportant(const asio::ip::address* network, bool holding_channel);
  // Waits until the flow may take a channel place and takes it; false when the flow ended.
  asio::awaitable<bool> takeChannelPlace(std::shared_ptr<Flow> flow);
  void releaseChannelPlace(Flow& flow);

  asio::ip::udp::socket socket_;
  std::shared_ptr<UdpFlowPeer> peer_;
  UdpLimits limits_;
  std::shared_ptr<Metrics> metrics_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  VisitorCounts counts_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> flows_;
  // Flows per tunnel and per source network, from the first datagram until the flow ends.
  ConnectionGate places_;
  RateLimiter new_flows_;
  // Channel places taken (open, offered or closing channels), of which the closes under way,
  // and flows waiting for one; room_ is notified when a place is given back.
  std::size_t channels_in_use_ = 0;
  std::size_t closing_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t closes_completed_ = 0;
  net::Event room_;
};

struct UdpPublicSocket::State::Flow {
  Flow(asio::any_io_executor executor, asio::ip::udp::endpoint v, ConnectionGate::Ticket p)
      : visitor(std::move(v)),
        network(SourceNetwork(visitor.address())),
        place(std::move(p)),
        queued(executor),
        idle(executor),
        offer(executor) {}

  asio::ip::udp::endpoint visitor;
  asio::ip::address network;
  ConnectionGate::Ticket place;  // among the tunnel's flows; freed when the flow ends
  FlowStanding standing;
  bool channel_place = false;  // holds one of the tunnel's channel places
  bool closing = false;        // ended while holding it: counted among the closes under way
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
                                                               std::shared_ptr<UdpFlowPeer> peer,
                                                               UdpLimits limits,
                                                               std::shared_ptr<Metrics> metrics) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(where.protocol(), ec);
  if (!ec) socket.bind(where, ec);
  // Datagrams to visitors are sent without waiting: a full send buffer drops one, as the
  // network may.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return Fail("cannot bind public UDP port " + std::to_string(where.port()));
  auto udp = std::make_shared<UdpPublicSocket>(
      std::make_shared<State>(std::move(socket), std::move(peer), limits, std::move(metrics)));
  udp->tasks_.Spawn(udp->state_->receiveLoop());
  return udp;
}

UdpPublicSocket::UdpPublicSocket(std::shared_ptr<State> state)
    : state_(std::move(state)), tasks_(state_->executor()) {}

UdpPublicSocket::~UdpPublicSocket() { Close(); }

std::uint16_t UdpPublicSocket::port() const { return state_->port(); }

VisitorCounts UdpPublicSocket::counts() const { return state_->counts(); }

void UdpPublicSocket::Close() {
  state_->Close();
  // What ending the flows does not end: a flow whose channel the peer has not given yet.
  tasks_.Cancel();
}

asio::awaitable<void> UdpPublicSocket::Join() { co_await tasks_.Join(); }

UdpPublicSocket::State::State(asio::ip::udp::socket socket, std::shared_ptr<UdpFlowPeer> peer,
                              UdpLimits limits, std::shared_ptr<Metrics> metrics)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      limits_(limits),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
      places_(HardCap(limits.flows, limits.flows_per_source)),
      new_flows_(limits.new_flow_burst, limits.new_flow_interval, RateLimiter::Clock::now()),
      room_(socket_.get_executor()) {
  port_ = socket_.local_endpoint().port();
}

void UdpPublicSocket::State::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
  auto flows = flows_;
  for (auto& [visitor, flow] : flows) endFlow(flow);
}

void UdpPublicSocket::State::endFlow(const std::shared_ptr<Flow>& flow) {
  if (!flow->ended) {
    flow->ended = true;
    flow->queue.clear();
    flow->queued.Notify();
    flow->idle.Stop();
    if (flow->channel) flow->channel->Close();
    flow->place.Release();
    if (flow->channel_place && !flow->closing) {
      flow->closing = true;
      ++closing_;
    }
    // A flow waiting for a channel place wakes and sees its end.
    room_.Notify();
  }
  auto it = flows_.find(flow->visitor);
  if (it != flows_.end() && it->second == flow) flows_.erase(it);
}

void UdpPublicSocket::State::touch(Flow& flow) {
  flow.standing.last_used = relay::Watchdog::Clock::now();
  flow.idle.Set(flow.standing.last_used +
                (flow.standing.established() ? limits_.flow_idle : limits_.new_flow_idle));
}

std::shared_ptr<UdpPublicSocket::State::Flow> UdpPublicSocket::State::leastImportant(
    const asio::ip::address* network, bool holding_channel) {
  std::shared_ptr<Flow> least;
  for (const auto& [visitor, flow] : flows_) {
    if (network && flow->network != *network) continue;
    if (holding_channel && !flow->channel_place) continue;
    if (!least || MattersLess(flow->standing, least->standing)) least = flow;
  }
  return least;
}

asio::awaitable<bool> UdpPublicSocket::State::takeChannelPlace(std::shared_ptr<Flow> flow) {
  ++waiting_;
  while (!flow->ended && !closed_ && channels_in_use_ >= limits_.channels) {
    // Each waiting flow has one close under way for it: the channel of the flow that matters
    // least, which gives its place back once the client's close arrives.
    if (closing_ < waiting_) {
      if (auto victim = leastImportant(nullptr, true)) {
        metrics_->Evicted(Eviction::kChannels);
        endFlow(victim);
      }
    }
    co_await room_.Wait();
  }
  --waiting_;
  if (flow->ended || closed_) co_return false;
  ++channels_in_use_;
  flow->channel_place = true;
  co_return true;
}

void UdpPublicSocket::State::releaseChannelPlace(Flow& flow) {
  if (!flow.channel_place) return;
  flow.channel_place = false;
  --channels_in_use_;
  if (flow.closing) {
    flow.closing = false;
    --closing_;
    ++closes_completed_;
  }
  room_.Notify();
}

asio::awaitable<void> UdpPublicSocket::State::receiveLoop() {
  auto self = shared_from_this();
  // Cancelled by Close(), the loop still awaits its flows: the cancellation makes what it
  // awaits fail rather than throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Owned by this frame, which outlives them: every flow's coroutine.
  net::TaskGroup flows(socket_.get_executor());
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
      // Past the tunnel's rate of new flows the datagram is dropped, and evicts nothing.
      if (!new_flows_.Take(RateLimiter::Clock::now())) {
        metrics_->Refused(Limit::kUdpNewFlows);
        continue;
      }
      auto place = places_.Admit(from.address(), 0);
      if (!place) {
        // A source at its share gives up its own flow that matters least; otherwise the tunnel's.
        const auto network = SourceNetwork(from.address());
        const bool source_full = places_.held_from(network) >= limits_.flows_per_source;
        if (auto victim = leastImportant(source_full ? &network : nullptr, false)) {
          metrics_->Evicted(source_full ? Eviction::kPerSource : Eviction::kFlows);
          endFlow(victim);
        }
        place = places_.Admit(from.address(), 0);
        if (!place) {
          metrics_->Refused(Limit::kUdpFlows);
          continue;
        }
      }
      auto flow = std::make_shared<Flow>(socket_.get_executor(), from, std::move(*place));
      it = flows_.emplace(from, flow).first;
      flows.Spawn(runFlow(flow));
    }
    Flow& flow = *it->second;
    if (flow.refused) continue;
    ++flow.standing.from_visitor;
    touch(flow);
    if (flow.queue.size() >= limits_.flow_queue) continue;
    flow.queue.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    flow.queued.Notify();
  }
  co_await flows.Join();
}

asio::awaitable<void> UdpPublicSocket::State::runFlow(std::shared_ptr<Flow> flow) {
  auto self = shared_from_this();
  ++counts_.total;
  ++counts_.active;
  metrics_->udp_flows_total.Add();
  metrics_->udp_flows.Up();
  try {
    co_await offerThenServe(flow);
  } catch (const std::exception&) {
    // Cancelled by Close(): what the flow waited on threw the cancellation (several at once
    // from its writer, reader and watchdog).
  }
  flow->offer.cancel();
  endFlow(flow);
  // The reader has seen the channel's end: the client has let the place go.
  releaseChannelPlace(*flow);
  --counts_.active;
  metrics_->udp_flows.Down();
}

asio::awaitable<void> UdpPublicSocket::State::offerThenServe(std::shared_ptr<Flow> flow) {
  // The deadline covers the wait for a channel place and the offer.
  flow->offer.expires_after(limits_.offer_wait);
  flow->offer.async_wait([weak = weak_from_this(), flow](asio::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->forgetUnanswered(flow);
  });
  Result<std::unique_ptr<FlowChannel>> channel = Fail("flow ended");
  bool client_full = false;
  for (int offers = 0; co_await takeChannelPlace(flow); ++offers) {
    client_full = false;
    channel = co_await peer_->OpenUdpFlow(flow->visitor, client_full);
    if (channel || !client_full || offers == kFullRetries || flow->ended) break;
    // The client has not let a closed flow's place go yet: ask again once the next close
    // completes (or the offer's deadline ends the flow).
    releaseChannelPlace(*flow);
    const std::uint64_t seen = closes_completed_;
    while (closes_completed_ == seen && !flow->ended && !closed_) co_await room_.Wait();
  }
  flow->offer.cancel();
  // A refused offer holds no channel at the client.
  if (!channel) releaseChannelPlace(*flow);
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
    // The wait for the channel is not idleness: the limit starts again now.
    touch(*flow);
    co_await (flowWriter(flow) && flowReader(flow) && flowWatchdog(flow));
  }
}

void UdpPublicSocket::State::forgetUnanswered(const std::shared_ptr<Flow>& flow) {
  // The channel place stays taken until the answer comes (runFlow closes a late channel at
  // once), so a client that never answers cannot make offers pile up.
  if (!flow->channel && !flow->refused) endFlow(flow);
}

asio::awaitable<void> UdpPublicSocket::State::flowWriter(std::shared_ptr<Flow> flow) {
  while (!flow->ended) {
    if (flow->queue.empty()) {
      co_await flow->queued.Wait();
      continue;
    }
    Bytes datagram = std::move(flow->queue.front());
    flow->queue.pop_front();
    if (!co_await flow->channel->WriteDatagram(datagram)) break;
    metrics_->visitor_to_client_bytes.Add(datagram.size());
  }
  endFlow(flow);
}

asio::awaitable<void> UdpPublicSocket::State::flowReader(std::shared_ptr<Flow> flow) {
  // Left uninitialised: a flow of small datagrams keeps only the pages it writes resident.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(tunnel::kMaxDatagram);
  const MutableByteView buffer(storage.get(), tunnel::kMaxDatagram);
  while (!flow->ended) {
    auto payload = co_await flow->channel->ReadDatagram(buffer);
    if (!payload || flow->ended || closed_) break;
    ++flow->standing.from_target;
    touch(*flow);
    asio::error_code send_ec;
    socket_.send_to(asio::buffer(payload->data(), payload->size()), flow->visitor, 0, send_ec);
    if (!send_ec) metrics_->client_to_visitor_bytes.Add(payload->size());
  }
  endFlow(flow);
}

asio::awaitable<void> UdpPublicSocket::State::flowWatchdog(std::shared_ptr<Flow> flow) {
  co_await flow->idle.Watch();
  endFlow(flow);
}

}  // namespace kx::service
