// The requests of a signed-in kxd connection: attaching its tunnel ("tcpip-forward", RFC 4254
// §7.1, or the UDP attach), detaching it, the tunnel's public address, keep-alives; and the
// channels kxd opens on the connection for the tunnel's visitors.

#include <asio/ip/udp.hpp>

#include "base/encoding.h"
#include "service/service_core.h"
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

// kxd's own handler of a signed-in connection: the service's answers, and channels opened on
// the connection itself.
class OwnHandler final : public SessionHandler {
 public:
  OwnHandler(std::weak_ptr<ServiceCore> core, std::weak_ptr<Session> session,
             std::shared_ptr<ssh::Connection> connection)
      : core_(std::move(core)), session_(std::move(session)), connection_(std::move(connection)) {}

  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(SessionControl&, std::string_view name,
                                                    ByteView data) override {
    // The service's answers while it exists; a refusal once it is gone.
    auto core = core_.lock();
    if (!core) co_return Refusal();
    co_return co_await core->OnGlobalRequest(session_, name, data);
  }
  asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                    ByteView extra) override {
    co_return co_await connection_->OpenChannel(type, extra);
  }

 private:
  std::weak_ptr<ServiceCore> core_;
  std::weak_ptr<Session> session_;
  std::shared_ptr<ssh::Connection> connection_;
};

}  // namespace

std::shared_ptr<SessionHandler> MakeOwnHandler(std::weak_ptr<ServiceCore> core,
                                               std::weak_ptr<Session> session,
                                               std::shared_ptr<ssh::Connection> connection) {
  return std::make_shared<OwnHandler>(std::move(core), std::move(session), std::move(connection));
}

void ServiceCore::Detach(Session& session) {
  VisitorCounts counts;
  if (session.tcp) {
    counts = session.tcp->counts();
    session.tcp->Close();
    session.tcp.reset();
  } else if (session.udp) {
    counts = session.udp->counts();
    session.udp->Close();
    session.udp.reset();
  } else {
    return;
  }
  session.claim.reset();
  if (session.grant->code_hash) holders.erase(*session.grant->code_hash);
  Log(session, "tunnel detached: " + std::string(ProtocolName(session.grant->protocol)) + " " +
                   session.public_address + ", visitors served " + std::to_string(counts.total));
}

ssh::GlobalReply ServiceCore::Attach(Session& session, bool tcp_tunnel,
                                     std::string_view bind_address, bool reply_port) {
  if (session.tcp || session.udp) return Refusal();
  if (!registry.StillValid(*session.grant)) return Refusal();
  auto claim = registry.Attach(*session.grant);
  if (!claim) return Refusal();
  // "forwarded-tcpip" offers name the address the client asked to bind (RFC 4254 §7.2), which
  // is how clients match an offer to their forward ("0.0.0.0" from kx, "localhost" from
  // OpenSSH's default).
  auto peer = std::make_shared<SshPeer>(session.handler, std::string(bind_address));
  // A code's tunnel binds the code's own port. An anonymous one takes a free port of the
  // anonymous range that no code line holds, paused or not, so that it can never receive a
  // code's visitors.
  std::set<std::uint16_t> code_ports;
  PortRange range{session.grant->port, session.grant->port};
  if (!session.grant->code_hash) {
    auto held = registry.CodePorts();
    if (!held) return Refusal();
    code_ports = std::move(*held);
    range = config.anonymous_ports;
  }
  const auto port = PickPort(range, code_ports, [&](std::uint16_t candidate) {
    if (tcp_tunnel) {
      auto listener = TcpPublicListener::Open(executor, tcp::endpoint(public_bind, candidate), peer,
                                              config.timing.tcp);
      if (listener) session.tcp = *listener;
      return listener.has_value();
    }
    auto socket = UdpPublicSocket::Open(executor, udp::endpoint(public_bind, candidate), peer,
                                        config.timing.udp);
    if (socket) session.udp = *socket;
    return socket.has_value();
  });
  if (!port) return Refusal();
  session.claim = std::move(*claim);
  if (session.grant->code_hash) holders[*session.grant->code_hash] = session.weak_from_this();
  const std::string_view protocol = ProtocolName(session.grant->protocol);
  session.public_address = PublicAddress(protocol, config.public_host, *port);
  Log(session, "tunnel attached: " + std::string(protocol) + " " + session.public_address);

  ssh::GlobalReply reply{true, {}};
  // RFC 4254 §7.1: the bound port is in the reply only when the client asked for port 0.
  if (reply_port) ssh::EncodeBoundPort(reply.data, *port);
  return reply;
}

asio::awaitable<ssh::GlobalReply> ServiceCore::OnGlobalRequest(std::weak_ptr<Session> weak,
                                                               std::string_view name,
                                                               ByteView data) {
  auto self = shared_from_this();
  auto session = weak.lock();
  if (!session || session->ended || !session->grant) co_return Refusal();
  const bool udp_user = session->grant->protocol == Protocol::kUdp;

  if (name == ssh::kTcpipForward) {
    // Bytes after the layout are tolerated, as they always were.
    auto request = ssh::DecodeForwardRequest(data, ssh::Trailing::kIgnored);
    if (udp_user || !request) co_return Refusal();
    co_await ReclaimFromSilentHolder(*session);
    if (session->ended) co_return Refusal();
    co_return Attach(*session, true, request->address, request->port == 0);
  }
  if (name == tunnel::kUdpForwardRequest) {
    if (!udp_user) co_return Refusal();
    co_await ReclaimFromSilentHolder(*session);
    if (session->ended) co_return Refusal();
    co_return Attach(*session, false, "", false);
  }
  if (name == ssh::kCancelTcpipForward) {
    if (!session->tcp) co_return Refusal();
    Detach(*session);
    ArmAttachDeadline(session);
    co_return ssh::GlobalReply{true, {}};
  }
  if (name == ssh::kKeepAliveRequest) co_return ssh::GlobalReply{true, {}};
  if (name == tunnel::kTunnelInfoRequest) {
    if (!session->tcp && !session->udp) co_return Refusal();
    const auto bytes = AsBytes(session->public_address);
    co_return ssh::GlobalReply{true, Bytes(bytes.begin(), bytes.end())};
  }
  co_return Refusal();
}

}  // namespace kx::service
