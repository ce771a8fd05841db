#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::tunnel {

/// The connection metadata record that the service's HTTPS endpoint returns as one JSON object
/// (RFC 8259) with the string members "address", "host_key" and "public_domain".
struct ConnectionInfo {
  std::string Address;  ///< the SSH endpoint, "host:port"
  std::string HostKey;  ///< the endpoint's host key: SSH wire form, standard Base64 (RFC 4648 §4)
  std::string PublicDomain;  ///< the service's public DNS domain

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

/// The record as compact JSON with all three keys (also when empty), ended by a line feed.
/// Invalid UTF-8 in a field is replaced by U+FFFD rather than refused.
std::string EncodeConnectionInfo(const ConnectionInfo& info);

/// Strict reading, for the service's own use and tests: one JSON object whose members are
/// exactly the three keys, in lower case, each a string. Fails with "invalid connection info".
Result<ConnectionInfo> DecodeConnectionInfoStrict(std::string_view json);

}  // namespace kx::tunnel
