#pragma once

#include <string_view>

namespace kx::tunnel {

/// The DNS domain that names this system's own SSH extensions (RFC 4250 §4.6.1: names of
/// local extensions take the form "name@domain").
inline constexpr std::string_view kExtensionDomain = "kxtunnel.dev";

/// Global request that attaches a UDP tunnel; wants a reply, carries no data.
inline constexpr std::string_view kUdpForwardRequest = "udp-forward@kxtunnel.dev";
/// Global request whose success reply data is the tunnel's public address; carries no data.
inline constexpr std::string_view kTunnelInfoRequest = "tunnel-info@kxtunnel.dev";
/// Channel type (RFC 4254 §5.1) of one visitor flow of a UDP tunnel, framed as in datagram.h.
inline constexpr std::string_view kUdpChannelType = "forwarded-udp@kxtunnel.dev";

/// Path, under the service's HTTPS origin, of the connection metadata endpoint.
inline constexpr std::string_view kConnectionInfoPath = "/api/connection";

}  // namespace kx::tunnel
