#pragma once

// Private to the crypto module: owning wrappers for libgcrypt objects and conversions between
// them and bytes. No header outside src/crypto includes this file.

#include <gcrypt.h>

#include <cstdlib>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ecdh.h"
#include "crypto/sha2.h"
#include "crypto/util.h"

namespace kx::crypto::internal {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};

using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;
using Point = std::unique_ptr<gcry_mpi_point, PointFree>;
using Ctx = std::unique_ptr<gcry_context, CtxFree>;

/// Aborts with a message when a libgcrypt call that cannot fail on valid input did fail:
/// that means a broken library or a violated precondition, not bad peer input.
void Check(gcry_error_t err, const char* what);

/// An MPI holding the unsigned big-endian `bytes` (empty gives zero).
Mpi MpiFromBytes(ByteView bytes);
/// The unsigned big-endian magnitude of `m` without leading zeros (zero gives no bytes).
/// libgcrypt wipes limb storage when an MPI is released, so MPIs may carry secrets.
Bytes MpiToBytes(gcry_mpi_t m);
/// The unsigned big-endian value of `m` left-padded with zeros to `width` bytes; aborts when it
/// does not fit.
Bytes MpiToFixed(gcry_mpi_t m, std::size_t width);
/// As MpiToFixed, into secret storage.
SecretBytes MpiToSecret(gcry_mpi_t m, std::size_t width);

/// A non-null pointer to the bytes of `v`, for "%b" arguments (an empty span may have none).
inline const void* Ptr(ByteView v) {
  static constexpr std::uint8_t kNone = 0;
  return v.empty() ? &kNone : v.data();
}
/// The length of `v` as the int a "%b" argument takes.
inline int Len(ByteView v) { return static_cast<int>(v.size()); }

/// Builds an S-expression from a format (gcry_sexp_build); aborts on a malformed format.
template <class... Args>
Sexp Build(const char* format, Args... args) {
  gcry_sexp_t s = nullptr;
  Check(gcry_sexp_build(&s, nullptr, format, args...), "gcry_sexp_build");
  return Sexp(s);
}

/// The MPI value of the first `(name value)` found in `sexp`, or null.
Mpi FindMpi(gcry_sexp_t sexp, const char* name);
/// The raw data of the first `(name value)` found in `sexp`, or empty.
Bytes FindData(gcry_sexp_t sexp, const char* name);

/// The libgcrypt name of `curve` ("NIST P-256", ...).
const char* CurveName(Curve curve);
/// A fresh context for arithmetic on `curve`.
Ctx CurveContext(Curve curve);
/// The point encoded as 0x04 || X || Y on `curve`, or an error when the encoding is not
/// uncompressed, has the wrong length, has a coordinate not below p, or is not on the curve.
Result<Point> DecodePoint(Curve curve, gcry_ctx_t ctx, ByteView encoded);
/// The encoding 0x04 || X || Y of `point`, or an error for the point at infinity.
Result<Bytes> EncodePoint(Curve curve, gcry_ctx_t ctx, gcry_mpi_point_t point);
/// The public point scalar * G on `curve`.
Bytes PublicPointOf(Curve curve, ByteView scalar);
/// `scalar` (big-endian) as FieldSize bytes, or an error when it is longer, zero, or not below
/// the group order of `curve`.
Result<SecretBytes> CheckScalar(Curve curve, ByteView scalar);
/// A random scalar uniform in [1, n-1] for the group order n of `curve`, FieldSize bytes.
SecretBytes RandomScalar(Curve curve);

/// The libgcrypt id (GCRY_MD_*) of `algorithm`.
int GcryHash(HashAlgorithm algorithm);
/// The libgcrypt name of a hash algorithm ("sha256", ...) for S-expressions.
const char* HashName(int gcry_md_algo);

}  // namespace kx::crypto::internal
