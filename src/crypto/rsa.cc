/*
 * Generates RSA keys and makes and checks PKCS#1 v1.5 signatures through libgcrypt. Numbers and
 * digests go into the library as S-expressions, and results are looked up by token in the
 * expression that comes back. Generate() stores the public numbers plus the serialised private
 * key, which Sign() parses again on every call.
 */
#include "crypto/rsa.h"

#include <gcrypt.h>

#include <algorithm>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"

namespace kx::crypto {
namespace {

// Shared by both directions, so Generate() never asks for a modulus that RsaVerify() would refuse
// for its size.
constexpr unsigned kMinBits = 1024;

}  // namespace

bool RsaVerify(ByteView e, ByteView n, HashAlgorithm hash, ByteView message, ByteView signature) {
  Init();
  internal::Mpi nm = internal::MpiFromBytes(n);
  internal::Mpi em = internal::MpiFromBytes(e);
  // Counts significant bits, so leading zero bytes in n cannot lift a short modulus over the
  // limit.
  if (gcry_mpi_get_nbits(nm.get()) < kMinBits) return false;
  if (gcry_mpi_cmp_ui(em.get(), 3) < 0) return false;
  // Rounds up to whole bytes: 1024 bits give 128, 1025 give 129.
  const std::size_t modulus_bytes = (gcry_mpi_get_nbits(nm.get()) + 7) / 8;
  // Must look at the raw bytes: once converted to a number, a signature with extra zeros in front
  // is indistinguishable from one of the right length.
  if (signature.size() > modulus_bytes) return false;
  internal::Mpi sm = internal::MpiFromBytes(signature);
  Bytes digest = Digest(hash, message);
  internal::Sexp key = internal::Build("(public-key (rsa (n %M) (e %M)))", nm.get(), em.get());
  internal::Sexp sig = internal::Build("(sig-val (rsa (s %M)))", sm.get());
  internal::Sexp data = internal::Build("(data (flags pkcs1) (hash %s %b))",
                                        internal::HashName(internal::GcryHash(hash)),
                                        internal::Len(digest), digest.data());
  // Zero means the signature matches; every error code, whatever its cause, becomes false.
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

RsaPrivateKey RsaPrivateKey::Generate(unsigned bits) {
  Init();
  internal::Sexp params = internal::Build("(genkey (rsa (nbits %d) (rsa-use-e %d)))",
                                          static_cast<int>(std::max(bits, kMinBits)), 65537);
  gcry_sexp_t raw = nullptr;
  internal::Check(gcry_pk_genkey(&raw, params.get()), "gcry_pk_genkey");
  internal::Sexp pair(raw);
  // The private part also carries n and e, so all the fields can be read from it.
  internal::Sexp priv(gcry_sexp_find_token(pair.get(), "private-key", 0));
  if (!priv) internal::Check(GPG_ERR_INV_SEXP, "RSA key generation");
  RsaPrivateKey key;
  internal::Mpi n = internal::FindMpi(priv.get(), "n");
  internal::Mpi e = internal::FindMpi(priv.get(), "e");
  if (!n || !e) internal::Check(GPG_ERR_INV_SEXP, "RSA key generation");
  key.n_ = internal::MpiToBytes(n.get());
  key.e_ = internal::MpiToBytes(e.get());
  // Keep the whole private key in canonical form; Sign() parses it back.
  const std::size_t len = gcry_sexp_sprint(priv.get(), GCRYSEXP_FMT_CANON, nullptr, 0);
  // The call with a null buffer only measured the length; the next one writes the key into storage
  // that is wiped on release.
  key.key_ = SecretBytes(len);
  gcry_sexp_sprint(priv.get(), GCRYSEXP_FMT_CANON, key.key_.data(), len);
  return key;
}

Bytes RsaPrivateKey::Sign(HashAlgorithm hash, ByteView message) const {
  Init();
  gcry_sexp_t raw = nullptr;
  internal::Check(gcry_sexp_new(&raw, key_.data(), key_.size(), 0), "gcry_sexp_new");
  internal::Sexp key(raw);
  Bytes digest = Digest(hash, message);
  // Has to describe the digest as RsaVerify() does, since the flag and the hash name determine the
  // padding that is signed.
  internal::Sexp data = internal::Build("(data (flags pkcs1) (hash %s %b))",
                                        internal::HashName(internal::GcryHash(hash)),
                                        internal::Len(digest), digest.data());
  // The old handle now belongs to key, so the variable is cleared before it receives the
  // signature.
  raw = nullptr;
  internal::Check(gcry_pk_sign(&raw, data.get(), key.get()), "gcry_pk_sign");
  internal::Sexp sig(raw);
  internal::Mpi s = internal::FindMpi(sig.get(), "s");
  if (!s) internal::Check(GPG_ERR_INV_SEXP, "RSA signature");
  // RFC 8332 section 3: the signature is exactly as long as the modulus.
  return internal::MpiToFixed(s.get(), n_.size());
}

}  // namespace kx::crypto
