#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/util.h"

namespace kx::crypto {

/// An Ed25519 signing key (RFC 8032 section 5.1; ssh-ed25519 of RFC 8709). Copyable and movable;
/// the seed is wiped with the object.
class Ed25519PrivateKey {
 public:
  /// A fresh random key.
  static Ed25519PrivateKey Generate();
  /// The key of the 32-byte secret `seed` (RFC 8032 section 5.1.5); refuses another length.
  static Result<Ed25519PrivateKey> FromSeed(ByteView seed);

  /// The 32-byte secret seed, valid while this object lives.
  ByteView Seed() const { return seed_.view(); }
  /// The 32-byte encoded public key A.
  std::array<std::uint8_t, 32> PublicKey() const { return public_; }
  /// The 64-byte signature R || S of `message` (pure Ed25519, deterministic).
  std::array<std::uint8_t, 64> Sign(ByteView message) const;

 private:
  Ed25519PrivateKey() = default;
  SecretBytes seed_;
  std::array<std::uint8_t, 32> public_{};
};

/// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under `public_key`
/// (32 bytes). Any malformed input gives false.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace kx::crypto
