/*
 * Signs and verifies ECDSA by hashing the message here and handing libgcrypt S-expressions that
 * hold the key, the digest and the signature. Both ways of making a key fill in curve, scalar and
 * public point together, and signing relies on the three matching. Verification takes untyped
 * bytes instead, so it decodes the point and bounds the lengths before building anything.
 */
#include "crypto/ecdsa.h"

#include <gcrypt.h>

#include <cstdlib>
#include <utility>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"

namespace kx::crypto {

HashAlgorithm CurveHash(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return HashAlgorithm::kSha256;
    case Curve::kP384:
      return HashAlgorithm::kSha384;
    case Curve::kP521:
      return HashAlgorithm::kSha512;
  }
  // Reached only by a value outside the three enumerators, which has no hash to return.
  std::abort();
}

bool EcdsaVerify(Curve curve, ByteView public_point, ByteView message, ByteView r, ByteView s) {
  internal::Ctx ctx = internal::CurveContext(curve);
  // Validate the key ourselves: a point off the curve must never reach the arithmetic.
  if (!internal::DecodePoint(curve, ctx.get(), public_point)) return false;
  // One spare byte leaves room for a leading zero, so P-256 takes up to 33 bytes. This bounds
  // length, not value: a 33-byte r + n passes here and is left for gcry_pk_verify to refuse.
  if (r.size() > FieldSize(curve) + 1 || s.size() > FieldSize(curve) + 1) return false;
  const HashAlgorithm hash = CurveHash(curve);
  Bytes digest = Digest(hash, message);
  internal::Mpi rm = internal::MpiFromBytes(r);
  internal::Mpi sm = internal::MpiFromBytes(s);
  internal::Sexp key =
      internal::Build("(public-key (ecc (curve %s) (q %b)))", internal::CurveName(curve),
                      internal::Len(public_point), internal::Ptr(public_point));
  internal::Sexp sig = internal::Build("(sig-val (ecdsa (r %M) (s %M)))", rm.get(), sm.get());
  internal::Sexp data = internal::Build("(data (flags raw) (hash %s %b))",
                                        internal::HashName(internal::GcryHash(hash)),
                                        internal::Len(digest), digest.data());
  // Every error code counts as a bad signature; the reason is not reported.
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

EcdsaPrivateKey EcdsaPrivateKey::Generate(Curve curve) {
  EcdsaPrivateKey key;
  key.curve_ = curve;
  key.private_ = internal::RandomScalar(curve);
  key.public_ = internal::PublicPointOf(curve, key.private_.view());
  return key;
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::FromScalar(Curve curve, ByteView scalar) {
  Result<SecretBytes> checked = internal::CheckScalar(curve, scalar);
  if (!checked) return std::unexpected(checked.error());
  EcdsaPrivateKey key;
  key.curve_ = curve;
  // The checked scalar is padded to field width, so a one-byte input on P-256 is stored as 32
  // bytes.
  key.private_ = std::move(*checked);
  key.public_ = internal::PublicPointOf(curve, key.private_.view());
  return key;
}

std::pair<Bytes, Bytes> EcdsaPrivateKey::Sign(ByteView message) const {
  Init();
  const HashAlgorithm hash = CurveHash(curve_);
  Bytes digest = Digest(hash, message);
  internal::Mpi d = internal::MpiFromBytes(private_.view());
  internal::Sexp key =
      internal::Build("(private-key (ecc (curve %s) (q %b) (d %M)))", internal::CurveName(curve_),
                      internal::Len(public_), public_.data(), d.get());
  // The rfc6979 flag derives the nonce from the key and digest, so signing the same message twice
  // gives the same pair.
  internal::Sexp data = internal::Build("(data (flags rfc6979) (hash %s %b))",
                                        internal::HashName(internal::GcryHash(hash)),
                                        internal::Len(digest), digest.data());
  gcry_sexp_t raw = nullptr;
  internal::Check(gcry_pk_sign(&raw, data.get(), key.get()), "gcry_pk_sign");
  internal::Sexp sig(raw);
  internal::Mpi r = internal::FindMpi(sig.get(), "r");
  internal::Mpi s = internal::FindMpi(sig.get(), "s");
  // Passing a fixed error code makes Check abort, so a null MPI never reaches the conversion
  // below.
  if (!r || !s) internal::Check(GPG_ERR_INV_SEXP, "ECDSA signature");
  // Leading zeros are dropped, so either half can be shorter than the field; a caller needing
  // fixed width must pad.
  return {internal::MpiToBytes(r.get()), internal::MpiToBytes(s.get())};
}

}  // namespace kx::crypto
