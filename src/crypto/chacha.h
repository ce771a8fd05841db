#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace kx::crypto {

/// The original ChaCha20 stream cipher with a 64-bit nonce and a 64-bit block counter, as used by
/// chacha20-poly1305@openssh.com (the IETF variant of RFC 8439 has a 96-bit nonce instead).
/// The 8 nonce bytes are the big-endian encoding of `nonce`, which is how the SSH cipher feeds
/// the packet sequence number; the block counter is little-endian, as in the cipher's design.
/// Apply() never allocates. Movable.
class ChaCha20 {
 public:
  /// `key` is 32 bytes; another size is a programming error and aborts.
  explicit ChaCha20(ByteView key);
  ChaCha20(ChaCha20&& other) noexcept;
  ChaCha20& operator=(ChaCha20&& other) noexcept;
  ~ChaCha20();

  /// XORs the key stream for (`nonce`, starting at block `block_counter`) into `data` in place.
  /// Each call starts afresh at the given block; nothing carries over between calls.
  void Apply(std::uint64_t nonce, std::uint64_t block_counter, MutableByteView data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The Poly1305 one-time authenticator (RFC 8439 section 2.5) of `message` under the 32-byte
/// one-time `key` (another size aborts). Reuses a per-thread context: no allocation per call.
std::array<std::uint8_t, 16> Poly1305(ByteView key, ByteView message);

}  // namespace kx::crypto
