#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "ssh/transport.h"
#include "ssh/transport_faults.h"

namespace kx::ssh {

/// The transport's test surface: faults to commit, raw messages to inject, its buffers to
/// inspect. Tests and fuzzers use it; no program does.
class TransportTestAccess {
 public:
  /// The faults a TransportConfig gives its transport.
  static TransportFaults& Faults(TransportConfig& config) { return config.faults_; }
  /// Seals `payload` under `t`'s current output keys, whatever its state.
  static void SendRaw(Transport& t, ByteView payload) { t.sendPacket({payload}); }
  /// The bytes the input buffer holds allocated.
  static std::size_t InputCapacity(const Transport& t) { return t.in_.capacity(); }
};

}  // namespace kx::ssh
