#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/util.h"

namespace kx::crypto {

/// An ephemeral X25519 key pair (RFC 7748 section 5) for curve25519-sha256 key exchange
/// (RFC 8731). Copyable and movable; the private scalar is wiped with the object.
class X25519Key {
 public:
  /// A fresh random private key and its public value.
  static X25519Key Generate();
  /// The key pair of the 32-byte `private_key` (clamped as RFC 7748 prescribes); for tests and
  /// for peers that keep a static key. Refuses another length.
  static Result<X25519Key> FromPrivate(ByteView private_key);

  /// The 32-byte public value (the u-coordinate of scalar * base point).
  std::array<std::uint8_t, 32> PublicKey() const { return public_; }
  /// The 32-byte shared secret with `peer_public` (32 bytes). Refuses a peer value of another
  /// length and an all-zero result (a low-order peer point; RFC 7748 section 6.1).
  Result<SecretBytes> Shared(ByteView peer_public) const;

 private:
  X25519Key() = default;
  SecretBytes private_;
  std::array<std::uint8_t, 32> public_{};
};

}  // namespace kx::crypto
