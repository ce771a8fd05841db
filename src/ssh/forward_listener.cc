// Remote TCP forwarding (RFC 4254 §7), the client's side of it: the "tcpip-forward" request
// and its reply, the "forwarded-tcpip" offers matched to their listener, and the cancel. The
// wire forms are forwarding.h's.

#include <string>
#include <utility>

#include "ssh/connection.h"
#include "ssh/connection_core.h"

namespace kx::ssh {

// ---- ListenerState --------------------------------------------------------------------------

void ListenerState::Shut() {
  if (closed) return;
  closed = true;
  core->RemoveListener(*this);
  // Closing the channels not taken sends their CHANNEL_CLOSE.
  std::deque<Channel> untaken = std::move(channels);
  channels.clear();
  untaken.clear();
  event.Notify();
  core->NotifyRoom();
}

// ---- ForwardListener ------------------------------------------------------------------------

ForwardListener::ForwardListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
ForwardListener::ForwardListener(ForwardListener&& other) noexcept
    : state_(std::move(other.state_)) {}
ForwardListener& ForwardListener::operator=(ForwardListener&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Shut();
    state_ = std::move(other.state_);
  }
  return *this;
}
ForwardListener::~ForwardListener() {
  if (state_) state_->Shut();
}

std::string_view ForwardListener::address() const {
  return state_ ? state_->address : std::string_view();
}
std::uint32_t ForwardListener::port() const { return state_ ? state_->port : 0; }

asio::awaitable<Result<Channel>> ForwardListener::Accept() {
  // The local copy keeps the state alive while this coroutine is suspended, even if the handle is
  // moved from or destroyed meanwhile.
  std::shared_ptr<ListenerState> state = state_;
  if (!state) co_return Fail("forwarding listener closed");
  co_return co_await TakeQueued(state, state->channels, "forwarding listener closed");
}

asio::awaitable<Result<void>> ForwardListener::Close() {
  std::shared_ptr<ListenerState> state = state_;
  if (!state || state->closed) co_return Result<void>{};
  state->Shut();
  Bytes data;
  EncodeForwardRequest(data, state->address, state->port);
  Result<GlobalReply> reply =
      co_await state->core->Request(std::string(kCancelTcpipForward), true, std::move(data), {});
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->accepted) co_return Fail("forward cancel refused");
  co_return Result<void>{};
}

// ---- ConnectionCore: forwarded channels ---------------------------------------------------------

void ConnectionCore::DropForward(ListenerState& listener) {
  listener.Shut();
  Bytes data;
  EncodeForwardRequest(data, listener.address, listener.port);
  // Nobody waits for the outcome, so no reply is asked for: a reply would have to be matched.
  (void)SendGlobal(kCancelTcpipForward, false, data);
}

Result<void> ConnectionCore::onForwardedTcpip(const ChannelOpenMsg& open) {
  auto data = DecodeForwardedTcpip(open.extra);
  if (!data) {
    return SendOpenFailure(open.sender, kOpenConnectFailed, "malformed forwarded-tcpip data");
  }
  if (!IsIpLiteral(data->originator_address) || data->originator_port == 0 ||
      data->originator_port > kMaxPort) {
    return SendOpenFailure(open.sender, kOpenConnectFailed, "originator is not an IP address");
  }
  ListenerState* match = nullptr;
  for (auto& listener : listeners_) {
    if (!listener->closed && listener->address == data->connected_address &&
        listener->port == data->connected_port) {
      match = listener.get();
      break;
    }
  }
  if (!match) {
    return SendOpenFailure(open.sender, kOpenAdministrativelyProhibited, "no forward for address");
  }
  auto channel = ConfirmOffer(open.type, open.extra, open.sender, open.window, open.max_packet);
  if (!channel) return std::unexpected(channel.error());
  match->channels.emplace_back(std::move(*channel));
  match->event.Notify();
  return {};
}

// ---- Connection: the client's request ---------------------------------------------------------

asio::awaitable<Result<ForwardListener>> Connection::ListenRemote(std::string_view address,
                                                                  std::uint32_t port) {
  std::shared_ptr<ConnectionCore> core = core_;
  auto listener = std::make_shared<ListenerState>(core, core->executor());
  listener->address = address;
  Bytes data;
  EncodeForwardRequest(data, address, port);
  // The listener must be in place before the reader handles the next message, which may
  // already be a forwarded channel: hence the check on the reader, as the reply arrives.
  ConnectionCore* raw = core.get();
  auto on_reply = [raw, listener, port](const GlobalReply& reply) {
    if (!reply.accepted) return;
    std::uint32_t bound = port;
    if (auto replied = DecodeBoundPort(reply.data)) {
      bound = *replied;
      if (port != 0 && bound != port) return;
    } else if (port == 0 || !reply.data.empty()) {
      return;  // RFC 4254 §7.1: port 0 must be answered with the bound port
    }
    if (bound == 0 || bound > kMaxPort) return;
    listener->port = bound;
    if (listener->closed) {
      // The caller gave up before this acceptance came: nobody would take its channels.
      raw->DropForward(*listener);
      return;
    }
    listener->active = true;
    raw->AddListener(listener);
  };
  Result<GlobalReply> reply =
      co_await core->Request(std::string(kTcpipForward), true, std::move(data), on_reply);
  if (!reply) {
    // Cancelled or ended. A reply still to come finds the listener closed and undoes the
    // forward; one that came while this coroutine was being cancelled has installed it.
    if (listener->active && !listener->closed) {
      core->DropForward(*listener);
    } else {
      listener->Shut();
    }
    co_return std::unexpected(reply.error());
  }
  if (!reply->accepted) co_return Fail("remote forwarding refused");
  if (!listener->active) co_return Fail("malformed remote forwarding reply");
  co_return ForwardListener(std::move(listener));
}

}  // namespace kx::ssh
