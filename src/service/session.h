#pragma once

// One connection of kxd's Service, from its accept to its end (session.cc), with the tunnel it
// attaches and detaches (tunnel_requests.cc). Not for use outside src/service.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "net/context.h"
#include "net/event.h"
#include "net/task_group.h"
#include "service/admission.h"
#include "service/https_names.h"
#include "service/public_tcp.h"
#include "service/public_udp.h"
#include "service/registry.h"
#include "service/session_handler.h"
#include "ssh/connection.h"

namespace kx::service {

class ServiceCore;

/// One SSH connection from its accept to its end, with the tunnel it attached. Created by the
/// service's accept loop, whose task runs Run(); ended by its client, its own limits, a
/// newcomer that takes its code's tunnel over, or the service's Stop. Used on the io thread
/// only.
class Session final : public SessionControl, public std::enable_shared_from_this<Session> {
 public:
  /// A session of `service` for `client` (the socket's peer, or the client a proxy's header
  /// names), holding its `startup` place (among connections that have not signed in) and its
  /// `place` (among all connections).
  Session(std::weak_ptr<ServiceCore> service, asio::any_io_executor executor,
          asio::ip::tcp::endpoint client, ConnectionGate::Ticket startup,
          ConnectionGate::Ticket place);

  /// Serves the connection on `socket`: the handshake and sign-in within `handshake_limit`,
  /// then its requests until it ends; then ends whatever the session started and waits until
  /// all of it has ended. Called once.
  asio::awaitable<void> Run(asio::ip::tcp::socket socket, std::chrono::nanoseconds handshake_limit);

  /// Ends the connection and its tunnel. Idempotent.
  void End() override;
  asio::awaitable<void> Ended() override;
  void Spawn(asio::awaitable<void> task) override;

  /// kxd's own answer to a global request of the connection: attaching and detaching its
  /// tunnel, the tunnel's address, keep-alives (tunnel_requests.cc).
  asio::awaitable<ssh::GlobalReply> Answer(std::string_view name, ByteView data);

 private:
  // The tunnel the session holds, from its attach to its detach.
  struct Tunnel {
    Registry::Claim claim;  // the code's tunnel slot
    std::shared_ptr<TcpPublicListener> tcp;
    std::shared_ptr<UdpPublicSocket> udp;
    std::shared_ptr<NamedTunnelListener> named;  // an http tunnel by name
    std::string name;                            // its name
    std::string public_address;
  };

  // session.cc
  static asio::awaitable<ssh::GlobalReply> handleRequest(std::weak_ptr<Session> weak,
                                                         std::string_view name, ByteView data);
  void armAttachDeadline(std::chrono::milliseconds limit);
  asio::awaitable<void> probe(std::chrono::milliseconds interval);
  bool codeStillHolds();
  asio::awaitable<bool> answersKeepAlive(std::chrono::milliseconds wait);
  asio::awaitable<void> reclaimFromSilentHolder(ServiceCore& service);
  // tunnel_requests.cc
  // An http tunnel by name: a listener of the visitors the shared HTTPS listener hands over.
  ssh::GlobalReply attachNamed(ServiceCore& service, Registry::Claim claim,
                               std::shared_ptr<TcpVisitorPeer<ssh::Channel>> peer, bool reply_port);
  ssh::GlobalReply attach(ServiceCore& service, bool tcp_tunnel, std::string_view bind_address,
                          bool reply_port);
  void detach();
  // Ends the connection when an attach cannot be decided now (`error`: the codes file cannot
  // be read): the reply is never sent.
  ssh::GlobalReply undecided(ServiceCore& service, const Error& error);
  // Refuses an attach, counting `why`.
  ssh::GlobalReply refuseAttach(ServiceCore& service, Decision why);

  std::weak_ptr<ServiceCore> service_;
  asio::any_io_executor executor_;
  asio::ip::tcp::endpoint client_;  // named in the log
  asio::ip::address source_;        // the client's network, whose log budget its lines spend
  std::optional<ConnectionGate::Ticket> startup_;  // a place among unauthenticated connections
  ConnectionGate::Ticket place_;                   // a place among all connections

  net::ContextPtr handshake_;  // cancelled to end the handshake
  bool handshaking_ = true;
  bool ended_ = false;
  asio::steady_timer deadline_;  // attach limit
  net::Event parked_;            // Ended() waits here
  int unanswered_ = 0;           // keep-alive probes without a reply
  bool code_undecided_ = false;  // the last check of the tunnel's code could not read the file
  std::optional<Grant> grant_;
  std::shared_ptr<ssh::Connection> connection_;
  std::shared_ptr<SessionHandler> handler_;  // kxd's own, or a decorator around it
  std::optional<Tunnel> tunnel_;
  // Everything the session runs besides its own coroutine (the probe and its keep-alive
  // requests, tasks of its handler, the wait for a closed tunnel's coroutines): cancelled by
  // End(), awaited by Run() before the session lets go. They hold the session by pointer, so
  // that none of them ever destroys it; the last member, so that what they wait on outlives
  // the group.
  net::TaskGroup tasks_;
};

/// kxd's own handler of `session`'s requests (tunnel_requests.cc).
std::shared_ptr<SessionHandler> MakeOwnHandler(std::weak_ptr<Session> session,
                                               std::shared_ptr<ssh::Connection> connection);

/// A failure reply to a global request.
inline ssh::GlobalReply Refusal() { return ssh::GlobalReply{false, {}}; }

}  // namespace kx::service
