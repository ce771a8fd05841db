#pragma once

// The inside of kxd's Service, shared by its parts: service.cc (start, stop, accept),
// session.cc (one connection from handshake to end) and tunnel_requests.cc (attach, detach,
// the tunnel address). Not for use outside src/service.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "net/context.h"
#include "net/event.h"
#include "net/task_group.h"
#include "service/admission.h"
#include "service/log_budget.h"
#include "service/metadata_server.h"
#include "service/public_tcp.h"
#include "service/public_udp.h"
#include "service/registry.h"
#include "service/service.h"
#include "service/session_handler.h"
#include "ssh/connection.h"
#include "ssh/host_key.h"

namespace kx::service {

struct ServiceCore;

/// One SSH connection from its accept to its end, with the tunnel it attached.
struct Session final : SessionControl, std::enable_shared_from_this<Session> {
  Session(std::weak_ptr<ServiceCore> service, asio::any_io_executor executor,
          asio::ip::address source_network)
      : core(std::move(service)),
        executor(executor),
        handshake(net::Context::Make(executor)),
        deadline(executor),
        parked(executor),
        tasks(executor),
        source(source_network) {}

  void End() override;
  asio::awaitable<void> Ended() override;
  void Spawn(asio::awaitable<void> task) override;

  std::weak_ptr<ServiceCore> core;
  asio::any_io_executor executor;

  net::ContextPtr handshake;  // cancelled to end the handshake
  bool handshaking = true;
  std::optional<ConnectionGate::Ticket> startup;  // a place among unauthenticated connections
  ConnectionGate::Ticket place;                   // a place among all connections
  bool ended = false;
  asio::steady_timer deadline;  // attach limit
  net::Event parked;            // Ended() waits here
  // Everything the session runs besides its own coroutine (the probe and its keep-alive
  // requests, tasks of its handler): cancelled by End(), awaited before the session lets go.
  net::TaskGroup tasks;
  int unanswered = 0;  // keep-alive probes without a reply
  std::optional<Grant> grant;
  std::shared_ptr<ssh::Connection> connection;
  std::shared_ptr<SessionHandler> handler;  // kxd's own, or a decorator around it
  std::optional<Registry::Claim> claim;
  std::shared_ptr<TcpPublicListener> tcp;
  std::shared_ptr<UdpPublicSocket> udp;
  std::string public_address;
  asio::ip::address source;  // the client's network, whose log budget its lines spend
};

/// kxd's own handler of `session`'s requests (tunnel_requests.cc).
std::shared_ptr<SessionHandler> MakeOwnHandler(std::weak_ptr<ServiceCore> core,
                                               std::weak_ptr<Session> session,
                                               std::shared_ptr<ssh::Connection> connection);

/// A failure reply to a global request.
inline ssh::GlobalReply Refusal() { return ssh::GlobalReply{false, {}}; }

/// The service: its endpoints, its connections and the tunnels they hold. Lives as long as its
/// accept loop or any connection's coroutine does.
struct ServiceCore : std::enable_shared_from_this<ServiceCore> {
  ServiceCore(asio::any_io_executor ex, ServiceConfig cfg, ssh::PrivateHostKey key)
      : executor(ex),
        config(std::move(cfg)),
        registry(config.codes_path, config.anonymous),
        host_key(std::move(key)),
        acceptor(ex),
        startups(config.startups),
        connections(config.connections),
        log_pacer(LogPacing{.source_burst = config.log_burst,
                            .source_refill = config.timing.log_refill,
                            .overall_burst = config.log_overall_burst,
                            .overall_refill = config.timing.log_overall_refill},
                  LogPacer::Clock::now()) {}

  asio::any_io_executor executor;
  ServiceConfig config;
  Registry registry;
  ssh::PrivateHostKey host_key;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::address public_bind;
  std::uint16_t ssh_port = 0;
  std::unique_ptr<MetadataServer> metadata;
  std::set<std::shared_ptr<Session>> sessions;
  // The connection that holds each code's tunnel.
  std::map<std::array<std::uint8_t, 32>, std::weak_ptr<Session>> holders;
  ConnectionGate startups;
  ConnectionGate connections;
  std::minstd_rand random{std::random_device{}()};  // early drops only: need not be secret
  bool stopped = false;
  LogPacer log_pacer;

  // Writes a line that `session` caused, within its network's log budget and the overall one:
  // a client that attaches and detaches in a loop, or reconnects for each attach, must not fill
  // the disk. The count of lines left out is written before the next line written, or when a
  // connection ends if its network's budget allows.
  void Log(const Session& session, const std::string& line) {
    if (!config.log || !log_pacer.Take(session.source, LogPacer::Clock::now())) return;
    writeSuppressed();
    config.log(line);
  }
  void LogSuppressed(const Session& session) {
    if (config.log && log_pacer.suppressed() > 0 &&
        log_pacer.TakeForCount(session.source, LogPacer::Clock::now())) {
      writeSuppressed();
    }
  }
  void writeSuppressed() {
    const std::size_t suppressed = log_pacer.TakeSuppressed();
    if (suppressed > 0) config.log(std::to_string(suppressed) + " log lines suppressed");
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Session> session, asio::ip::tcp::socket socket);
  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(std::weak_ptr<Session> weak,
                                                    std::string_view name, ByteView data);
  ssh::GlobalReply Attach(Session& session, bool tcp_tunnel, std::string_view bind_address,
                          bool reply_port);
  void Detach(Session& session);
  void ArmAttachDeadline(const std::shared_ptr<Session>& session);
  asio::awaitable<void> Probe(std::shared_ptr<Session> session);
  asio::awaitable<bool> Answers(std::shared_ptr<Session> session);
  asio::awaitable<void> ReclaimFromSilentHolder(const Session& newcomer);
  void End(Session& session);
  void Stop();
};

}  // namespace kx::service
