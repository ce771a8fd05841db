#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"

namespace kx::crypto {
namespace {

TEST(Rsa, SignThenVerifyAndRefuseFlippedBits) {
  // One key for the whole test: generation is the slow part.
  const RsaPrivateKey key = RsaPrivateKey::Generate(2048);
  const Bytes e = key.E(), n = key.N();
  EXPECT_EQ(n.size(), 256u);
  EXPECT_EQ(testing::Hex(e), "010001");
  const auto message = AsBytes("exchange hash stand-in");
  for (HashAlgorithm hash :
       {HashAlgorithm::kSha256, HashAlgorithm::kSha512, HashAlgorithm::kSha1}) {
    SCOPED_TRACE(static_cast<int>(hash));
    const Bytes sig = key.Sign(hash, message);
    ASSERT_EQ(sig.size(), n.size());
    ASSERT_TRUE(RsaVerify(e, n, hash, message, sig));

    // The hash is bound into the signature.
    const HashAlgorithm other =
        hash == HashAlgorithm::kSha256 ? HashAlgorithm::kSha512 : HashAlgorithm::kSha256;
    EXPECT_FALSE(RsaVerify(e, n, other, message, sig));

    for (std::size_t bit : {0u, 1000u, 2047u}) {
      Bytes s = sig;
      s[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(RsaVerify(e, n, hash, message, s)) << "signature bit " << bit;
    }
    Bytes m(message.begin(), message.end());
    m[0] ^= 1;
    EXPECT_FALSE(RsaVerify(e, n, hash, m, sig));
    Bytes n2 = n;
    n2[100] ^= 4;
    EXPECT_FALSE(RsaVerify(e, n2, hash, message, sig));
    EXPECT_FALSE(RsaVerify(Bytes{0x03}, n, hash, message, sig));
    // Longer than the modulus is refused even with a zero in front.
    Bytes padded = sig;
    padded.insert(padded.begin(), 0);
    EXPECT_FALSE(RsaVerify(e, n, hash, message, padded));
  }
}

TEST(Rsa, RefusesShortModuli) {
  // A 768-bit key's signature is valid mathematically, but the modulus is too short to trust.
  // RsaPrivateKey raises small sizes to 1024, so the short modulus is tested via truncation:
  // a 1024-bit key's modulus with its top byte dropped is 1016 bits long.
  const RsaPrivateKey key = RsaPrivateKey::Generate(1024);
  const auto message = AsBytes("m");
  const Bytes sig = key.Sign(HashAlgorithm::kSha256, message);
  EXPECT_EQ(key.N().size(), 128u);
  EXPECT_TRUE(RsaVerify(key.E(), key.N(), HashAlgorithm::kSha256, message, sig));
  const Bytes short_n(key.N().begin() + 1, key.N().end());
  EXPECT_FALSE(
      RsaVerify(key.E(), short_n, HashAlgorithm::kSha256, message, ByteView(sig).subspan(1)));
  EXPECT_FALSE(RsaVerify(key.E(), {}, HashAlgorithm::kSha256, message, sig));
}

}  // namespace
}  // namespace kx::crypto
