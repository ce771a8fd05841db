#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kx::client {

/// The parts of an absolute URI (RFC 3986 §3). Texts are kept as written (no percent
/// decoding), except the scheme, which is lower-cased (§3.1: schemes compare case-insensitively).
struct Url {
  std::string scheme;
  bool has_authority = false;  ///< "//" followed the scheme
  bool has_userinfo = false;   ///< the authority holds an "@", even with nothing before it
  std::string host;            ///< the host without brackets; an IPv6 zone stays as written
  bool ip_literal = false;     ///< the host stood in square brackets
  std::string port;            ///< digits only, may be empty
  std::string path;
  bool has_query = false;  ///< a "?" was present, even with nothing after it
  std::string query;
  bool has_fragment = false;  ///< a "#" was present, even with nothing after it
  std::string fragment;
};

/// Parses an absolute URI by the grammar of RFC 3986 §3, behaving the same on every platform.
/// Refuses (nothing) texts with control characters, blanks or characters outside their
/// component's grammar, a port other than digits, a malformed IP literal, a bad percent-escape,
/// and texts without a scheme. Bytes above 0x7f are allowed in a registered host name, as an
/// internationalised name (RFC 3987) would carry them.
std::optional<Url> ParseUrl(std::string_view text);

}  // namespace kx::client
