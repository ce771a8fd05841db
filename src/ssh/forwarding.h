#pragma once

// Remote TCP forwarding (RFC 4254 §7) as both ends speak it: the names of its requests and
// channel type, and the codecs of their data. The client's Connection, kxd and the tests all
// encode and decode forwarding through this one file, so neither side can drift from the
// other. The tunnel's own request and channel names sit beside the tunnel code
// (tunnel/names.h); their data has the layouts below. The attempt's paramiko test
// (tests/attempt_paramiko_test.cc) checks the wire form against paramiko's own record of every
// request.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace kx::ssh {

/// Global request asking the server to listen and forward (RFC 4254 §7.1).
inline constexpr std::string_view kTcpipForward = "tcpip-forward";
/// Global request undoing a "tcpip-forward" (RFC 4254 §7.1).
inline constexpr std::string_view kCancelTcpipForward = "cancel-tcpip-forward";
/// Channel type the server opens for each connection to a forwarded port (RFC 4254 §7.2).
inline constexpr std::string_view kForwardedTcpip = "forwarded-tcpip";
/// Global request by which OpenSSH's clients probe a connection ("keepalive@openssh.com",
/// OpenSSH's PROTOCOL file); any reply, success or failure, shows the server is there.
inline constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";
/// The address a tunnel client asks the server to bind: every address of the server.
inline constexpr std::string_view kBindAnyAddress = "0.0.0.0";

/// The data of "tcpip-forward" and "cancel-tcpip-forward" (RFC 4254 §7.1): an address string
/// and a uint32 port. The tunnel's UDP attach request carries the same layout.
struct ForwardRequestData {
  std::string_view address;
  std::uint32_t port = 0;
};
/// What a decoder makes of bytes after the fixed layout.
enum class Trailing {
  kRefused,  // the layout must end the data
  kIgnored,  // bytes after it are not looked at
};
std::optional<ForwardRequestData> DecodeForwardRequest(ByteView data,
                                                       Trailing trailing = Trailing::kRefused);
void EncodeForwardRequest(Bytes& out, std::string_view address, std::uint32_t port);

/// The data of a "tcpip-forward" success for port 0 (RFC 4254 §7.1): exactly the bound port.
std::optional<std::uint32_t> DecodeBoundPort(ByteView data);
void EncodeBoundPort(Bytes& out, std::uint32_t port);

/// The channel-specific data of a "forwarded-tcpip" open (RFC 4254 §7.2): exactly the
/// connected address and port, then the originator address and port.
struct ForwardedTcpipData {
  std::string_view connected_address;
  std::uint32_t connected_port = 0;
  std::string_view originator_address;
  std::uint32_t originator_port = 0;
};
std::optional<ForwardedTcpipData> DecodeForwardedTcpip(ByteView extra);
void EncodeForwardedTcpip(Bytes& out, const ForwardedTcpipData& data);

/// The originator alone, laid out as the second half of "forwarded-tcpip" data: what the
/// tunnel's UDP flow channel carries when it opens.
struct OriginatorData {
  std::string_view address;
  std::uint32_t port = 0;
};
std::optional<OriginatorData> DecodeOriginator(ByteView extra);
void EncodeOriginator(Bytes& out, const OriginatorData& data);

/// True when `address` is an IPv4 or IPv6 address literal (no host name, no brackets).
bool IsIpLiteral(std::string_view address);

}  // namespace kx::ssh
