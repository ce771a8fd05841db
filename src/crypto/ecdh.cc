/*
 * Elliptic-curve Diffie-Hellman on the NIST curves, built on libgcrypt's point arithmetic. A key
 * starts from a checked or a random scalar, and both ways derive the public point through
 * PublicPointOf. Shared decodes and validates the peer's point, multiplies it by the private
 * scalar and keeps only the x coordinate. Each operation opens its own curve context, so calls
 * share no context state. Scalars and coordinates leave at the fixed width given by FieldSize.
 */
#include "crypto/ecdh.h"

#include <gcrypt.h>

#include <cstdlib>
#include <utility>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"
#include "crypto/random.h"

namespace kx::crypto {

// Bits rounded up to whole bytes: 521 bits need 66, since 65 bytes hold only 520.
std::size_t FieldSize(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      return 66;
  }
  std::abort();
}

namespace internal {

const char* CurveName(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return "NIST P-256";
    case Curve::kP384:
      return "NIST P-384";
    case Curve::kP521:
      return "NIST P-521";
  }
  std::abort();
}

// Init runs before the first libgcrypt call here, so callers need not do it themselves. The
// returned Ctx owns the context and must outlive the raw pointer taken from it.
Ctx CurveContext(Curve curve) {
  Init();
  gcry_ctx_t ctx = nullptr;
  Check(gcry_mpi_ec_new(&ctx, nullptr, CurveName(curve)), "gcry_mpi_ec_new");
  return Ctx(ctx);
}

// Accepts only 0x04 || X || Y, 65 bytes for P-256. The length is compared first, so an empty input
// is refused before its first byte is read.
Result<Point> DecodePoint(Curve curve, gcry_ctx_t ctx, ByteView encoded) {
  const std::size_t field = FieldSize(curve);
  if (encoded.size() != 1 + 2 * field || encoded[0] != 0x04)
    return Fail("EC point is not an uncompressed point of the curve");
  // SEC 1 section 3.2.2.1: both coordinates must be field elements, i.e. below p.
  Mpi p(gcry_mpi_ec_get_mpi("p", ctx, 1));
  Mpi x = MpiFromBytes(encoded.subspan(1, field));
  Mpi y = MpiFromBytes(encoded.subspan(1 + field, field));
  if (gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0)
    return Fail("EC point coordinate out of range");
  // With z = 1 the projective point (x, y, z) is the affine point (x, y). gcry_mpi_point_set
  // copies its inputs, so the three wrappers still own theirs.
  Mpi one(gcry_mpi_set_ui(nullptr, 1));
  Point point(gcry_mpi_point_set(nullptr, x.get(), y.get(), one.get()));
  // Off the curve, the multiplication in Shared would run in some other group, so this has to come
  // before the point is used.
  if (!gcry_mpi_ec_curve_point(point.get(), ctx)) return Fail("EC point is not on the curve");
  return point;
}

Result<Bytes> EncodePoint(Curve curve, gcry_ctx_t ctx, gcry_mpi_point_t point) {
  Mpi x(gcry_mpi_new(0));
  Mpi y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, ctx) != 0)
    return Fail("EC point is the point at infinity");
  const std::size_t field = FieldSize(curve);
  Bytes out;
  out.reserve(1 + 2 * field);
  out.push_back(0x04);
  // Fixed width matters: a coordinate with leading zero bytes would otherwise come out short and
  // shift everything after it.
  Bytes xb = MpiToFixed(x.get(), field);
  Bytes yb = MpiToFixed(y.get(), field);
  out.insert(out.end(), xb.begin(), xb.end());
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

// The scalar must lie in 1..n-1. CheckScalar and RandomScalar both ensure that for the key
// constructors below.
Bytes PublicPointOf(Curve curve, ByteView scalar) {
  Ctx ctx = CurveContext(curve);
  // The last argument asks for a copy, which the wrapper can then release independently of the
  // context.
  Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  Mpi d = MpiFromBytes(scalar);
  Point q(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(q.get(), d.get(), g.get(), ctx.get());
  Result<Bytes> encoded = EncodePoint(curve, ctx.get(), q.get());
  // Only a scalar that is a multiple of the group order gives infinity; callers never pass one.
  if (!encoded) Check(GPG_ERR_INV_VALUE, "EC public point");
  return *encoded;
}

SecretBytes RandomScalar(Curve curve) {
  Ctx ctx = CurveContext(curve);
  Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  // FIPS 186-4 appendix B.4.1: 64 extra random bits make the bias of the reduction negligible.
  SecretBytes wide(FieldSize(curve) + 8);
  Random(wide.mutable_view());
  Mpi c = MpiFromBytes(wide.view());
  Mpi n_minus_1(gcry_mpi_new(0));
  gcry_mpi_sub_ui(n_minus_1.get(), n.get(), 1);
  Mpi d(gcry_mpi_snew(0));
  // The remainder lies in 0..n-2 and adding 1 moves it to 1..n-1, so zero never occurs and no
  // retry loop is needed. With n = 7, a draw of 20 gives 20 mod 6 = 2, then 3.
  gcry_mpi_mod(d.get(), c.get(), n_minus_1.get());
  gcry_mpi_add_ui(d.get(), d.get(), 1);
  return MpiToSecret(d.get(), FieldSize(curve));
}

// Shorter scalars are allowed and come back padded: the single byte 5 on P-256 becomes 31 zero
// bytes and 05.
Result<SecretBytes> CheckScalar(Curve curve, ByteView scalar) {
  if (scalar.size() > FieldSize(curve)) return Fail("EC private scalar is too long");
  Ctx ctx = CurveContext(curve);
  Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  Mpi d = MpiFromBytes(scalar);
  if (gcry_mpi_cmp_ui(d.get(), 0) == 0 || gcry_mpi_cmp(d.get(), n.get()) >= 0)
    return Fail("EC private scalar is out of range");
  return MpiToSecret(d.get(), FieldSize(curve));
}

}  // namespace internal

Result<EcdhKey> EcdhKey::FromScalar(Curve curve, ByteView scalar) {
  Result<SecretBytes> checked = internal::CheckScalar(curve, scalar);
  // Returns before PublicPointOf, which depends on the range just checked.
  if (!checked) return std::unexpected(checked.error());
  EcdhKey key;
  key.curve_ = curve;
  key.private_ = std::move(*checked);
  key.public_ = internal::PublicPointOf(curve, key.private_.view());
  return key;
}

EcdhKey EcdhKey::Generate(Curve curve) {
  EcdhKey key;
  key.curve_ = curve;
  key.private_ = internal::RandomScalar(curve);
  key.public_ = internal::PublicPointOf(curve, key.private_.view());
  return key;
}

Result<SecretBytes> EcdhKey::Shared(ByteView peer_point) const {
  internal::Ctx ctx = internal::CurveContext(curve_);
  Result<internal::Point> peer = internal::DecodePoint(curve_, ctx.get(), peer_point);
  if (!peer) return std::unexpected(peer.error());
  internal::Mpi d = internal::MpiFromBytes(private_.view());
  internal::Point product(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(product.get(), d.get(), peer->get(), ctx.get());
  // Allocated in libgcrypt's secure memory, as x is the shared secret itself.
  internal::Mpi x(gcry_mpi_snew(0));
  // The null argument skips y, which the shared secret does not use.
  if (gcry_mpi_ec_get_affine(x.get(), nullptr, product.get(), ctx.get()) != 0)
    return Fail("ECDH shared point is the point at infinity");
  // Leading zeros are kept, so the secret is 48 bytes on P-384 even when x is small.
  return internal::MpiToSecret(x.get(), FieldSize(curve_));
}

}  // namespace kx::crypto
