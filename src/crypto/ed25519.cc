#include "crypto/ed25519.h"

#include <gcrypt.h>

#include <algorithm>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"
#include "crypto/random.h"

namespace kx::crypto {
namespace {

constexpr std::size_t kSize = 32;

// Copies a 32-byte value from an S-expression field. libgcrypt may drop leading zero bytes of
// a value it holds as an integer, so a short value is restored by padding in front.
bool copyField(gcry_sexp_t sexp, const char* name, std::uint8_t* out) {
  Bytes value = internal::FindData(sexp, name);
  if (value.empty() || value.size() > kSize) return false;
  std::fill_n(out, kSize - value.size(), 0);
  std::copy(value.begin(), value.end(), out + (kSize - value.size()));
  return true;
}

// RFC 8032 section 5.1.7: S must be below the group order L, or else S + L would be a second
// valid signature. libgcrypt does not check this, so it is done here. L in little-endian:
constexpr std::uint8_t kOrder[kSize] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool belowOrder(ByteView s) {
  for (std::size_t i = kSize; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to L
}

}  // namespace

Ed25519PrivateKey Ed25519PrivateKey::Generate() {
  SecretBytes seed(kSize);
  Random(seed.mutable_view());
  return *FromSeed(seed.view());
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(ByteView seed) {
  if (seed.size() != kSize) return Fail("Ed25519 seed must be 32 bytes");
  Init();
  Ed25519PrivateKey key;
  key.seed_ = SecretBytes(seed);
  internal::Sexp sexp = internal::Build("(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                                        static_cast<int>(kSize), key.seed_.data());
  gcry_ctx_t raw = nullptr;
  internal::Check(gcry_mpi_ec_new(&raw, sexp.get(), nullptr), "gcry_mpi_ec_new");
  internal::Ctx ctx(raw);
  // "q@eddsa" derives the public key from the secret and returns its RFC 8032 encoding.
  internal::Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
  unsigned int nbits = 0;
  const void* data = q ? gcry_mpi_get_opaque(q.get(), &nbits) : nullptr;
  if (data == nullptr || nbits != kSize * 8) return Fail("Ed25519 public key derivation failed");
  std::copy_n(static_cast<const std::uint8_t*>(data), kSize, key.public_.data());
  return key;
}

std::array<std::uint8_t, 64> Ed25519PrivateKey::Sign(ByteView message) const {
  Init();
  internal::Sexp key = internal::Build(
      "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", static_cast<int>(kSize),
      public_.data(), static_cast<int>(kSize), seed_.data());
  internal::Sexp data = internal::Build("(data (flags eddsa) (hash-algo sha512) (value %b))",
                                        internal::Len(message), internal::Ptr(message));
  gcry_sexp_t raw = nullptr;
  internal::Check(gcry_pk_sign(&raw, data.get(), key.get()), "gcry_pk_sign");
  internal::Sexp sig(raw);
  std::array<std::uint8_t, 64> out{};
  if (!copyField(sig.get(), "r", out.data()) || !copyField(sig.get(), "s", out.data() + kSize))
    internal::Check(GPG_ERR_INV_SEXP, "Ed25519 signature");
  return out;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kSize || signature.size() != 2 * kSize) return false;
  if (!belowOrder(signature.subspan(kSize))) return false;
  Init();
  internal::Sexp key = internal::Build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                       static_cast<int>(kSize), public_key.data());
  internal::Sexp sig =
      internal::Build("(sig-val (eddsa (r %b) (s %b)))", static_cast<int>(kSize), signature.data(),
                      static_cast<int>(kSize), signature.data() + kSize);
  internal::Sexp data = internal::Build("(data (flags eddsa) (hash-algo sha512) (value %b))",
                                        internal::Len(message), internal::Ptr(message));
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace kx::crypto
