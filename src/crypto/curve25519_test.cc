/*
 * Checks X25519 key agreement against published vectors, between freshly generated keys, and with
 * peer values that must be refused. Scalars and u-coordinates are hex text, decoded and passed
 * through FromPrivate and Shared, the same calls that real exchanges use. Failures come back as
 * empty results, so each test looks for a value before it reads one.
 */
#include "crypto/curve25519.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

// All three are 32-byte strings in hex, in the byte order of the RFC. The scalar is stored
// unclamped, so the vectors also cover the clamping step.
struct X25519Case {
  std::string_view scalar;
  std::string_view u;
  std::string_view result;
};

// RFC 7748 section 5.2 (the second has the top bit of u set, which must be ignored) and the
// section 6.1 exchange in both directions.
const X25519Case kCases[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
};

TEST(X25519, MatchesRfc7748Vectors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.result));
    auto key = X25519Key::FromPrivate(FromHex(c.scalar));
    ASSERT_TRUE(key.has_value());
    auto shared = key->Shared(FromHex(c.u));
    ASSERT_TRUE(shared.has_value()) << shared.error().message();
    EXPECT_EQ(Hex(shared->view()), c.result);
  }
  // Section 6.1 public keys.
  EXPECT_EQ(Hex(X25519Key::FromPrivate(FromHex(kCases[2].scalar))->PublicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The last two rows mirror each other: the public key of row 2 is the u of row 3 and the other
  // way round, which is why both rows have the same result.
  EXPECT_EQ(Hex(X25519Key::FromPrivate(FromHex(kCases[3].scalar))->PublicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(X25519, GeneratedKeysAgree) {
  const X25519Key a = X25519Key::Generate();
  const X25519Key b = X25519Key::Generate();
  auto ab = a.Shared(b.PublicKey());
  auto ba = b.Shared(a.PublicKey());
  // Must stop the test here on failure, since the next line dereferences both results.
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // Agreement alone would also hold if Generate returned the same pair each time; this rules that
  // out.
  EXPECT_NE(Hex(a.PublicKey()), Hex(b.PublicKey()));
}

TEST(X25519, RefusesLowOrderPointsAndBadLengths) {
  // One random key is enough: clamping makes every scalar a multiple of 8, which takes each of
  // these small-order points to zero.
  const X25519Key key = X25519Key::Generate();
  // Points of small order make every scalar yield zero (RFC 7748 section 6.1; the list of
  // such u-coordinates is the usual one: 0, 1, and the order-8 points).
  const std::string_view kRefused[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",      // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",      // p (= 0)
      "000000000000000000000000000000000000000000000000000000000000",          // 30 bytes
      "00000000000000000000000000000000000000000000000000000000000000000900",  // 34 bytes
  };
  // The 32-byte entries are refused either by the multiplication or by the all-zero check after
  // it, and the test accepts both. The last two fail the length check before any arithmetic.
  for (auto u : kRefused) {
    SCOPED_TRACE(std::string(u));
    EXPECT_FALSE(key.Shared(FromHex(u)).has_value());
  }
  // The length is tested before the scalar is used, so its zero content plays no part.
  EXPECT_FALSE(X25519Key::FromPrivate(Bytes(31)).has_value());
}

}  // namespace
}  // namespace kx::crypto
