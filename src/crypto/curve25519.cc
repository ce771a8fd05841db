#include "crypto/curve25519.h"

#include <gcrypt.h>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"
#include "crypto/random.h"

namespace kx::crypto {
namespace {

constexpr std::size_t kSize = 32;

}  // namespace

X25519Key X25519Key::Generate() {
  SecretBytes scalar(kSize);
  Random(scalar.mutable_view());
  // A random scalar always gives a valid public value, so this cannot fail.
  return *FromPrivate(scalar.view());
}

Result<X25519Key> X25519Key::FromPrivate(ByteView private_key) {
  if (private_key.size() != kSize) return Fail("X25519 private key must be 32 bytes");
  Init();
  X25519Key key;
  key.private_ = SecretBytes(private_key);
  // gcry_ecc_mul_point clamps the scalar (RFC 7748 section 5, decodeScalar25519); a null point
  // selects the base point u = 9.
  internal::Check(
      gcry_ecc_mul_point(GCRY_ECC_CURVE25519, key.public_.data(), key.private_.data(), nullptr),
      "gcry_ecc_mul_point");
  return key;
}

Result<SecretBytes> X25519Key::Shared(ByteView peer_public) const {
  if (peer_public.size() != kSize) return Fail("X25519 public value must be 32 bytes");
  Init();
  SecretBytes shared(kSize);
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), private_.data(), peer_public.data()) !=
      0)
    return Fail("X25519 public value is invalid");
  // RFC 7748 section 6.1: an all-zero output means the peer sent a low-order point.
  static constexpr std::uint8_t kZero[kSize] = {};
  if (ConstantTimeEqual(shared.view(), kZero)) return Fail("X25519 shared secret is zero");
  return shared;
}

}  // namespace kx::crypto
