// Test support for tests that must name a port before something binds it: consecutive ports
// that nothing else of the machine takes in the meantime.
#pragma once

#include <cstdint>
#include <optional>

namespace kx::testing {

/// An inclusive range of port numbers.
struct ReservedPorts {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

/// `count` consecutive ports, free right now for TCP and UDP on every interface, that stay this
/// process's until it ends. A port picked at run time and bound later is otherwise a race: any
/// outgoing connection of the machine may take a port of the kernel's ephemeral range as its
/// source port, and another test may pick the same port. So the ports come from outside the
/// ephemeral range and outside kxd's default code and anonymous ranges, and each reservation
/// holds a lock on its ports in a lock file that every test process shares. nullopt when no
/// such range was found.
std::optional<ReservedPorts> ReservePorts(unsigned count);

}  // namespace kx::testing
