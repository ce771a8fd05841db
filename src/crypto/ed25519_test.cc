/*
 * Pins Ed25519 signing and verification to published vectors, then checks what verification must
 * refuse. The vectors run from seed to public key to signature, and the published signature is
 * verified separately from the one just produced. The refusal test starts from one valid triple
 * and damages a single input at a time, so each failure has one cause. The last test covers random
 * keys, which have no fixed answer to compare with.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

// All four fields are hex text and are decoded at the point of use.
struct Ed25519Case {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032 section 7.1, tests 1-3.
const Ed25519Case kCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
     "f9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
     "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
     "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.public_key));
    auto key = Ed25519PrivateKey::FromSeed(FromHex(c.seed));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(Hex(key->Seed()), c.seed);
    EXPECT_EQ(Hex(key->PublicKey()), c.public_key);
    // The first vector decodes to no bytes, which covers signing and verifying an empty message.
    const Bytes message = FromHex(c.message);
    EXPECT_EQ(Hex(key->Sign(message)), c.signature);
    EXPECT_TRUE(Ed25519Verify(FromHex(c.public_key), message, FromHex(c.signature)));
  }
}

TEST(Ed25519, VerifyRefusesAnyFlippedBitAndBadLengths) {
  // This vector has a two-byte message, so bits 0 and 15 below fall in its first and last bytes.
  const Ed25519Case& c = kCases[2];
  const Bytes pub = FromHex(c.public_key), message = FromHex(c.message), sig = FromHex(c.signature);
  // Flip one bit in each of the three inputs, at a few positions.
  for (std::size_t bit : {0u, 9u, 255u}) {
    Bytes p = pub;
    // Bits count from the low end of each byte: bit 9 is mask 0x02 of byte 1, and bit 255 is the
    // top bit of byte 31, which encodes the sign of x.
    p[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(p, message, sig)) << "public key bit " << bit;
  }
  for (std::size_t bit : {0u, 15u}) {
    Bytes m = message;
    m[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(pub, m, sig)) << "message bit " << bit;
  }
  // Bits 0 and 200 fall in R, 300 and 511 in S. Flipping 300 leaves S below L, so the signature
  // equation must catch it; 511 pushes S above L, so the range check does.
  for (std::size_t bit : {0u, 200u, 300u, 511u}) {
    Bytes s = sig;
    s[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(pub, message, s)) << "signature bit " << bit;
  }
  // S + L (the group order) is the same value modulo L but not canonical (RFC 8032 5.1.7).
  const Bytes s_plus_l = FromHex(
      "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
      "05d391b0a77904e98404ef037747a56e4a7c15e9716ed28dc027beceea1ec41a");
  // Adding L turns the top byte of S from 0a into 1a, above the 10 that tops L, while R is
  // unchanged.
  EXPECT_FALSE(Ed25519Verify(pub, message, s_plus_l));
  EXPECT_FALSE(Ed25519Verify(ByteView(pub).first(31), message, sig));
  EXPECT_FALSE(Ed25519Verify(pub, message, ByteView(sig).first(63)));
  // The content does not matter here; 31 bytes is refused for its length alone.
  EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(31)).has_value());
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  const Ed25519PrivateKey a = Ed25519PrivateKey::Generate();
  const Ed25519PrivateKey b = Ed25519PrivateKey::Generate();
  const auto message = AsBytes("session identifier and more");
  const auto sig = a.Sign(message);
  EXPECT_TRUE(Ed25519Verify(a.PublicKey(), message, sig));
  // A signature must be bound to its signer, so another valid key has to reject it.
  EXPECT_FALSE(Ed25519Verify(b.PublicKey(), message, sig));
  // The seed reproduces the key.
  EXPECT_EQ(Hex(Ed25519PrivateKey::FromSeed(a.Seed())->PublicKey()), Hex(a.PublicKey()));
}

}  // namespace
}  // namespace kx::crypto
