/*
 * Parses IP addresses, ports and host:port text by hand, without name lookups. ParseIp() treats
 * text with a colon as IPv6 and anything else as IPv4, and parseIpv6() hands a dotted tail back to
 * parseIpv4(). The private parsers report failure as false, which ParseIp() turns into an empty
 * optional. SplitHostPort() only cuts the text, so the caller still has to check both halves.
 */
#include "net/address.h"

namespace kx::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a non-hex character also ends the digit loop in parseIpv6().
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Four decimal fields of 0..255 without leading zeros, into out[0..3].
bool parseIpv4(std::string_view text, std::uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow.
    while (n < text.size() && isDigit(text[n]) && n < 3) {
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
      ++n;
    }
    // "0" passes, while "01", "256" and an empty field fail.
    if (n == 0 || value > 255 || (n > 1 && text[0] == '0')) return false;
    if (n < text.size() && isDigit(text[n])) return false;
    out[field] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  return text.empty();
}

// Works in a local array, so out is untouched on failure. Groups are packed from the front, and
// whatever follows "::" is moved to the end once the total is known.
bool parseIpv6(std::string_view text, std::uint8_t* out) {
  std::array<std::uint8_t, 16> bytes{};
  int filled = 0;  // bytes written so far
  int gap = -1;    // byte offset of "::", if any
  // Handled before the loop because each turn there must begin with a digit; that is also why ":1"
  // fails.
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
    if (text.empty()) {
      std::copy(bytes.begin(), bytes.end(), out);
      return true;
    }
  }
  while (true) {
    // A dotted IPv4 tail takes the last two groups.
    if (filled <= 12 && text.find('.') != std::string_view::npos &&
        text.find(':') == std::string_view::npos) {
      // With no colon left this is the last piece, and filled <= 12 guarantees room for its four
      // bytes.
      if (!parseIpv4(text, bytes.data() + filled)) return false;
      filled += 4;
      break;
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && hexValue(text[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[n]));
      ++n;
    }
    // Refuses a ninth group before it could be written past the 16 bytes.
    if (n == 0 || filled == 16) return false;
    bytes[static_cast<std::size_t>(filled)] = static_cast<std::uint8_t>(value >> 8);
    bytes[static_cast<std::size_t>(filled) + 1] = static_cast<std::uint8_t>(value);
    filled += 2;
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text.front() != ':') return false;
    text.remove_prefix(1);
    if (text.starts_with(":")) {
      if (gap >= 0) return false;  // a second "::"
      gap = filled;
      text.remove_prefix(1);
      if (text.empty()) break;
    } else if (text.empty()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    // "::" stands for at least one group of zeros.
    if (filled > 14) return false;
    int tail = filled - gap;
    // For "1::2", gap is 2 and filled is 4, so the two tail bytes move to offsets 14 and 15 and
    // offsets 2 to 13 are zeroed. The ranges can overlap, hence the backward copy, and the fill
    // must come after it.
    std::copy_backward(bytes.begin() + gap, bytes.begin() + filled, bytes.end());
    std::fill(bytes.begin() + gap, bytes.end() - tail, std::uint8_t{0});
  }
  std::copy(bytes.begin(), bytes.end(), out);
  return true;
}

}  // namespace

// Cuts at the last colon: "[::1]:22" gives "::1" and "22", while "::1:22" is refused because an
// IPv6 host needs brackets. Either half may be empty, as in ":22".
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t rest = 0;  // where the text after the host (and its brackets) begins
  std::size_t host_from = 0;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    // The closing bracket must stand directly before the last colon, which refuses "[::1]x:22" and
    // "[::1]".
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    host_from = 1;
    rest = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Refuses stray brackets, skipping only the pair already matched around the host.
  if (text.find('[', host_from) != std::string_view::npos) return std::nullopt;
  if (text.find(']', rest) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// Accepts a leading plus and leading zeros, so "+022" gives 22. A minus sign is parsed but always
// refused, even for "-0".
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Grows to at most 65535 * 10 + 9 = 655359 before it stops changing, so digit strings of any
  // length cannot wrap round.
  std::uint32_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    // Saturate: any value beyond the port range is refused alike.
    if (value <= 65535) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (negative || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == kLoopback6) return true;
  for (int i = 0; i < 10; ++i) {
    if (bytes[static_cast<std::size_t>(i)] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    ip.v4 = true;
    if (!parseIpv4(text, ip.bytes.data())) return std::nullopt;
    return ip;
  }
  if (!parseIpv6(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

// Nothing is resolved, so a name such as "localhost" gives false.
bool IsLoopbackIp(std::string_view host) {
  auto ip = ParseIp(host);
  return ip && ip->IsLoopback();
}

}  // namespace kx::net
