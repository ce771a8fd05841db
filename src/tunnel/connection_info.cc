#include "tunnel/connection_info.h"

#include <nlohmann/json.hpp>

namespace kx::tunnel {

std::string EncodeConnectionInfo(const ConnectionInfo& info) {
  // An object keeps its members sorted by key, which is also the record's field order.
  nlohmann::json object = {
      {"address", info.Address},
      {"host_key", info.HostKey},
      {"public_domain", info.PublicDomain},
  };
  std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

Result<ConnectionInfo> DecodeConnectionInfoStrict(std::string_view json) {
  // Parsing without exceptions: a discarded value marks malformed input.
  nlohmann::json object = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || object.size() != 3) return Fail("invalid connection info");
  ConnectionInfo info;
  for (auto [key, field] :
       {std::pair{"address", &info.Address}, std::pair{"host_key", &info.HostKey},
        std::pair{"public_domain", &info.PublicDomain}}) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return Fail("invalid connection info");
    *field = member->get<std::string>();
  }
  return info;
}

}  // namespace kx::tunnel
