#pragma once

#include <string>
#include <vector>

namespace kx::ssh {

/// Ways a transport departs from its normal behaviour on purpose, for the transport's own tests:
/// one without strict key exchange, to show what it guards against. Only `TransportTestAccess`
/// puts them into a configuration, so production code cannot turn one on by accident. How a
/// server answers sign-in is not a fault but a policy (ServerAuthPolicy, auth.h).
struct TransportFaults {
  /// Announce strict key exchange.
  bool strict_kex = true;
};

}  // namespace kx::ssh
