#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

void flipBit(Bytes& bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
}

TEST(Ecdsa, SignThenVerifyAndRefuseFlippedBits) {
  const auto message = AsBytes("exchange hash stand-in");
  for (Curve curve : {Curve::kP256, Curve::kP384, Curve::kP521}) {
    SCOPED_TRACE(static_cast<int>(curve));
    const EcdsaPrivateKey key = EcdsaPrivateKey::Generate(curve);
    const Bytes point = key.PublicPoint();
    ASSERT_EQ(point.size(), 1 + 2 * FieldSize(curve));
    const auto [r, s] = key.Sign(message);
    EXPECT_LE(r.size(), FieldSize(curve));
    EXPECT_LE(s.size(), FieldSize(curve));
    ASSERT_TRUE(EcdsaVerify(curve, point, message, r, s));

    // Each input with one bit flipped must be refused.
    Bytes m(message.begin(), message.end());
    flipBit(m, 13);
    EXPECT_FALSE(EcdsaVerify(curve, point, m, r, s)) << "message";
    Bytes r2 = r;
    flipBit(r2, 8 * r2.size() - 1);
    EXPECT_FALSE(EcdsaVerify(curve, point, message, r2, s)) << "r";
    Bytes s2 = s;
    flipBit(s2, 3);
    EXPECT_FALSE(EcdsaVerify(curve, point, message, r, s2)) << "s";
    Bytes p2 = point;
    flipBit(p2, 8 * p2.size() - 1);  // leaves the curve
    EXPECT_FALSE(EcdsaVerify(curve, p2, message, r, s)) << "point";
    // Another key, and the same key on the wrong curve.
    EXPECT_FALSE(EcdsaVerify(curve, EcdsaPrivateKey::Generate(curve).PublicPoint(), message, r, s));
    const Curve other = curve == Curve::kP256 ? Curve::kP384 : Curve::kP256;
    EXPECT_FALSE(EcdsaVerify(other, point, message, r, s));

    // Leading zero bytes on r and s do not change the values.
    Bytes r0 = r, s0 = s;
    r0.insert(r0.begin(), 0);
    s0.insert(s0.begin(), 0);
    EXPECT_TRUE(EcdsaVerify(curve, point, message, r0, s0));

    // The scalar reproduces the key.
    auto again = EcdsaPrivateKey::FromScalar(curve, key.Scalar());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->PublicPoint(), point);
  }
}

TEST(Ecdsa, VerifiesRfc6979Signature) {
  // RFC 6979 appendix A.2.5 (P-256, SHA-256, message "sample"): deterministic nonces make the
  // signature reproducible, so both signing and verification are checked against it.
  auto key = EcdsaPrivateKey::FromScalar(
      Curve::kP256, FromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Hex(key->PublicPoint()),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const std::string r = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
  const std::string s = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
  const auto [sr, ss] = key->Sign(AsBytes("sample"));
  EXPECT_EQ(Hex(sr), r);
  EXPECT_EQ(Hex(ss), s);

  // r and s must lie in [1, n-1]; adding the group order n gives the same residue but must be
  // refused. n - s is the other valid signature with the same r (an inherent ECDSA property).
  struct Case {
    std::string name, r, s, message;
    bool valid;
  };
  const Case kCases[] = {
      {"as published", r, s, "sample", true},
      {"n - s", r, "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9", "sample",
       true},
      {"other message", r, s, "samplf", false},
      {"r + n", "01efd48b29acb6a8fe1140dd9cd45e81d65a138228fdc29816b706d96b4b125c67", s, "sample",
       false},
      {"s + n", r, "01f7cb1c932d657c42d436c7a1b6e29f65b0cffb8960c7928b417e75f2809df2f9", "sample",
       false},
      {"r = 0", "00", s, "sample", false},
      {"s = 0", r, "", "sample", false},
      {"r and s swapped", s, r, "sample", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EcdsaVerify(Curve::kP256, key->PublicPoint(), AsBytes(c.message), FromHex(c.r),
                          FromHex(c.s)),
              c.valid)
        << c.name;
  }
}

}  // namespace
}  // namespace kx::crypto
