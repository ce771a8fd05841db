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

}  // namespace kx::tunnel
