#include "client/attempt.h"

// A standard header before any Asio header (see ssh/socket_link.h).
#include <cstddef>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "crypto/util.h"
#include "net/address.h"
#include "net/dial.h"
#include "net/task_group.h"
#include "ssh/forwarding.h"
#include "ssh/host_key.h"
#include "ssh/socket_link.h"
#include "tunnel/names.h"

namespace kx::client {
namespace {

using asio::ip::tcp;

// The host key's bytes: standard Base64 with padding (RFC 4648 §4). Line breaks are skipped
// first, as common decoders do for a key copied from a text file.
std::optional<Bytes> decodeHostKey(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  return Base64Decode(clean);
}

// The keep-alive task's state, shared with the attempt (which stops it) and with the reply
// timer (which closes the connection when it expires).
struct KeepAlive {
  explicit KeepAlive(const asio::any_io_executor& executor) : tick(executor) {}
  asio::steady_timer tick;
  bool stopped = false;

  /// The stop signal: ends the task at its next wait.
  void Stop() {
    stopped = true;
    tick.cancel();
  }
};

// Sends "keepalive@openssh.com" every `period`; a request without a reply within `reply_limit`
// has the connection closed, and a failed request closes it and ends the task. At most one
// request is outstanding, since each waits for its reply before the next tick is awaited.
asio::awaitable<void> keepAlive(std::shared_ptr<KeepAlive> state,
                                std::shared_ptr<ssh::Connection> connection, AttemptTiming timing) {
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    next += std::chrono::duration_cast<asio::steady_timer::duration>(timing.keepalive_period);
    state->tick.expires_at(next);
    std::error_code ignored;
    co_await state->tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (state->stopped) co_return;
    // A tick that came late (the previous reply took long) is not made up for.
    auto now = asio::steady_timer::clock_type::now();
    if (next < now) next = now;

    auto reply_timer = std::make_shared<asio::steady_timer>(state->tick.get_executor());
    reply_timer->expires_after(timing.keepalive_reply);
    reply_timer->async_wait([connection, reply_timer](std::error_code ec) {
      if (!ec) connection->Close();
    });
    auto reply = co_await connection->GlobalRequest(ssh::kKeepAliveRequest, true);
    reply_timer->cancel();
    if (!reply) {
      connection->Close();
      co_return;
    }
    if (state->stopped) co_return;
  }
}

// The handshake's three outcomes by the failure's kind (RFC 4252 §5.1: no method left; RFC
// 4253 §7/§8: the host key refused or no host key algorithm shared; anything else). A server
// that disconnects is read by its own words, which may say either: the service words its
// refusals for people to read, whatever reason code it sends. This is the one place where kx
// reads a peer's words; everything else decides by an error's kind or the peer's code.
Error handshakeFailure(const Error& failure) {
  auto says = [&](std::string_view phrase) {
    return failure.kind() == ErrorKind::kPeerDisconnected &&
           failure.peer_words().find(phrase) != std::string::npos;
  };
  if (failure.kind() == ErrorKind::kAuthenticationRefused || says("unable to authenticate")) {
    return Error::Permanent(std::string(kCodeRefusedMessage));
  }
  if (failure.kind() == ErrorKind::kHostKeyRefused || says("host key")) {
    return Error::Permanent(std::string(kHostKeyMismatchMessage));
  }
  return Error::Plain(std::string(kHandshakeFailedMessage));
}

// Holds a relay's listener or offer queue for as long as the relay runs.
template <class Source, class Relay>
asio::awaitable<void> runRelay(Relay relay, net::ContextPtr context, std::shared_ptr<Source> source,
                               std::string target) {
  co_await relay(std::move(context), *source, std::move(target));
}

// What one attempt has made so far, released by cleanUp in reverse order.
struct AttemptState {
  explicit AttemptState(const asio::any_io_executor& executor) : tasks(executor) {}
  // The relay task and the keep-alive task: the clean-up awaits their end, so none outlives
  // the attempt. (The relay in turn joins its visitor tasks before it returns.)
  net::TaskGroup tasks;
  net::ContextPtr context;
  std::shared_ptr<ssh::Connection> connection;
  net::Context::HookRegistration hook;
  std::shared_ptr<ssh::ForwardListener> listener;
  std::shared_ptr<ssh::OfferQueue> offers;
  std::shared_ptr<KeepAlive> keep_alive;
};

class Attempter {
 public:
  Attempter(Relays relays, AttemptTiming timing) : relays_(std::move(relays)), timing_(timing) {}

  asio::awaitable<Result<void>> once(net::ContextPtr parent, ReadyCallback ready,
                                     const Config& config) {
    AttemptState state(co_await asio::this_coro::executor);
    state.context = parent->Child();
    Error error = co_await steps(state, ready, config);
    co_await cleanUp(state);
    co_return std::unexpected(std::move(error));
  }

 private:
  // Steps 2 to 14 of an attempt; returns why it ended.
  asio::awaitable<Error> steps(AttemptState& state, const ReadyCallback& ready,
                               const Config& config) {
    auto executor = co_await asio::this_coro::executor;

    // client::Connection is the metadata lookup; ssh::Connection, below, the SSH connection.
    auto info = co_await client::Connection(state.context, config.Server, timing_.metadata);
    if (!info) co_return info.error();

    auto key_bytes = decodeHostKey(info->HostKey);
    if (!key_bytes || !ssh::ParsePublicKey(*key_bytes)) {
      co_return Error::Permanent(std::string(kHostKeyMetadataMessage));
    }

    auto endpoint = net::SplitHostPort(info->Address);
    auto socket =
        co_await net::DialTcp(state.context, endpoint->first, endpoint->second, timing_.dial);
    if (!socket) co_return Error::Plain(std::string(kServerUnavailableMessage));

    ssh::ClientConfig ssh_config;
    ssh_config.user = config.Protocol;
    ssh_config.password = crypto::SecretBytes(AsBytes(config.Code));
    ssh_config.host_key = std::move(*key_bytes);
    // The attempt's cancellation and the handshake's deadline end the handshake at once.
    // A named value. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a braced
    // temporary inside co_await).
    ssh::HandshakeBounds bounds{state.context, timing_.handshake};
    auto link = co_await ssh::ClientHandshake(std::move(*socket), std::move(ssh_config), bounds);
    if (!link) co_return handshakeFailure(link.error());

    state.connection = std::make_shared<ssh::Connection>(executor, std::move(*link));
    // Registered after the context's cancellation, the hook runs at once.
    state.hook = state.context->OnCancel([connection = state.connection] { connection->Close(); });

    if (config.Protocol == "udp") {
      // Registered before the request, so that offers sent right after the acceptance queue up.
      auto offers = state.connection->RegisterChannelType(tunnel::kUdpChannelType);
      if (!offers) co_return offers.error();
      state.offers = std::make_shared<ssh::OfferQueue>(std::move(*offers));
      // The layout of "tcpip-forward" (RFC 4254 §7.1): bind every address, any port.
      Bytes attach;
      ssh::EncodeForwardRequest(attach, ssh::kBindAnyAddress, 0);
      auto reply =
          co_await state.connection->GlobalRequest(tunnel::kUdpForwardRequest, true, attach);
      if (!reply) co_return reply.error();
      if (!reply->accepted) co_return Error::Permanent(std::string(kAttachRefusedMessage));
      if (relays_.udp) {
        state.tasks.Spawn(runRelay(relays_.udp, state.context, state.offers, config.Target));
      }
    } else {
      auto listener = co_await state.connection->ListenRemote(ssh::kBindAnyAddress, 0);
      if (!listener) co_return Error::Permanent(std::string(kAttachRefusedMessage));
      state.listener = std::make_shared<ssh::ForwardListener>(std::move(*listener));
      if (relays_.tcp) {
        state.tasks.Spawn(runRelay(relays_.tcp, state.context, state.listener, config.Target));
      }
    }

    auto address = co_await state.connection->GlobalRequest(tunnel::kTunnelInfoRequest, true);
    if (!address) co_return address.error();
    if (!address->accepted || address->data.size() > kMaxAddressBytes) {
      co_return Error::Plain(std::string(kAddressUnavailableMessage));
    }
    ready(std::string(address->data.begin(), address->data.end()));

    state.keep_alive = std::make_shared<KeepAlive>(executor);
    state.tasks.Spawn(keepAlive(state.keep_alive, state.connection, timing_));

    co_return co_await state.connection->Wait();
  }

  // Releases what the attempt made, in reverse order; every outcome is ignored.
  static asio::awaitable<void> cleanUp(AttemptState& state) {
    if (state.keep_alive) state.keep_alive->Stop();
    // Sends "cancel-tcpip-forward" and waits for its reply, which reaches a live service only
    // when the address request failed; after the connection's end it fails at once.
    if (state.listener) (void)co_await state.listener->Close();
    if (state.connection) state.connection->Close();
    state.hook.Withdraw();
    state.context->Cancel();
    // The keep-alive task has its stop signal and the relay loop has lost its listener or
    // queue: both are ending. Cancelling is only the backstop; the wait is the guarantee.
    co_await state.tasks.CancelAndWait();
  }

  Relays relays_;
  AttemptTiming timing_;
};

}  // namespace

Attempt MakeAttempt(Relays relays, AttemptTiming timing) {
  auto attempter = std::make_shared<Attempter>(std::move(relays), timing);
  return [attempter](net::ContextPtr context, ReadyCallback ready,
                     const Config& config) -> asio::awaitable<Result<void>> {
    return attempter->once(std::move(context), std::move(ready), config);
  };
}

}  // namespace kx::client
