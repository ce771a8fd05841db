#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/util.h"

namespace kx::crypto {

/// The MODP groups of RFC 3526 used by diffie-hellman-group14-sha256 and
/// diffie-hellman-group16-sha512 (RFC 8268): group 14 is 2048-bit, group 16 is 4096-bit; the
/// generator is 2 for both.
enum class DhGroup { kGroup14, kGroup16 };

/// An ephemeral finite-field Diffie-Hellman key pair (RFC 4253 section 8). Copyable and movable;
/// the private exponent is wiped with the object.
class DhKey {
 public:
  /// A fresh random exponent x and e = g^x mod p.
  static DhKey Generate(DhGroup group);

  DhGroup group() const { return group_; }
  /// e as a big-endian magnitude without leading zero bytes.
  Bytes PublicValue() const { return public_; }
  /// K = f^x mod p as a big-endian magnitude without leading zero bytes (encode it as an SSH
  /// mpint). `peer_value` is f, big-endian (leading zeros allowed). Refuses f <= 1 and
  /// f >= p - 1 (RFC 4253 section 8: values outside [1, p-1] must not be accepted, and 1 and
  /// p - 1 would force the shared secret into a subgroup of order 2).
  Result<SecretBytes> Shared(ByteView peer_value) const;

 private:
  DhKey() = default;
  DhGroup group_ = DhGroup::kGroup14;
  SecretBytes private_;
  Bytes public_;
};

/// The prime p of `group`, big-endian.
ByteView DhPrime(DhGroup group);

}  // namespace kx::crypto
