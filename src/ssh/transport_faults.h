#pragma once

#include <string>
#include <vector>

namespace kx::ssh {

/// Ways a transport departs from its normal behaviour on purpose. They exist so that tests, and
/// kxd's fault injection, can make our own code play the peers a client must cope with: one
/// without strict key exchange, one that does not offer passwords, one that ends the connection
/// during sign-in. Only `TransportTestAccess` puts them into a configuration, so production code
/// cannot turn one on by accident.
struct TransportFaults {
  /// Announce strict key exchange; turned off only to show what it guards against.
  bool strict_kex = true;
  /// Server role: the methods named in authentication failure replies (RFC 4252 §5.1). Only
  /// "password" is ever served, whatever the list says.
  std::vector<std::string> listed_methods = {"password"};
  /// Server role: when not empty, the first authentication request is answered with a
  /// disconnect carrying these words (RFC 4253 §11.1) instead of a decision.
  std::string auth_disconnect;
};

}  // namespace kx::ssh
