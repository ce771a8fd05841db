#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::tunnel {

/// The connection metadata record that the service's HTTPS endpoint returns as one JSON object
/// (RFC 8259) with the string members "address", "host_key" and "public_domain". The fields
/// keep the upper camel case of the record's published names (see client::Config).
struct ConnectionInfo {
  std::string Address;  ///< the SSH endpoint, "host:port"
  std::string HostKey;  ///< the endpoint's host key: SSH wire form, standard Base64 (RFC 4648 §4)
  std::string PublicDomain;  ///< the service's public DNS domain

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

/// The record as compact JSON with all three keys (also when empty), ended by a line feed.
/// Invalid UTF-8 in a field is replaced by U+FFFD rather than refused.
std::string EncodeConnectionInfo(const ConnectionInfo& info);

/// The client's lenient reading of the record is client::DecodeConnectionMetadata; the strict
/// one that tests use is in tests/support/connection_info_strict.h.

}  // namespace kx::tunnel
