#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/transport.h"

namespace kx::ssh {

/// The transport's test surface: a transport that departs from the protocol on purpose, raw
/// messages to inject, its buffers to inspect. Tests and fuzzers use it; no program does.
class TransportTestAccess {
 public:
  /// A transport as Transport::Create makes it, except that it does not announce strict key
  /// exchange: the transport's tests show with it what strictness guards against.
  static Result<std::unique_ptr<Transport>> CreateWithoutStrictKex(TransportConfig config) {
    auto settings = Transport::checked(std::move(config));
    if (!settings) return std::unexpected(settings.error());
    std::unique_ptr<Transport> transport(new NotStrict(std::move(*settings)));
    transport->start();
    return transport;
  }
  /// Seals `payload` under `t`'s current output keys, whatever its state.
  static void SendRaw(Transport& t, ByteView payload) { t.sendPacket({payload}); }
  /// The bytes the input buffer holds allocated.
  static std::size_t InputCapacity(const Transport& t) { return t.in_.capacity(); }
  /// Drops the bytes received and not yet taken but the last `left`, as Poll does once it has
  /// taken the whole packets among them: for tests of how reads are sized.
  static void TakeAllBut(Transport& t, std::size_t left) { t.in_start_ = t.in_end_ - left; }

 private:
  class NotStrict final : public Transport {
   public:
    explicit NotStrict(TransportConfig config) : Transport(std::move(config)) {}

   private:
    bool announcesStrictKex() const override { return false; }
  };
};

}  // namespace kx::ssh
