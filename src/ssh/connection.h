#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/channel.h"
#include "ssh/connection_messages.h"
#include "ssh/forwarding.h"
#include "ssh/message_link.h"
#include "ssh/receive_window.h"
#include "ssh/role.h"

namespace kx::ssh {

class ConnectionCore;
struct ListenerState;
struct OfferQueueState;
struct OfferState;

/// The reply to a global request (RFC 4254 §4).
struct GlobalReply {
  bool accepted = false;
  /// The response data of SSH_MSG_REQUEST_SUCCESS; empty on failure.
  Bytes data;
};

/// Answers one global request of the peer (server role). The views live until the answer.
/// It runs on the connection's reader, so it must not wait for anything of this connection.
using GlobalRequestHandler =
    std::function<asio::awaitable<GlobalReply>(std::string_view name, ByteView data)>;

/// Settings of a connection; the defaults are what the programs use.
struct ConnectionOptions {
  /// Which end we are; decides how the peer's global requests and forwarded channels are met.
  Role role = Role::kClient;
  /// Server role: the handler of the peer's global requests; without one, each is refused.
  GlobalRequestHandler global_requests;
  /// The receive windows we advertise (RFC 4254 §5.2): each channel starts at windows.initial,
  /// buffers at most its window, and is topped up once half of it has been read; windows grow
  /// for readers that keep up with a long path, within a budget per connection (see
  /// WindowLimits).
  WindowLimits windows;
  /// Largest channel data per packet we accept, in bytes: a 256 KiB packet less the channel
  /// data header, padding and length fields (RFC 4253 §6.1).
  std::uint32_t max_packet = (256u << 10) - 512;
  /// Untaken offers (or forwarded channels) a queue (or listener) holds before the reader
  /// stops taking channel offers of any type.
  std::size_t offer_queue_limit = 16;
  /// Channels we have closed whose CHANNEL_CLOSE the peer has not yet sent (RFC 4254 §5.3).
  /// Each keeps its state until that answer; a peer that never answers would grow us without
  /// bound, so one more than this ends the connection with a protocol error.
  std::size_t max_closing_channels = 1024;
};

/// A channel offer of a registered type, not yet answered. Move-only; dropping it unanswered
/// rejects it with SSH_OPEN_CONNECT_FAILED.
class ChannelOffer {
 public:
  ChannelOffer() = default;
  explicit ChannelOffer(std::shared_ptr<OfferState> state);
  ChannelOffer(ChannelOffer&&) noexcept;
  ChannelOffer& operator=(ChannelOffer&&) noexcept;
  ~ChannelOffer();

  std::string_view type() const;
  /// The channel-type-specific data of the open message.
  ByteView extra_data() const;
  /// Confirms the channel (RFC 4254 §5.1) and returns it. Fails when already answered or the
  /// connection has ended.
  Result<Channel> Accept();
  /// Sends SSH_MSG_CHANNEL_OPEN_FAILURE with `reason`, `description` and language tag "en".
  Result<void> Reject(std::uint32_t reason, std::string_view description);

 private:
  std::shared_ptr<OfferState> state_;
};

/// The offers of one registered channel type, in arrival order. Closed when the connection
/// ends. Used from the io thread; one coroutine at a time may wait in Next().
///
/// While the queue holds its limit of untaken offers, the connection stops reading its peer
/// altogether: the data of every open channel waits too. A consumer must therefore take each
/// offer as soon as it comes and accept, reject or later close it, never leave offers queued
/// until channels it serves have ended (those channels' data would never arrive).
class OfferQueue {
 public:
  OfferQueue() = default;
  explicit OfferQueue(std::shared_ptr<OfferQueueState> state);
  OfferQueue(OfferQueue&&) noexcept;
  OfferQueue& operator=(OfferQueue&&) noexcept;
  /// Closes the queue.
  ~OfferQueue();

  /// The next offer; fails with "offer queue closed" once the queue is closed or the
  /// connection has ended and no offer is left.
  asio::awaitable<Result<ChannelOffer>> Next();
  /// Unregisters the type and rejects the offers still queued. Idempotent.
  void Close();

 private:
  std::shared_ptr<OfferQueueState> state_;
};

/// A remote TCP forward (RFC 4254 §7.1) from the client's side: one accepted channel per
/// matching "forwarded-tcpip" offer. Used from the io thread. Like an OfferQueue, a listener
/// whose untaken channels reach their limit stops the connection's reading: take each at once.
class ForwardListener {
 public:
  ForwardListener() = default;
  explicit ForwardListener(std::shared_ptr<ListenerState> state);
  ForwardListener(ForwardListener&&) noexcept;
  ForwardListener& operator=(ForwardListener&&) noexcept;
  /// Stops matching offers (without a cancel request; use Close() for that).
  ~ForwardListener();

  /// The address as requested and the port the server bound.
  std::string_view address() const;
  std::uint32_t port() const;

  /// The next forwarded channel, already confirmed. Fails with "forwarding listener closed"
  /// once the listener is closed or the connection has ended.
  asio::awaitable<Result<Channel>> Accept();
  /// Stops matching, closes channels not yet taken, sends "cancel-tcpip-forward" with want
  /// reply and waits for the reply or the connection's end; the outcome is returned but
  /// rarely matters. A second call returns at once.
  asio::awaitable<Result<void>> Close();

 private:
  std::shared_ptr<ListenerState> state_;
};

/// The connection protocol (RFC 4254) over an established, authenticated transport.
///
/// Owns the link. A reader coroutine, started on construction, receives and dispatches every
/// message until the connection ends. Every method is for the io thread; the coroutine
/// methods may be used from several coroutines at once. Destroying the Connection closes it.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, std::unique_ptr<MessageLink> link,
             ConnectionOptions options = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  /// Sends a global request (RFC 4254 §4). With `want_reply`, waits for its reply: requests
  /// wanting a reply go out one at a time, in call order, and replies match them in order. A
  /// request whose waiter is cancelled after it went out is forgotten: its reply is still
  /// taken in its place and dropped, and the next request goes out at once.
  /// Without `want_reply`, returns {accepted = false} once the request is queued. Fails only
  /// when the request cannot be written or the connection ends before the reply; the error is
  /// then the connection's end reason.
  asio::awaitable<Result<GlobalReply>> GlobalRequest(std::string_view name, bool want_reply,
                                                     ByteView data = {});

  /// Opens a channel (RFC 4254 §5.1) of `type` with channel-specific data `extra`. On refusal
  /// fails with kChannelRefused, "channel open refused", the peer's reason code in peer_code()
  /// and its description in peer_words().
  asio::awaitable<Result<Channel>> OpenChannel(std::string_view type, ByteView extra = {});

  /// Asks the server to listen on `address`:`port` ("tcpip-forward", RFC 4254 §7.1). For port
  /// 0 the success reply must be exactly the bound port as a uint32; for another port it must
  /// be empty or that port. A refusal or any other reply fails.
  ///
  /// A caller that gives up (its coroutine cancelled) owns no forward: an acceptance that
  /// arrives after it gave up, or while it was being cancelled, is undone at once. Nothing
  /// stays registered, channels forwarded meanwhile are closed, later offers for the port are
  /// refused like those of any unknown forward, and "cancel-tcpip-forward" for the address
  /// and bound port goes out without want reply (nobody would wait for its answer).
  asio::awaitable<Result<ForwardListener>> ListenRemote(std::string_view address,
                                                        std::uint32_t port);

  /// Registers a channel type of the service's own: its offers go into the returned queue.
  /// Fails when the type is already registered or the connection has ended.
  Result<OfferQueue> RegisterChannelType(std::string_view type);

  /// Waits until the connection has ended and returns why: the peer's disconnect (kind
  /// kPeerDisconnected, with its reason code and words), or our own reason; kCancelled
  /// ("cancelled") when the waiting coroutine is cancelled first.
  asio::awaitable<Error> Wait();

  /// Closes the transport at once, without a disconnect message. Idempotent; pending
  /// operations fail and Wait() returns.
  void Close();

  /// True once the connection has ended.
  bool ended() const;

 private:
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace kx::ssh
