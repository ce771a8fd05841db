#pragma once

namespace kx::ssh {

/// Which end of an SSH connection we play: the transport, the authentication state machines
/// and the connection layer each behave by it.
enum class Role { kClient, kServer };

}  // namespace kx::ssh
