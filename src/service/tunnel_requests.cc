// The requests of a signed-in kxd connection: attaching its tunnel ("tcpip-forward", RFC 4254
// §7.1, or the UDP attach), detaching it, the tunnel's public address, keep-alives; and the
// channels kxd opens on the connection for the tunnel's visitors.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <cerrno>

#include "base/encoding.h"
#include "service/http_names.h"
#include "service/service_core.h"
#include "service/session.h"
#include "service/stream_channels.h"
#include "ssh/forwarding.h"
#include "tunnel/names.h"

namespace kx::service {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The visitor's IP as a literal; IPv4 visitors of a dual-stack socket in their IPv4 form.
std::string ipText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// True when the process cannot open a socket now for want of descriptors (or memory).
bool outOfDescriptors() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

// Opens one channel per visitor on the tunnel's SSH connection, through its handler.
class SshPeer final : public TcpVisitorPeer<ssh::Channel>, public UdpFlowPeer {
 public:
  SshPeer(std::shared_ptr<SessionHandler> handler, std::string connected_address)
      : handler_(std::move(handler)), connected_address_(std::move(connected_address)) {}

  asio::awaitable<Result<ssh::Channel>> OpenTcpVisitor(std::uint16_t bound_port,
                                                       tcp::endpoint visitor) override {
    Bytes extra;
    const std::string originator = ipText(visitor.address());
    ssh::EncodeForwardedTcpip(extra, {connected_address_, bound_port, originator, visitor.port()});
    co_return co_await handler_->OpenChannel(ssh::kForwardedTcpip, extra);
  }

  asio::awaitable<Result<std::unique_ptr<FlowChannel>>> OpenUdpFlow(udp::endpoint visitor,
                                                                    bool& client_full) override {
    // The originator, laid out as in "forwarded-tcpip"; the client need not read it.
    Bytes extra;
    const std::string originator = ipText(visitor.address());
    ssh::EncodeOriginator(extra, {originator, visitor.port()});
    auto channel = co_await handler_->OpenChannel(tunnel::kUdpChannelType, extra);
    if (!channel) {
      // RFC 4254 §5.1: the client has no free place for a flow ("too many visitors").
      client_full = channel.error().kind() == ErrorKind::kChannelRefused &&
                    channel.error().peer_code() == ssh::kOpenResourceShortage;
      co_return std::unexpected(channel.error());
    }
    co_return std::make_unique<StreamFlowChannel<ssh::Channel>>(std::move(*channel));
  }

 private:
  std::shared_ptr<SessionHandler> handler_;
  std::string connected_address_;
};

// kxd's own handler of a signed-in connection: the session's answers, and channels opened on
// the connection itself.
class OwnHandler final : public SessionHandler {
 public:
  OwnHandler(std::weak_ptr<Session> session, std::shared_ptr<ssh::Connection> connection)
      : session_(std::move(session)), connection_(std::move(connection)) {}

  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(SessionControl&, std::string_view name,
                                                    ByteView data) override {
    auto session = session_.lock();
    if (!session) co_return Refusal();
    co_return co_await session->Answer(name, data);
  }
  asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                    ByteView extra) override {
    co_return co_await connection_->OpenChannel(type, extra);
  }

 private:
  std::weak_ptr<Session> session_;
  std::shared_ptr<ssh::Connection> connection_;
};

// Holds a closed tunnel's listener (or socket) until its coroutines have ended.
template <class Listener>
asio::awaitable<void> joinClosed(std::shared_ptr<Listener> listener) {
  co_await listener->Join();
}

}  // namespace

std::shared_ptr<SessionHandler> MakeOwnHandler(std::weak_ptr<Session> session,
                                               std::shared_ptr<ssh::Connection> connection) {
  return std::make_shared<OwnHandler>(std::move(session), std::move(connection));
}

void Session::detach() {
  if (!tunnel_) return;
  Tunnel tunnel = std::move(*tunnel_);
  tunnel_.reset();
  VisitorCounts counts;
  // The closed tunnel's coroutines end as they see the close; the session awaits them as its
  // own tasks (cancelled already when the session ends, which does not cut that wait short).
  auto service = service_.lock();
  if (tunnel.named) {
    counts = tunnel.named->counts();
    tunnel.named->Close();
    if (service && service->routes()) service->routes()->Detach(tunnel.name, tunnel.named);
    tasks_.Spawn(joinClosed(std::move(tunnel.named)));
  } else if (tunnel.tcp) {
    counts = tunnel.tcp->counts();
    tunnel.tcp->Close();
    tasks_.Spawn(joinClosed(std::move(tunnel.tcp)));
  } else {
    counts = tunnel.udp->counts();
    tunnel.udp->Close();
    tasks_.Spawn(joinClosed(std::move(tunnel.udp)));
  }
  tunnel.claim.Release();
  if (service) {
    service->metrics().TunnelDetached(grant_->protocol);
    service->Log(source_, "tunnel detached: " + std::string(ProtocolName(grant_->protocol)) + " " +
                              tunnel.public_address + ", visitors served " +
                              std::to_string(counts.total));
  }
}

ssh::GlobalReply Session::undecided(ServiceCore& service, const Error& error) {
  service.metrics().Attach(Decision::kUndecided);
  service.Log(source_, "attach undecided: " + error.message());
  End();
  return Refusal();
}

ssh::GlobalReply Session::refuseAttach(ServiceCore& service, Decision why) {
  service.metrics().Attach(why);
  return Refusal();
}

ssh::GlobalReply Session::attachNamed(ServiceCore& service, Registry::Claim claim,
                                      std::shared_ptr<TcpVisitorPeer<ssh::Channel>> peer,
                                      bool reply_port) {
  Registry& registry = service.registry();
  const ServiceConfig& config = service.config();
  NamedRoutes& routes = *service.routes();
  std::string name = grant_->name;
  if (name.empty()) {
    if (DownToDescriptorReserve()) {
      return undecided(service, Error::Plain("descriptors are down to the reserve"));
    }
    // A fresh name that no code holds and no tunnel uses; a clash of 36^10 names is as good
    // as impossible, but costs only another try.
    auto held = registry.CodeNames();
    if (!held) return undecided(service, held.error());
    for (int tries = 0; tries < 4 && name.empty(); ++tries) {
      std::string candidate = FreshName();
      if (!held->contains(candidate) && routes.Lookup(candidate).state == RouteState::kUnknown) {
        name = std::move(candidate);
      }
    }
    if (name.empty()) return refuseAttach(service, Decision::kNoPort);
  }
  const std::uint16_t port = service.https_port();
  auto listener = NamedTunnelListener::OpenAdopting(executor_, port, std::move(peer),
                                                    config.timing.tcp, service.shared_metrics());
  // The registry lets one tunnel hold a code, and so its name.
  if (!routes.Attach(name, listener)) return refuseAttach(service, Decision::kHeldElsewhere);
  Tunnel tunnel;
  tunnel.claim = std::move(claim);
  tunnel.named = listener;
  tunnel.name = name;
  tunnel.public_address = NamedAddress(name, config.http_names.domain, port);
  tunnel_ = std::move(tunnel);
  service.metrics().Attach(Decision::kGranted);
  service.metrics().TunnelAttached(grant_->protocol);
  service.Log(source_, "tunnel attached: http " + tunnel_->public_address + " from " +
                           ipText(client_.address()) + " port " + std::to_string(client_.port()));
  ssh::GlobalReply reply{true, {}};
  if (reply_port) ssh::EncodeBoundPort(reply.data, port);
  return reply;
}

ssh::GlobalReply Session::attach(ServiceCore& service, bool tcp_tunnel,
                                 std::string_view bind_address, bool reply_port) {
  if (tunnel_) return refuseAttach(service, Decision::kInvalid);
  Registry& registry = service.registry();
  const ServiceConfig& config = service.config();
  // A code the service cannot check now is no refused attach, which a client takes as final:
  // the connection ends, and the client signs in again later.
  const auto valid = registry.Recheck(*grant_);
  if (!valid) return undecided(service, valid.error());
  if (*valid != Decision::kGranted) return refuseAttach(service, *valid);
  auto claim = registry.Attach(*grant_, weak_from_this());
  if (!claim) return refuseAttach(service, Decision::kHeldElsewhere);
  // "forwarded-tcpip" offers name the address the client asked to bind (RFC 4254 §7.2), which
  // is how clients match an offer to their forward ("0.0.0.0" from kx, "localhost" from
  // OpenSSH's default).
  auto peer = std::make_shared<SshPeer>(handler_, std::string(bind_address));
  if (tcp_tunnel && grant_->protocol == Protocol::kHttp && service.routes()) {
    return attachNamed(service, std::move(*claim), std::move(peer), reply_port);
  }
  // A code's tunnel binds the code's own port. An anonymous one takes a free port of the
  // anonymous range that no code line holds, paused or not, so that it can never receive a
  // code's visitors.
  std::set<std::uint16_t> code_ports;
  PortRange range{grant_->port, grant_->port};
  if (!grant_->code_hash) {
    // Anonymous tunnels are strangers' too: the descriptors kept for attached tunnels' visitors
    // are not theirs to take.
    if (DownToDescriptorReserve()) {
      return undecided(service, Error::Plain("descriptors are down to the reserve"));
    }
    auto held = registry.CodePorts();
    if (!held) return undecided(service, held.error());
    code_ports = std::move(*held);
    range = config.anonymous_ports;
  }
  Tunnel tunnel;
  tunnel.claim = std::move(*claim);
  const auto port = PickPort(range, code_ports, [&](std::uint16_t candidate) {
    if (tcp_tunnel) {
      auto listener = TcpPublicListener::Open(
          executor_, tcp::endpoint(service.public_bind(), candidate), peer, config.timing.tcp,
          config.proxy_protocol, service.shared_metrics());
      if (listener) tunnel.tcp = *listener;
      return listener.has_value();
    }
    auto socket = UdpPublicSocket::Open(executor_, udp::endpoint(service.public_bind(), candidate),
                                        peer, config.timing.udp, service.shared_metrics());
    if (socket) tunnel.udp = *socket;
    return socket.has_value();
  });
  if (!port) {
    // Out of descriptors, no port could be opened: that is no refusal, which the client would
    // take as final, but an end, after which it signs in again.
    if (outOfDescriptors()) {
      return undecided(service, Error::Plain("no descriptor for the tunnel's public port"));
    }
    return refuseAttach(service, Decision::kNoPort);
  }
  const std::string_view protocol = ProtocolName(grant_->protocol);
  tunnel.public_address = PublicAddress(protocol, config.public_host, *port);
  tunnel_ = std::move(tunnel);
  service.metrics().Attach(Decision::kGranted);
  service.metrics().TunnelAttached(grant_->protocol);
  // The client as the shares count it: the socket's peer, or the client a proxy's header named.
  service.Log(source_, "tunnel attached: " + std::string(protocol) + " " + tunnel_->public_address +
                           " from " + ipText(client_.address()) + " port " +
                           std::to_string(client_.port()));

  ssh::GlobalReply reply{true, {}};
  // RFC 4254 §7.1: the bound port is in the reply only when the client asked for port 0.
  if (reply_port) ssh::EncodeBoundPort(reply.data, *port);
  return reply;
}

asio::awaitable<ssh::GlobalReply> Session::Answer(std::string_view name, ByteView data) {
  auto self = shared_from_this();
  // The service's answers while it exists; a refusal once it is gone.
  auto service = service_.lock();
  if (!service || ended_ || !grant_) co_return Refusal();
  const bool udp_user = grant_->protocol == Protocol::kUdp;

  if (name == ssh::kTcpipForward) {
    // Bytes after the layout are tolerated, as they always were.
    auto request = ssh::DecodeForwardRequest(data, ssh::Trailing::kIgnored);
    if (udp_user) co_return refuseAttach(*service, Decision::kOtherProtocol);
    if (!request) co_return refuseAttach(*service, Decision::kInvalid);
    co_await reclaimFromSilentHolder(*service);
    if (ended_) co_return Refusal();
    co_return attach(*service, true, request->address, request->port == 0);
  }
  if (name == tunnel::kUdpForwardRequest) {
    if (!udp_user) co_return refuseAttach(*service, Decision::kOtherProtocol);
    co_await reclaimFromSilentHolder(*service);
    if (ended_) co_return Refusal();
    co_return attach(*service, false, "", false);
  }
  if (name == ssh::kCancelTcpipForward) {
    if (!tunnel_ || (!tunnel_->tcp && !tunnel_->named)) co_return Refusal();
    detach();
    armAttachDeadline(service->config().timing.attach);
    co_return ssh::GlobalReply{true, {}};
  }
  if (name == ssh::kKeepAliveRequest) co_return ssh::GlobalReply{true, {}};
  if (name == tunnel::kTunnelInfoRequest) {
    if (!tunnel_) co_return Refusal();
    const auto bytes = AsBytes(tunnel_->public_address);
    co_return ssh::GlobalReply{true, Bytes(bytes.begin(), bytes.end())};
  }
  co_return Refusal();
}

}  // namespace kx::service
