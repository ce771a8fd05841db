/*
 * Checks hashing against known digests, and checks that Random() produces changing output. Each
 * table row goes through Digest(), through Sha256() where the algorithm fits, and through an
 * incremental Hash, so these routes must all arrive at the same hex string.
 */
#include "crypto/sha2.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/random.h"

namespace kx::crypto {
namespace {

// These 56 bytes leave no room in a 64-byte block for the padding byte and 8-byte length (56 + 1 +
// 8 = 65), so SHA-1 and SHA-256 need a second block.
constexpr std::string_view k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct DigestCase {
  HashAlgorithm algorithm;
  std::string_view message;
  std::string_view digest;
};

// FIPS 180-4 example messages ("abc", the empty message, the 448-bit message).
const DigestCase kDigestCases[] = {
    {HashAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashAlgorithm::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {HashAlgorithm::kSha1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {HashAlgorithm::kSha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashAlgorithm::kSha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {HashAlgorithm::kSha256, k448,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HashAlgorithm::kSha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
     "34c825a7"},
    {HashAlgorithm::kSha384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1"
     "4898b95b"},
    {HashAlgorithm::kSha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
     "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {HashAlgorithm::kSha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
     "877eec2f63b931bd47417a81a538327af927da3e"},
};

TEST(Digest, MatchesFips180Vectors) {
  for (const auto& c : kDigestCases) {
    SCOPED_TRACE(c.message);
    const Bytes one_shot = Digest(c.algorithm, AsBytes(c.message));
    EXPECT_EQ(Hex(one_shot), c.digest);
    EXPECT_EQ(one_shot.size(), DigestSize(c.algorithm));
    if (c.algorithm == HashAlgorithm::kSha256) {
      EXPECT_EQ(Hex(Sha256(AsBytes(c.message))), c.digest);
    }

    // Incremental: byte by byte, and then again on the same object after Final().
    Hash hash(c.algorithm);
    // The second round fails if Final() leaves anything of the first message behind.
    for (int round = 0; round < 2; ++round) {
      // The view of ch is valid only during this call. The empty message makes no calls at all, so
      // Final() then runs on an unfed context.
      for (char ch : c.message) hash.Update(AsBytes(std::string_view(&ch, 1)));
      EXPECT_EQ(Hex(hash.Final()), c.digest) << "round " << round;
    }
  }
}

TEST(Random, FillsTheWholeBuffer) {
  Bytes a(64), b(64);
  Random(a);
  Random(b);
  // Two random 64-byte buffers agree with odds of 1 in 2^512, so a failure here is not bad luck.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64));
}

}  // namespace
}  // namespace kx::crypto
