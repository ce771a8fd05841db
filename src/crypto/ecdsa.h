#pragma once

#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ecdh.h"
#include "crypto/sha2.h"
#include "crypto/util.h"

namespace kx::crypto {

/// The hash that ecdsa-sha2-<curve> pairs with `curve` (RFC 5656 section 6.2.1): SHA-256 for
/// P-256, SHA-384 for P-384, SHA-512 for P-521.
HashAlgorithm CurveHash(Curve curve);

/// True when (r, s) is a valid ECDSA signature (FIPS 186-4) of `message`, hashed with
/// CurveHash(curve), under the uncompressed `public_point` (0x04 || X || Y). `r` and `s` are
/// big-endian magnitudes (leading zeros allowed). Any malformed input gives false.
bool EcdsaVerify(Curve curve, ByteView public_point, ByteView message, ByteView r, ByteView s);

/// An ECDSA signing key. Copyable and movable; the private scalar is wiped with the object.
class EcdsaPrivateKey {
 public:
  /// A fresh random key on `curve`.
  static EcdsaPrivateKey Generate(Curve curve);
  /// The key with private scalar `scalar` (big-endian, at most FieldSize(curve) bytes); refuses
  /// zero and values not below the group order.
  static Result<EcdsaPrivateKey> FromScalar(Curve curve, ByteView scalar);

  Curve curve() const { return curve_; }
  /// The private scalar, big-endian, FieldSize(curve()) bytes; valid while this object lives.
  ByteView Scalar() const { return private_.view(); }
  /// The public point 0x04 || X || Y.
  Bytes PublicPoint() const { return public_; }
  /// The signature (r, s) of `message` hashed with CurveHash(curve()), as big-endian magnitudes
  /// without leading zero bytes (deterministic nonces, RFC 6979).
  std::pair<Bytes, Bytes> Sign(ByteView message) const;

 private:
  EcdsaPrivateKey() = default;
  Curve curve_ = Curve::kP256;
  SecretBytes private_;
  Bytes public_;
};

}  // namespace kx::crypto
