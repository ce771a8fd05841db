#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kx::net {

/// Splits "host:port". The port is the text after the last colon; a host that contains a
/// colon must stand in square brackets, which are removed. Refused (nothing): a text without a
/// colon, an unbracketed host with a colon, a bracketed host not followed directly by the
/// port's colon, and any other square bracket. Host and port may each come out empty.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

/// Parses a port text as a base-10 integer: an optional "+" or "-", then one or more ASCII
/// digits and nothing else. Returns the value when it lies in 1..65535, else nothing.
std::optional<std::uint16_t> ParsePort(std::string_view text);

/// An IP address parsed from its literal text; IPv4 addresses keep 4 bytes.
struct IpAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  ///< the first 4 bytes for IPv4, all 16 for IPv6

  /// True for 127.0.0.0/8 (RFC 1122 §3.2.1.3), ::1 (RFC 4291 §2.5.3), and the IPv4-mapped
  /// IPv6 form of a 127/8 address (RFC 4291 §2.5.5.2).
  bool IsLoopback() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

/// Parses an IP literal without any name lookup, behaving the same on every platform.
/// IPv4: exactly four decimal fields of 0..255 without leading zeros ("127.1" and
/// "127.0.0.01" are not addresses). IPv6: the text forms of RFC 4291 §2.2 (hexadecimal groups
/// of 1 to 4 digits in either case, one "::" for one or more zero groups, a dotted IPv4 tail
/// with the IPv4 rules). A zone suffix ("%eth0"), brackets or blanks make the text no address.
std::optional<IpAddress> ParseIp(std::string_view text);

/// True when `host` is an IP literal (as ParseIp reads it) of a loopback address.
bool IsLoopbackIp(std::string_view host);

}  // namespace kx::net
