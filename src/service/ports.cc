/*
 * Converts port ranges from and to text and searches a range for a usable port. A range that
 * ParsePortRange accepts has 1 <= first <= last, the order PickPort's arithmetic needs. PickPort
 * keeps no record of the ports it returned; the caller passes those in `taken`.
 */
#include "service/ports.h"

#include <charconv>
#include <random>

namespace kx::service {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "1 ". The limits are checked
  // before the cast, which would turn 65536 into 0.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<PortRange> ParsePortRange(std::string_view text) {
  const auto dash = text.find('-');
  const auto first = parsePort(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : parsePort(text.substr(dash + 1));
  if (!first || !last || *first > *last) {
    return Fail("invalid port range \"" + std::string(text) + "\" (FIRST-LAST, 1-65535)");
  }
  return PortRange{*first, *last};
}

std::string FormatPortRange(PortRange range) {
  return std::to_string(range.first) + "-" + std::to_string(range.last);
}

std::optional<std::uint16_t> PickPort(PortRange range, const std::set<std::uint16_t>& taken,
                                      const std::function<bool(std::uint16_t)>& try_port) {
  const unsigned size = unsigned{range.last} - range.first + 1;
  // A random start spreads tunnels over the range; it need not be secret, since a port is
  // public as soon as it is given out.
  thread_local std::minstd_rand random{std::random_device{}()};
  const unsigned start = random() % size;
  for (unsigned i = 0; i < size; ++i) {
    // For 100-109 with start 7, i = 5 gives 100 + 12 % 10 = 102.
    const auto port = static_cast<std::uint16_t>(range.first + (start + i) % size);
    if (!taken.contains(port) && try_port(port)) return port;
  }
  return std::nullopt;
}

}  // namespace kx::service
