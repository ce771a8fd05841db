#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::service {

/// An inclusive range of port numbers, first <= last.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  bool Contains(std::uint16_t port) const { return port >= first && port <= last; }
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

/// Where codes' permanent ports come from (`kxd code new`). Below the kernels' ephemeral ranges
/// (Linux 32768-60999, Windows and the BSDs 49152-65535), so that no outgoing connection of the
/// machine takes one, and apart from the anonymous range.
inline constexpr PortRange kDefaultCodePorts{20000, 24999};
/// Where anonymous tunnels' ports come from.
inline constexpr PortRange kDefaultAnonymousPorts{25000, 29999};

/// Parses "FIRST-LAST" (or a single port "N" as N-N); ports 1..65535, FIRST <= LAST.
Result<PortRange> ParsePortRange(std::string_view text);

/// "FIRST-LAST".
std::string FormatPortRange(PortRange range);

/// Tries the ports of `range` that `taken` does not hold, each at most once, starting at a
/// random one and going round, until `try_port` accepts one (typically by binding it). Returns
/// that port; nullopt when every port was refused or taken.
std::optional<std::uint16_t> PickPort(PortRange range, const std::set<std::uint16_t>& taken,
                                      const std::function<bool(std::uint16_t)>& try_port);

}  // namespace kx::service
