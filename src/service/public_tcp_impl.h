#pragma once

// The members of BasicTcpPublicListener (public_tcp.h), for the files that instantiate it:
// public_tcp.cc for the service's SSH channels, the listener's tests for loopback sockets.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <set>

#include "net/task_group.h"
#include "relay/stream_relay.h"
#include "relay/watchdog.h"
#include "service/admission.h"
#include "service/public_tcp.h"

namespace kx::service {

inline constexpr auto kListenerTuple = asio::experimental::as_tuple(asio::use_awaitable);
/// The largest read of a visitor's relay, each way, in bytes (see relayThenStopWatch).
inline constexpr std::size_t kVisitorCopyChunk = 32 << 10;

// What the listener's coroutines share, and the coroutines themselves: they hold the state, so
// that the listener, which owns them, is never destroyed by one of them ending.
template <class Channel, class Stream>
struct BasicTcpPublicListener<Channel, Stream>::State : std::enable_shared_from_this<State> {
  struct Visitor {
    Visitor(Stream s, asio::ip::tcp::endpoint c)
        : socket(std::move(s)), client(c), idle(socket.get_executor()) {}
    Stream socket;
    asio::ip::tcp::endpoint client;  // the socket's peer, or the client a proxy's header named
    std::optional<ConnectionGate::Ticket> place;  // freed when the visitor's coroutine ends
    // While it waits for a place: its place among the waiting, and the wait.
    std::optional<ConnectionGate::Ticket> waiting;
    std::optional<asio::steady_timer> wait;
    std::optional<Channel> channel;
    relay::Watchdog idle;
    bool offer_expired = false;

    void Close() {
      relay::CloseStream(socket);
      if (channel) relay::CloseStream(*channel);
      if (wait) wait->cancel();
    }
  };

  State(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Peer> peer, TcpLimits limits,
        std::vector<Network> proxies, std::shared_ptr<Metrics> metrics)
      : acceptor_(std::move(acceptor)),
        peer_(std::move(peer)),
        limits_(limits),
        proxies_(std::move(proxies)),
        metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
        places_(HardCap(limits.visitors, limits.visitors_per_source)),
        waiting_(HardCap(limits.waiting, limits.waiting_per_source)),
        reading_(HardCap(limits.visitors, limits.visitors)),
        port_(boundPort(acceptor_)) {}

  static std::uint16_t boundPort(const asio::ip::tcp::acceptor& acceptor) {
    asio::error_code ec;
    const auto where = acceptor.local_endpoint(ec);
    return ec ? 0 : where.port();
  }

  void Close();
  asio::awaitable<void> acceptLoop();
  std::shared_ptr<Visitor> admit(Stream socket, const asio::ip::tcp::endpoint& client);
  // admit() for a socket of the listener's own acceptor: a listener of streams that another
  // listener accepted (Adopt) has none open, so this is never called there.
  std::shared_ptr<Visitor> admitAccepted(asio::ip::tcp::socket socket,
                                         const asio::ip::tcp::endpoint& client) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      return admit(std::move(socket), client);
    } else {
      return nullptr;
    }
  }
  asio::awaitable<void> serveProxied(asio::ip::tcp::socket socket, ConnectionGate::Ticket reading);
  asio::awaitable<void> serve(std::shared_ptr<Visitor> visitor);
  asio::awaitable<void> waitForPlace(std::shared_ptr<Visitor> visitor);
  void handOutPlaces();
  // Counts a visitor closed for want of a place, by the share that was full.
  void refused(const asio::ip::address& source);
  asio::awaitable<void> offerThenRelay(std::shared_ptr<Visitor> visitor);
  asio::awaitable<void> relayThenStopWatch(std::shared_ptr<Visitor> visitor, relay::PairIdle& idle);
  asio::awaitable<void> closeWhenIdle(std::shared_ptr<Visitor> visitor);

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Peer> peer_;
  TcpLimits limits_;
  std::vector<Network> proxies_;  // whose connections begin with a PROXY protocol header
  std::shared_ptr<Metrics> metrics_;
  ConnectionGate places_;   // visitors per tunnel and per source network
  ConnectionGate waiting_;  // visitors waiting for a place, the same way
  ConnectionGate reading_;  // connections from proxies whose header is being read
  std::list<std::shared_ptr<Visitor>> waiters_;  // in order of arrival
  std::uint16_t port_ = 0;
  bool closed_ = false;
  VisitorCounts counts_;
  std::set<std::shared_ptr<Visitor>> visitors_;
};

template <class Channel, class Stream>
Result<std::shared_ptr<BasicTcpPublicListener<Channel, Stream>>>
BasicTcpPublicListener<Channel, Stream>::Open(asio::any_io_executor executor,
                                              asio::ip::tcp::endpoint where,
                                              std::shared_ptr<Peer> peer, TcpLimits limits,
                                              std::vector<Network> proxies,
                                              std::shared_ptr<Metrics> metrics) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen on public TCP port " + std::to_string(where.port()));
  auto listener = std::make_shared<BasicTcpPublicListener>(std::make_shared<State>(
      std::move(acceptor), std::move(peer), limits, std::move(proxies), std::move(metrics)));
  listener->tasks_.Spawn(listener->state_->acceptLoop());
  return listener;
}

template <class Channel, class Stream>
std::shared_ptr<BasicTcpPublicListener<Channel, Stream>>
BasicTcpPublicListener<Channel, Stream>::OpenAdopting(asio::any_io_executor executor,
                                                      std::uint16_t port,
                                                      std::shared_ptr<Peer> peer, TcpLimits limits,
                                                      std::shared_ptr<Metrics> metrics) {
  auto state = std::make_shared<State>(asio::ip::tcp::acceptor(executor), std::move(peer), limits,
                                       std::vector<Network>{}, std::move(metrics));
  state->port_ = port;
  return std::make_shared<BasicTcpPublicListener>(std::move(state));
}

template <class Channel, class Stream>
void BasicTcpPublicListener<Channel, Stream>::Adopt(Stream stream,
                                                    const asio::ip::tcp::endpoint& client) {
  if (state_->closed_) return;
  auto visitor = state_->admit(std::move(stream), client);
  if (visitor) tasks_.Spawn(state_->serve(visitor));
}

template <class Channel, class Stream>
BasicTcpPublicListener<Channel, Stream>::BasicTcpPublicListener(std::shared_ptr<State> state)
    : state_(std::move(state)), tasks_(state_->acceptor_.get_executor()) {}

template <class Channel, class Stream>
BasicTcpPublicListener<Channel, Stream>::~BasicTcpPublicListener() {
  Close();
}

template <class Channel, class Stream>
std::uint16_t BasicTcpPublicListener<Channel, Stream>::port() const {
  return state_->port_;
}

template <class Channel, class Stream>
VisitorCounts BasicTcpPublicListener<Channel, Stream>::counts() const {
  return state_->counts_;
}

template <class Channel, class Stream>
void BasicTcpPublicListener<Channel, Stream>::Close() {
  state_->Close();
  // What closing does not end: a visitor whose channel the peer has not given yet.
  tasks_.Cancel();
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::Join() {
  co_await tasks_.Join();
}

template <class Channel, class Stream>
void BasicTcpPublicListener<Channel, Stream>::State::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  // Copy: closing lets visitor coroutines finish and erase themselves.
  auto visitors = visitors_;
  for (const auto& visitor : visitors) visitor->Close();
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::acceptLoop() {
  auto self = this->shared_from_this();
  // Cancelled by Close(), the loop still awaits its visitors: the cancellation makes what it
  // awaits fail rather than throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Owned by this frame, which outlives them: every visitor's coroutine.
  net::TaskGroup visitors(acceptor_.get_executor());
  while (!closed_) {
    // A failed accept (say, out of descriptors) does not end the tunnel; the closed acceptor
    // is the only way out.
    auto accepted = co_await AcceptNext(acceptor_, kAcceptBackoff);
    if (!accepted || closed_) break;
    asio::ip::tcp::socket socket = std::move(*accepted);
    asio::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    if (AnyContains(proxies_, remote.address())) {
      // The shares count the client the header names, once it is read; meanwhile the
      // connection holds a place among the headers being read, or is closed at once.
      auto reading = reading_.Admit(remote.address(), 0);
      if (!reading) metrics_->Refused(Limit::kTcpVisitors);
      if (reading) visitors.Spawn(serveProxied(std::move(socket), std::move(*reading)));
      continue;
    }
    auto visitor = admitAccepted(std::move(socket), remote);
    if (visitor) visitors.Spawn(serve(visitor));
  }
  co_await visitors.Join();
}

template <class Channel, class Stream>
auto BasicTcpPublicListener<Channel, Stream>::State::admit(Stream socket,
                                                           const asio::ip::tcp::endpoint& client)
    -> std::shared_ptr<Visitor> {
  auto place = places_.Admit(client.address(), 0);
  // Past its source's share or the tunnel's, a visitor waits a moment for a place, if there is
  // room among the waiting; otherwise it is closed before a byte, its descriptor freed.
  auto waiting =
      !place && limits_.place_wait.count() > 0 ? waiting_.Admit(client.address(), 0) : std::nullopt;
  if (!place && !waiting) {
    refused(client.address());
    return nullptr;
  }
  asio::error_code ignored;
  TcpOf(socket).set_option(asio::ip::tcp::no_delay(true), ignored);
  auto visitor = std::make_shared<Visitor>(std::move(socket), client);
  visitor->place = std::move(place);
  visitor->waiting = std::move(waiting);
  visitors_.insert(visitor);
  return visitor;
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::serveProxied(
    asio::ip::tcp::socket socket, ConnectionGate::Ticket reading) {
  auto self = this->shared_from_this();
  // Cancelled by Close(), the read fails rather than throws.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A header that has not come when an offer would have been given up closes the visitor.
  const auto client = co_await ReadProxyHeader(socket, limits_.offer_wait);
  reading.Release();
  if (!client || closed_) co_return;
  auto visitor = admitAccepted(std::move(socket), *client);
  if (visitor) co_await serve(visitor);
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::serve(
    std::shared_ptr<Visitor> visitor) {
  auto self = this->shared_from_this();
  bool counted = false;
  try {
    if (!visitor->place) co_await waitForPlace(visitor);
    if (!visitor->place && !closed_) refused(visitor->client.address());
    if (visitor->place && !closed_) {
      ++counts_.total;
      ++counts_.active;
      metrics_->tcp_visitors_total.Add();
      metrics_->tcp_visitors.Up();
      counted = true;
      co_await offerThenRelay(visitor);
    }
  } catch (const std::exception&) {
    // Cancelled by Close(): what the visitor waited on threw the cancellation (several at once
    // from a relay's two directions).
  }
  visitor->Close();
  visitors_.erase(visitor);
  waiters_.remove(visitor);
  visitor->waiting.reset();
  if (counted) {
    --counts_.active;
    metrics_->tcp_visitors.Down();
  }
  if (visitor->place) {
    visitor->place.reset();
    handOutPlaces();
  }
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::waitForPlace(
    std::shared_ptr<Visitor> visitor) {
  // Woken early by handOutPlaces, which gives it a place, or by Close().
  visitor->wait.emplace(visitor->socket.get_executor(), limits_.place_wait);
  waiters_.push_back(visitor);
  co_await visitor->wait->async_wait(kListenerTuple);
  waiters_.remove(visitor);
  visitor->waiting.reset();
}

template <class Channel, class Stream>
void BasicTcpPublicListener<Channel, Stream>::State::refused(const asio::ip::address& source) {
  metrics_->Refused(places_.SourceFull(source) ? Limit::kTcpVisitorsPerSource
                                               : Limit::kTcpVisitors);
}

template <class Channel, class Stream>
void BasicTcpPublicListener<Channel, Stream>::State::handOutPlaces() {
  // The longest waiting first, each as its source's share allows.
  for (auto it = waiters_.begin(); it != waiters_.end() && places_.held() < limits_.visitors;) {
    auto place = places_.Admit((*it)->client.address(), 0);
    if (!place) {
      ++it;
      continue;
    }
    (*it)->place = std::move(place);
    (*it)->wait->cancel();
    it = waiters_.erase(it);
  }
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::offerThenRelay(
    std::shared_ptr<Visitor> visitor) {
  // A visitor gone already (its socket has no peer any more) gets no offer.
  asio::error_code ec;
  TcpOf(visitor->socket).remote_endpoint(ec);
  if (ec || closed_) co_return;
  // An offer the client leaves unanswered closes the visitor, freeing its descriptor; its
  // place is held until the answer comes.
  asio::steady_timer offer(visitor->socket.get_executor(), limits_.offer_wait);
  offer.async_wait([visitor](asio::error_code timer_ec) {
    if (timer_ec) return;
    visitor->offer_expired = true;
    relay::CloseStream(visitor->socket);
  });
  auto channel = co_await peer_->OpenTcpVisitor(port_, visitor->client);
  offer.cancel();
  if (channel && !closed_ && !visitor->offer_expired) {
    visitor->channel.emplace(std::move(*channel));
    relay::PairIdle idle(visitor->idle, limits_.idle, limits_.half_closed_idle);
    using asio::experimental::awaitable_operators::operator&&;
    co_await (relayThenStopWatch(visitor, idle) && closeWhenIdle(visitor));
  } else if (channel) {
    relay::CloseStream(*channel);
  }
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::relayThenStopWatch(
    std::shared_ptr<Visitor> visitor, relay::PairIdle& idle) {
  // Reads of at most 32 KiB: a visitor whose client has stopped reading holds what one read
  // took, so this is what each of up to 32 visitors per source can pin in kxd beyond the
  // channel's window (128 KiB reads would make a stalled session cost over 2 MiB).
  relay::PairBuffers buffers{kVisitorCopyChunk};
  co_await relay::RelayPair(
      visitor->socket, *visitor->channel, buffers, relay::PairEnd::kCloseOnFailure, &idle,
      metrics_->visitor_to_client_bytes.cell(), metrics_->client_to_visitor_bytes.cell());
  visitor->idle.Stop();
}

template <class Channel, class Stream>
asio::awaitable<void> BasicTcpPublicListener<Channel, Stream>::State::closeWhenIdle(
    std::shared_ptr<Visitor> visitor) {
  // Closing both ends the relay, whichever way it waits.
  // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a named result, not a
  // co_await in an if condition).
  const bool passed = co_await visitor->idle.Watch();
  if (passed) visitor->Close();
}

}  // namespace kx::service
