#pragma once

#include <optional>
#include <string_view>

namespace kx::tunnel {

/// The kind of tunnel: what the client forwards and what a code serves. Its name is the SSH
/// user name the client signs in with.
enum class Protocol { kHttp, kTcp, kUdp };

/// "http", "tcp" or "udp" (exactly, case-sensitive); nothing for any other text.
constexpr std::optional<Protocol> ParseProtocol(std::string_view name) {
  if (name == "http") return Protocol::kHttp;
  if (name == "tcp") return Protocol::kTcp;
  if (name == "udp") return Protocol::kUdp;
  return std::nullopt;
}

/// The name of `protocol`: "http", "tcp" or "udp".
constexpr std::string_view ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kHttp:
      return "http";
    case Protocol::kTcp:
      return "tcp";
    case Protocol::kUdp:
      return "udp";
  }
  return "tcp";
}

}  // namespace kx::tunnel
