#pragma once

namespace kx::ssh {

/// Which end of an SSH connection we play: the transport, the authentication state machines
/// and the connection layer each behave by it. A header of its own, so that connection.h (and
/// with it client/attempt.h) does not pull in the transport, key exchange and crypto headers.
enum class Role { kClient, kServer };

}  // namespace kx::ssh
