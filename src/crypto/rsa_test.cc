#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

TEST(Rsa, SignThenVerifyAndRefuseFlippedBits) {
  // One key for the whole test: generation is the slow part.
  const RsaPrivateKey key = RsaPrivateKey::Generate(2048);
  const Bytes e = key.E(), n = key.N();
  EXPECT_EQ(n.size(), 256u);
  EXPECT_EQ(Hex(e), "010001");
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

TEST(Rsa, RefusesModuliShorterThan1024Bits) {
  // A valid PKCS#1 v1.5 SHA-256 signature of "m" under a 1016-bit key made with an independent
  // implementation: mathematically sound, but the modulus is too short to trust.
  const Bytes n = FromHex(
      "a54deb951c7b68a04016cdabd8676380327929e2e78bf8e7a006d3be7b555a0e33702e843212987f1b0245dbeb"
      "7fb4c923edeae70c0b9925ef21bab727d1676f325b187d45a093374c32b72d8ba19d20fec63f4e1720f77e5432"
      "019738f2a5e1e416a33e2049828ffc08e7238c7c096e557bddabda9ca3bc9af20232aabe63");
  const Bytes sig = FromHex(
      "91d2fc2da32e24cb32d88cdc88ec5d76d99ecd4e32c54e47b0bee98aca8dbb85d8e67630f153f4b900c966e309"
      "ce6c3b464700eacc177d4b9e123b391e0b0d17f898d7d232f6aab385afbc381fad9e128058ee4b7aeef3544e1a"
      "2f1b4122d267f588c4742b74b376e47fc94fb5b37343a71d79d599a05d22bed0421f00f1d0");
  EXPECT_FALSE(RsaVerify(FromHex("010001"), n, HashAlgorithm::kSha256, AsBytes("m"), sig));
  EXPECT_FALSE(RsaVerify(FromHex("010001"), {}, HashAlgorithm::kSha256, AsBytes("m"), sig));

  // The smallest accepted size.
  const RsaPrivateKey key = RsaPrivateKey::Generate(1024);
  EXPECT_EQ(key.N().size(), 128u);
  EXPECT_TRUE(RsaVerify(key.E(), key.N(), HashAlgorithm::kSha256, AsBytes("m"),
                        key.Sign(HashAlgorithm::kSha256, AsBytes("m"))));
}

}  // namespace
}  // namespace kx::crypto
