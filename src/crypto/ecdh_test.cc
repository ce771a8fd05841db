/*
 * Exercises Diffie-Hellman key agreement through the key type. Fresh keys on three curves must
 * derive equal secrets from each other's encoded points, and a fixed scalar must reproduce a
 * published public point and secret. The other tests feed in scalars and peer points at the edges
 * of what is valid and expect an error for the bad ones. Results are asserted before being
 * dereferenced, since a failed EXPECT would carry on into a missing value.
 */
#include "crypto/ecdh.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

const Curve kCurves[] = {Curve::kP256, Curve::kP384, Curve::kP521};

TEST(Ecdh, GeneratedKeysAgreeOnEveryCurve) {
  for (Curve curve : kCurves) {
    SCOPED_TRACE(static_cast<int>(curve));
    const EcdhKey a = EcdhKey::Generate(curve);
    const EcdhKey b = EcdhKey::Generate(curve);
    const std::size_t field = FieldSize(curve);
    // ASSERT stops the test before the index below if the size is wrong. P-256 coordinates take 32
    // bytes, so its point has 1 + 2 * 32 = 65.
    ASSERT_EQ(a.PublicPoint().size(), 1 + 2 * field);
    EXPECT_EQ(a.PublicPoint()[0], 0x04);
    auto ab = a.Shared(b.PublicPoint());
    auto ba = b.Shared(a.PublicPoint());
    ASSERT_TRUE(ab.has_value()) << ab.error().message();
    ASSERT_TRUE(ba.has_value()) << ba.error().message();
    // The secret keeps the full field width even when its leading bytes are zero.
    EXPECT_EQ(ab->size(), field);
    EXPECT_EQ(*ab, *ba);
    // A third party gets something else.
    auto ac = a.Shared(EcdhKey::Generate(curve).PublicPoint());
    ASSERT_TRUE(ac.has_value());
    EXPECT_FALSE(*ab == *ac);
  }
}

// NIST CAVS ECC CDH primitive test vector, P-256 COUNT = 0.
constexpr std::string_view kP256Point =
    "04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
    "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac";
constexpr std::string_view kP256Private =
    "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534";
constexpr std::string_view kP256Public =
    "04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
    "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141";
constexpr std::string_view kP256Shared =
    "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b";

TEST(Ecdh, MatchesCavsVector) {
  auto key = EcdhKey::FromScalar(Curve::kP256, FromHex(kP256Private));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(Hex(key->PublicPoint()), kP256Public);
  auto shared = key->Shared(FromHex(kP256Point));
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(Hex(shared->view()), kP256Shared);
}

TEST(Ecdh, FromScalarRefusesOutOfRangeScalars) {
  // The P-256 group order n.
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  // The last entry is 2^256 + n - 1: its low 32 bytes are a valid scalar, so code that dropped the
  // extra leading byte would accept it.
  const std::string_view kRefused[] = {
      "",
      "00",
      "0000000000000000000000000000000000000000000000000000000000000000",
      n,
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",
      "01ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"};  // 33 bytes
  for (auto scalar : kRefused) {
    EXPECT_FALSE(EcdhKey::FromScalar(Curve::kP256, FromHex(scalar)).has_value()) << scalar;
  }
  // n - 1 is the largest valid scalar; its public point is -G.
  auto top = EcdhKey::FromScalar(
      Curve::kP256, FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"));
  ASSERT_TRUE(top.has_value());
  // Negating a point changes only Y, so the 32 bytes after the 0x04 prefix must equal the X of G.
  EXPECT_EQ(Hex(ByteView(top->PublicPoint()).subspan(1, 32)),
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

TEST(Ecdh, RefusesInvalidPeerPoints) {
  const EcdhKey key = EcdhKey::Generate(Curve::kP256);
  const Bytes good = FromHex(kP256Point);
  Bytes off_curve = good;
  // Byte 64 is the last byte of Y: ac becomes ad, while prefix, length and X stay valid.
  off_curve[64] ^= 0x01;
  Bytes compressed = good;
  compressed[0] = 0x02;
  // (0, y0) is on P-256; (p, y0) names the same point with x not reduced, which SEC 1 forbids.
  const std::string y0 = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";
  const Bytes x_zero = FromHex("04" + std::string(64, '0') + y0);
  const Bytes x_is_p =
      FromHex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff" + y0);
  // (0, 0) does not satisfy the curve equation, because the constant term of P-256 is not zero.
  Bytes infinity(65, 0);
  infinity[0] = 0x04;

  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    std::string name;
    Bytes point;
    bool accepted;
  };
  // The x = 0 row shows that a zero coordinate alone is no reason to refuse, so the x = p row
  // isolates the missing reduction. The P-384 point has 97 bytes instead of 65.
  const Case kCases[] = {
      {"valid", good, true},
      {"valid with x = 0", x_zero, true},
      {"x = p", x_is_p, false},
      {"off curve", off_curve, false},
      {"compressed prefix", compressed, false},
      {"all-zero coordinates", infinity, false},
      {"short", Bytes(good.begin(), good.end() - 1), false},
      {"long", longer, false},
      {"empty", {}, false},
      {"P-384 point on P-256", EcdhKey::Generate(Curve::kP384).PublicPoint(), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(key.Shared(c.point).has_value(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace kx::crypto
