#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/sha2.h"
#include "crypto/util.h"

namespace kx::crypto {

/// True when `signature` is a valid RSASSA-PKCS1-v1_5 signature (RFC 8017 section 8.2) of
/// `message` hashed with `hash`, under the public key (e, n) given as big-endian magnitudes.
/// Refuses moduli shorter than 1024 bits, exponents below 3 and signatures longer than the
/// modulus; a shorter signature is accepted as if left-padded with zeros. Any malformed input
/// gives false.
bool RsaVerify(ByteView e, ByteView n, HashAlgorithm hash, ByteView message, ByteView signature);

/// An RSA signing key for rsa-sha2-256 and rsa-sha2-512 (RFC 8332). Copyable and movable; the
/// private parts are wiped with the object.
class RsaPrivateKey {
 public:
  /// A fresh key with a `bits`-bit modulus (at least 1024; smaller sizes are raised to 1024) and
  /// public exponent 65537. Slow: seconds for 3072 bits.
  static RsaPrivateKey Generate(unsigned bits);

  /// The public exponent, big-endian magnitude.
  Bytes E() const { return e_; }
  /// The modulus, big-endian magnitude.
  Bytes N() const { return n_; }
  /// The PKCS#1 v1.5 signature of `message` hashed with `hash`, exactly as long as the modulus.
  Bytes Sign(HashAlgorithm hash, ByteView message) const;

 private:
  RsaPrivateKey() = default;
  Bytes e_;
  Bytes n_;
  SecretBytes key_;  // The whole private key as a canonical S-expression.
};

}  // namespace kx::crypto
