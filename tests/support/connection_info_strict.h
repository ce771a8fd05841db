#pragma once

// The strict reading of the connection metadata record, for tests that check what kxd serves
// and what the record's encoder writes. The client reads the record leniently
// (client/metadata.h); no program needs this one.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "tunnel/connection_info.h"

namespace kx::testing {

/// One JSON object whose members are exactly "address", "host_key" and "public_domain", in
/// lower case, each a string. Fails with "invalid connection info".
inline Result<tunnel::ConnectionInfo> DecodeConnectionInfoStrict(std::string_view json) {
  // Parsing without exceptions: a discarded value marks malformed input.
  nlohmann::json object = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || object.size() != 3) return Fail("invalid connection info");
  tunnel::ConnectionInfo info;
  for (auto [key, field] :
       {std::pair{"address", &info.Address}, std::pair{"host_key", &info.HostKey},
        std::pair{"public_domain", &info.PublicDomain}}) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return Fail("invalid connection info");
    *field = member->get<std::string>();
  }
  return info;
}

}  // namespace kx::testing
