#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/connection.h"

namespace kx::service {

/// One signed-in connection of kxd, as its request handler sees it. Used on the io thread only.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  /// Ends the connection and its tunnel. Idempotent.
  virtual void End() = 0;
  /// Waits until the connection has ended (at once if it has). A request handler that awaits
  /// it holds the connection's reader, which reads nothing more of the connection until the
  /// session ends: the way to leave a request unanswered on purpose.
  virtual asio::awaitable<void> Ended() = 0;
  /// Starts `task` as one of the session's tasks: the session cancels it when it ends and
  /// awaits its end before it lets go of its connection's place.
  virtual void Spawn(asio::awaitable<void> task) = 0;
};

/// How kxd meets one signed-in connection: its global requests (attach, detach, the tunnel
/// address, keep-alives) and the channels kxd opens on it for visitors. kxd's own handler
/// answers as the protocol asks; ServiceConfig::wrap_handler may put a decorator around it,
/// which sees every request and every visitor's channel open and may change what happens.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  /// Called once, when the connection has signed in, before its first request is read.
  virtual void OnSignedIn(SessionControl& session) { (void)session; }
  /// Answers a global request (RFC 4254 §4).
  virtual asio::awaitable<ssh::GlobalReply> OnGlobalRequest(SessionControl& session,
                                                            std::string_view name,
                                                            ByteView data) = 0;
  /// Opens a channel of `type` with `extra` (its type-specific data) on the connection: one
  /// per visitor ("forwarded-tcpip", or a UDP flow).
  virtual asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                            ByteView extra) = 0;
};

/// Wraps kxd's own handler of each signed-in connection in another; see SessionHandler.
using HandlerDecorator =
    std::function<std::shared_ptr<SessionHandler>(std::shared_ptr<SessionHandler> own)>;

}  // namespace kx::service
