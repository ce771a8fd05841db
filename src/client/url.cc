/*
 * Splits an absolute URI by cutting pieces off both ends of the text: the scheme from the front,
 * the fragment and then the query from the back, then the authority, which leaves the path. Each
 * piece is checked against its own character set, and the first failure gives up the whole parse,
 * so a caller never sees a half-filled result. The order of the cuts matters, because a delimiter
 * such as "?" or "/" is an ordinary character in a later component.
 */
#include "client/url.h"

#include "net/address.h"

namespace kx::client {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale, which std::isalpha would
// consult.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// RFC 3986 §2.3.
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// RFC 3986 §2.2.
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

/// True when every character of `text` is unreserved, a sub-delimiter, one of `extra`, a byte
/// above 0x7f when `high` is set, or part of a well-formed percent-escape (RFC 3986 §2.1).
bool onlyAllowed(std::string_view text, std::string_view extra, bool high = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4"
      // fails.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      // Skips the two digits; the loop's own increment steps past the last of them.
      i += 2;
      continue;
    }
    // Where char is signed such bytes are negative, so the comparison needs the cast.
    if (high && static_cast<unsigned char>(c) >= 0x80) continue;
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

/// The inside of "[...]" (RFC 3986 §3.2.2, zone identifier RFC 6874 §2): an IPv6 address with
/// an optional "%25" zone, or an IPvFuture literal.
bool isIpLiteral(std::string_view inner) {
  // No IPv6 address begins with "v", so the first character alone decides between the two forms.
  if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
    std::size_t dot = inner.find('.');
    // Refuses a missing dot, no version digits ("v.a") and nothing after the dot ("v1.").
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inner.size()) return false;
    for (char c : inner.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (char c : inner.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::string_view address = inner;
  std::size_t zone = inner.find('%');
  if (zone != std::string_view::npos) {
    address = inner.substr(0, zone);
    std::string_view rest = inner.substr(zone);
    // A size of 3 means "%25" with no zone name after it. "fe80::1%25eth0" gives the address
    // "fe80::1" and the zone "eth0".
    if (!rest.starts_with("%25") || rest.size() == 3) return false;
    rest.remove_prefix(3);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) return false;
        i += 2;
      } else if (!isUnreserved(rest[i])) {
        return false;
      }
    }
  }
  auto ip = net::ParseIp(address);
  // Brackets are for IPv6, so an address that parses as IPv4 is refused.
  return ip.has_value() && !ip->v4;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned value lets bytes from 0x80 up pass here; each component decides about them
    // later.
    if (u <= 0x20 || u == 0x7f) return std::nullopt;  // controls and blanks (RFC 3986 §2)
  }
  Url url;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (§3.1)
  std::size_t colon = text.find(':');
  // The first two tests also rule out empty text, so text[0] is read only when it exists.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = text.substr(colon + 1);

  // Fragment and query come off the end first (§3.4, §3.5): "#" ends everything before it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    // The fragment may itself hold "?", so "a:b#c?d" has the fragment "c?d" and no query.
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!onlyAllowed(url.fragment, ":@/?")) return std::nullopt;
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    // Cut at the first "?"; later ones belong to the query.
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    if (!onlyAllowed(url.query, ":@/?")) return std::nullopt;
  }

  // Without "//" the authority fields keep their defaults and the remainder is path: "mailto:a@b"
  // has the path "a@b" and no userinfo.
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    // With no slash, substr takes everything up to the end. Query and fragment are already gone,
    // so a slash is the only thing that can end the authority.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // authority = [ userinfo "@" ] host [ ":" port ] (§3.2)
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      // The split is at the last "@", and "@" is not allowed in the userinfo, so "a@b@c" is
      // refused.
      if (!onlyAllowed(authority.substr(0, at), ":")) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    // Tested before looking for a port, because an IPv6 address has colons of its own.
    if (authority.starts_with("[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view inner = authority.substr(1, close - 1);
      if (!isIpLiteral(inner)) return std::nullopt;
      url.host = inner;
      url.ip_literal = true;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        // Only a port may follow the bracket: "[::1]:80" passes, "[::1]80" does not.
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else {
      std::size_t port_colon = authority.find(':');
      std::string_view host = authority.substr(0, port_colon);
      if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
      if (!onlyAllowed(host, "", /*high=*/true)) return std::nullopt;
      url.host = host;
    }
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;  // port = *DIGIT (§3.2.3)
    }
    // "h" and "h:" both leave this empty.
    url.port = port;
  }
  // The path's segments (§3.3).
  if (!onlyAllowed(rest, ":@/")) return std::nullopt;
  url.path = rest;
  return url;
}

}  // namespace kx::client
