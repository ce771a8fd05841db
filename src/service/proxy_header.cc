// The PROXY protocol header (HAProxy's "The PROXY protocol", sections 2.1 and 2.2), parsed
// from a connection's first bytes without I/O, and read off a socket exactly, so that the
// bytes behind it reach the protocol that follows untouched.

#include "service/proxy_header.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <limits>

#include "net/address.h"
#include "net/bounded.h"

namespace kx::service {

namespace {

using asio::ip::tcp;
using State = ProxyParse::State;

// Section 2.1: "PROXY", one space, then the protocol.
constexpr std::string_view kV1Magic = "PROXY ";
// The shortest header of either version: "PROXY UNKNOWN\r\n" (a version 2 header has 16).
constexpr std::size_t kShortestHeader = 15;
// Section 2.2: the 12-byte signature, then version and command, family and transport, and the
// length of what follows, big-endian.
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2Fixed = 16;
constexpr unsigned kV2Version = 2;
constexpr unsigned kCommandLocal = 0;
constexpr unsigned kCommandProxy = 1;
// Families and transports; 0 is UNSPEC in both, whose addresses are ignored.
constexpr unsigned kFamilyInet = 1, kFamilyInet6 = 2, kFamilyUnix = 3;
constexpr unsigned kTransportStream = 1, kTransportDgram = 2;
// Address blocks of section 2.2, in bytes: two addresses, then two ports for IP families.
constexpr std::size_t kInetBlock = 12, kInet6Block = 36, kUnixBlock = 216;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

ProxyParse malformed() {
  ProxyParse out;
  out.state = State::kMalformed;
  return out;
}
ProxyParse needMore(std::size_t bytes) {
  ProxyParse out;
  out.need = std::max<std::size_t>(bytes, 1);
  return out;
}
ProxyParse done(std::size_t size, std::optional<tcp::endpoint> source) {
  return ProxyParse{.state = State::kDone, .header = {.source = source, .size = size}};
}

asio::ip::address toAsio(const net::IpAddress& ip) {
  if (ip.v4) return asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  return asio::ip::address_v6(ip.bytes);
}

// An address's bytes in network order: 4 of IPv4, then zeroes; 16 of IPv6.
std::array<std::uint8_t, 16> bytesOf(const asio::ip::address& address) {
  std::array<std::uint8_t, 16> out{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.begin());
  } else {
    out = address.to_v6().to_bytes();
  }
  return out;
}

// The address block a PROXY command of `family` carries at least, in bytes.
std::size_t addressBlock(unsigned family) {
  switch (family) {
    case kFamilyInet:
      return kInetBlock;
    case kFamilyInet6:
      return kInet6Block;
    case kFamilyUnix:
      return kUnixBlock;
    default:
      return 0;
  }
}

// Version 2: the fixed part is checked byte by byte as it comes, so that a wrong byte ends the
// connection at once.
ProxyParse parseV2(ByteView in) {
  const std::size_t signature = std::min(in.size(), kV2Signature.size());
  if (std::memcmp(in.data(), kV2Signature.data(), signature) != 0) return malformed();
  if (in.size() <= kV2Signature.size()) return needMore(kV2Fixed - in.size());
  const unsigned version = in[12] >> 4, command = in[12] & 0x0F;
  if (version != kV2Version || (command != kCommandLocal && command != kCommandProxy)) {
    return malformed();
  }
  if (in.size() == 13) return needMore(kV2Fixed - in.size());
  // A LOCAL header's family is ignored (section 2.2), whatever it says.
  const unsigned family = in[13] >> 4, transport = in[13] & 0x0F;
  const bool proxied = command == kCommandProxy;
  if (proxied && (family > kFamilyUnix || transport > kTransportDgram)) return malformed();
  // kxd's endpoints are TCP: a proxy that says it relays datagrams relays something else.
  if (proxied && transport == kTransportDgram) return malformed();
  if (in.size() < kV2Fixed) return needMore(kV2Fixed - in.size());

  const std::size_t length = (std::size_t{in[14]} << 8) | in[15];
  const std::size_t total = kV2Fixed + length;
  if (total > kProxyV2MaxBytes) return malformed();
  const bool ip =
      proxied && transport == kTransportStream && (family == kFamilyInet || family == kFamilyInet6);
  if (proxied && length < addressBlock(family)) return malformed();
  if (in.size() < total) return needMore(total - in.size());
  // Past the addresses come TLVs (section 2.2), which kxd skips with the rest of the header.
  if (!ip) return done(total, std::nullopt);
  const ByteView addresses = in.subspan(kV2Fixed);
  asio::ip::address source;
  std::size_t ports = 0;
  if (family == kFamilyInet) {
    source = asio::ip::address_v4({addresses[0], addresses[1], addresses[2], addresses[3]});
    ports = 8;
  } else {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(addresses.begin(), bytes.size(), bytes.begin());
    source = asio::ip::address_v6(bytes);
    ports = 32;
  }
  const auto port = static_cast<std::uint16_t>((addresses[ports] << 8) | addresses[ports + 1]);
  return done(total, tcp::endpoint(source, port));
}

// A decimal port of section 2.1: 0..65535 without heading zeroes.
std::optional<std::uint16_t> v1Port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> v1Address(std::string_view text, bool v4) {
  const auto ip = net::ParseIp(text);
  if (!ip || ip->v4 != v4) return std::nullopt;
  return toAsio(*ip);
}

// The fields after "TCP4 " or "TCP6 ": source, destination, their ports, one space apart.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto space = text.find(' ');
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return out;
    text.remove_prefix(space + 1);
  }
}

// A whole version 1 line, without its CRLF.
ProxyParse parseV1Line(std::string_view line, std::size_t size) {
  if (!line.starts_with(kV1Magic)) return malformed();
  const std::string_view rest = line.substr(kV1Magic.size());
  // "UNKNOWN": whatever stands before the CRLF is ignored.
  if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) return done(size, std::nullopt);
  if (!rest.starts_with("TCP4 ") && !rest.starts_with("TCP6 ")) return malformed();
  const bool v4 = rest[3] == '4';
  const auto parts = fields(rest.substr(5));
  if (parts.size() != 4) return malformed();
  const auto source = v1Address(parts[0], v4);
  const auto destination = v1Address(parts[1], v4);
  const auto source_port = v1Port(parts[2]);
  if (!source || !destination || !source_port || !v1Port(parts[3])) return malformed();
  return done(size, tcp::endpoint(*source, *source_port));
}

// What a field of a TCP4 or TCP6 line may hold, at least and at most, and its characters.
struct FieldRule {
  std::size_t min = 0;
  std::size_t max = 0;
  std::string_view characters;
};
constexpr std::string_view kDigits = "0123456789";
constexpr FieldRule kPortRule{1, 5, kDigits};
constexpr FieldRule kV4Rule{7, 15, "0123456789."};               // "0.0.0.0"
constexpr FieldRule kV6Rule{2, 45, "0123456789abcdefABCDEF:."};  // "::", an IPv4 tail

FieldRule ruleOf(std::size_t index, bool v4) {
  if (index >= 2) return kPortRule;
  return v4 ? kV4Rule : kV6Rule;
}

// The least a line that begins with `part` (no CR, no LF, past the magic) still needs, or
// kUnbounded when no line can begin so.
std::size_t v1Rest(std::string_view part) {
  // The shortest tail of each protocol: its fields at their shortest, then CRLF.
  struct Protocol {
    std::string_view name;
    std::size_t tail;
  };
  constexpr std::array<Protocol, 3> kProtocols{{
      {"UNKNOWN", 2},
      {"TCP4", 1 + 7 + 1 + 7 + 1 + 1 + 1 + 1 + 2},
      {"TCP6", 1 + 2 + 1 + 2 + 1 + 1 + 1 + 1 + 2},
  }};
  const auto space = part.find(' ');
  const std::string_view token = part.substr(0, space);
  if (space == std::string_view::npos) {
    std::size_t least = kUnbounded;
    for (const auto& protocol : kProtocols) {
      if (protocol.name.starts_with(token)) {
        least = std::min(least, protocol.name.size() - token.size() + protocol.tail);
      }
    }
    return least;
  }
  if (token == "UNKNOWN") return 2;
  if (token != "TCP4" && token != "TCP6") return kUnbounded;
  const bool v4 = token == "TCP4";
  const auto parts = fields(part.substr(space + 1));
  // The destination port ends with the CRLF, not a space.
  if (parts.size() > 4) return kUnbounded;
  const std::size_t current = parts.size() - 1;
  for (std::size_t i = 0; i < current; ++i) {
    const bool whole = i < 2 ? v1Address(parts[i], v4).has_value() : v1Port(parts[i]).has_value();
    if (!whole) return kUnbounded;
  }
  const std::string_view field = parts[current];
  const FieldRule rule = ruleOf(current, v4);
  if (field.size() > rule.max || field.find_first_not_of(rule.characters) != std::string::npos) {
    return kUnbounded;
  }
  if (current >= 2 && !field.empty() && !v1Port(field)) return kUnbounded;
  std::size_t least = field.size() < rule.min ? rule.min - field.size() : 0;
  for (std::size_t i = current + 1; i < 4; ++i) least += 1 + ruleOf(i, v4).min;
  return least + 2;
}

// Version 1: one line of text ending with CRLF within the first 107 bytes.
ProxyParse parseV1(ByteView in) {
  const std::string_view text = AsText(in.first(std::min(in.size(), kProxyV1MaxBytes)));
  const auto end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) {
    // A lone CR or LF never ends the line (section 2.1).
    if (text[end] != '\r' || end + 2 > kProxyV1MaxBytes) return malformed();
    if (end + 1 < text.size() && text[end + 1] != '\n') return malformed();
    const ProxyParse line = parseV1Line(text.substr(0, end), end + 2);
    if (line.state == State::kMalformed || end + 1 < text.size()) return line;
    return needMore(1);
  }
  if (text.size() <= kV1Magic.size()) {
    if (!kV1Magic.starts_with(text)) return malformed();
    return needMore(kShortestHeader - text.size());
  }
  if (!text.starts_with(kV1Magic)) return malformed();
  const std::size_t rest = v1Rest(text.substr(kV1Magic.size()));
  if (rest == kUnbounded || text.size() + rest > kProxyV1MaxBytes) return malformed();
  return needMore(rest);
}

}  // namespace

ProxyParse ParseProxyHeader(ByteView received) {
  if (received.empty()) return needMore(kShortestHeader);
  if (received[0] == kV1Magic[0]) return parseV1(received);
  if (received[0] == kV2Signature[0]) return parseV2(received);
  return malformed();
}

bool Network::Contains(const asio::ip::address& candidate) const {
  asio::ip::address plain = candidate;
  if (plain.is_v6() && plain.to_v6().is_v4_mapped()) {
    plain = asio::ip::make_address_v4(asio::ip::v4_mapped, plain.to_v6());
  }
  if (plain.is_v4() != address.is_v4()) return false;
  const auto mine = bytesOf(address);
  const auto theirs = bytesOf(plain);
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((mine[bit / 8] & mask) != (theirs[bit / 8] & mask)) return false;
  }
  return true;
}

Result<Network> ParseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  const auto ip = net::ParseIp(text.substr(0, slash));
  const auto invalid = [&] {
    return Fail("invalid network \"" + std::string(text) + "\" (ADDRESS or ADDRESS/PREFIX)");
  };
  if (!ip) return invalid();
  const unsigned bits = ip->v4 ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        prefix > bits) {
      return invalid();
    }
  }
  for (unsigned bit = prefix; bit < bits; ++bit) {
    if ((ip->bytes[bit / 8] & (0x80u >> (bit % 8))) != 0) {
      return Fail("network \"" + std::string(text) + "\" has bits set past its prefix");
    }
  }
  Network network{.address = toAsio(*ip), .prefix = prefix};
  // An IPv4-mapped network is the IPv4 network it maps, as the addresses it holds count.
  if (!ip->v4 && prefix >= 96 && network.address.to_v6().is_v4_mapped()) {
    network.address = asio::ip::make_address_v4(asio::ip::v4_mapped, network.address.to_v6());
    network.prefix = prefix - 96;
  }
  return network;
}

Result<std::vector<Network>> ParseNetworks(std::string_view text) {
  std::vector<Network> networks;
  for (;;) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    auto network = ParseNetwork(item);
    if (!network) return std::unexpected(std::move(network.error()));
    networks.push_back(*network);
    if (comma == std::string_view::npos) return networks;
    text.remove_prefix(comma + 1);
  }
}

bool AnyContains(const std::vector<Network>& networks, const asio::ip::address& address) {
  return std::ranges::any_of(networks,
                             [&](const Network& network) { return network.Contains(address); });
}

asio::awaitable<Result<tcp::endpoint>> ReadProxyHeader(tcp::socket& socket,
                                                       std::chrono::nanoseconds limit) {
  // Fetched on a line of its own. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md
  // (a co_await among a constructor's arguments).
  auto own = co_await asio::this_coro::cancellation_state;
  net::BoundedOperation bounds(socket.get_executor(), nullptr, limit, own,
                               [&socket](net::StopReason) {
                                 asio::error_code ignored;
                                 socket.cancel(ignored);
                               });
  std::array<std::uint8_t, kProxyV2MaxBytes> buffer{};
  std::size_t have = 0;
  for (;;) {
    const ProxyParse parse = ParseProxyHeader(ByteView(buffer.data(), have));
    if (parse.state == State::kMalformed) co_return Fail("malformed PROXY protocol header");
    if (parse.state == State::kDone) {
      if (parse.header.source) co_return *parse.header.source;
      asio::error_code ec;
      const auto peer = socket.remote_endpoint(ec);
      if (ec) co_return Fail("connection closed after its PROXY protocol header");
      co_return peer;
    }
    // Never past the header: `need` bytes are all part of it. Whatever part of them has come
    // is parsed at once, so that a connection without a header is closed at its first bytes.
    if (parse.need > buffer.size() - have) co_return Fail("malformed PROXY protocol header");
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer.data() + have, parse.need),
                                        asio::experimental::as_tuple(asio::use_awaitable));
    have += n;
    const net::StopReason stop = bounds.Check();
    if (stop == net::StopReason::kTimedOut) {
      co_return Fail(ErrorKind::kTimedOut, "no PROXY protocol header in time");
    }
    if (stop == net::StopReason::kCancelled) {
      co_return Fail(ErrorKind::kCancelled, "PROXY protocol header read cancelled");
    }
    if (ec) co_return Fail("connection ended before its PROXY protocol header");
  }
}

}  // namespace kx::service
