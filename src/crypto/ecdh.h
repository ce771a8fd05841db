#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/util.h"

namespace kx::crypto {

/// The NIST prime curves (FIPS 186-4) used by ecdh-sha2-* (RFC 5656) and ecdsa-sha2-*.
enum class Curve { kP256, kP384, kP521 };

/// The length in bytes of one field element (coordinate) of `curve`: 32, 48 or 66.
std::size_t FieldSize(Curve curve);

/// An ephemeral elliptic-curve Diffie-Hellman key pair (RFC 5656 section 4). Copyable and movable;
/// the private scalar is wiped with the object.
class EcdhKey {
 public:
  /// A fresh random key pair on `curve`.
  static EcdhKey Generate(Curve curve);
  /// The key pair with private scalar `scalar` (big-endian, at most FieldSize(curve) bytes);
  /// refuses zero and values not below the group order. For known-answer tests.
  static Result<EcdhKey> FromScalar(Curve curve, ByteView scalar);

  Curve curve() const { return curve_; }
  /// The public point, uncompressed: 0x04 || X || Y (SEC 1 section 2.3.3), 1 + 2 * FieldSize bytes.
  Bytes PublicPoint() const { return public_; }
  /// The shared secret: the x coordinate of private * peer, FieldSize(curve()) bytes big-endian.
  /// Refuses a peer point that is not uncompressed, has the wrong length, is not on the curve
  /// or yields the point at infinity (RFC 5656 section 4 requires this validation).
  Result<SecretBytes> Shared(ByteView peer_point) const;

 private:
  EcdhKey() = default;
  Curve curve_ = Curve::kP256;
  SecretBytes private_;
  Bytes public_;
};

}  // namespace kx::crypto
