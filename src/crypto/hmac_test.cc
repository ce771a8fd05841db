/*
 * Runs Hmac over a table of keys, messages and expected hex tags, then checks that the tag changes
 * with the key and with the message. The table test builds one object per row and computes the
 * same tag three times with it, so state left behind by Final() would spoil the next round. The
 * second test keeps two keyed objects alive and gives one of them a second message.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

// data and tag are views of string literals, which outlive the tests, while key owns its bytes.
// tag is lower-case hex.
struct HmacCase {
  HashAlgorithm algorithm;
  Bytes key;
  std::string_view data;
  std::string_view tag;
};

// Parentheses matter here: this is twenty bytes of 0x0b, whereas braces would give a key of two
// bytes.
const Bytes kKey1(20, 0x0b);
const Bytes kKey2 = {'J', 'e', 'f', 'e'};
// At 131 bytes the key exceeds the 64-byte block of SHA-256 and the 128-byte block of SHA-384 and
// SHA-512, so one key covers key hashing for all three.
const Bytes kKey6(131, 0xaa);
constexpr std::string_view kData1 = "Hi There";
constexpr std::string_view kData2 = "what do ya want for nothing?";
constexpr std::string_view kData6 = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 4231 test cases 1, 2 and 6 (6 has a key longer than the block), RFC 2202 for SHA-1, and
// an empty key (checked against an independent implementation).
const HmacCase kCases[] = {
    {HashAlgorithm::kSha256, kKey1, kData1,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {HashAlgorithm::kSha256, kKey2, kData2,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {HashAlgorithm::kSha256, kKey6, kData6,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {HashAlgorithm::kSha384, kKey1, kData1,
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8"
     "b2fa9cb6"},
    {HashAlgorithm::kSha384, kKey2, kData2,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ec"
     "fab21649"},
    {HashAlgorithm::kSha384, kKey6, kData6,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df1"
     "63f44952"},
    {HashAlgorithm::kSha512, kKey1, kData1,
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
     "aea3f4e4be9d914eeb61f1702e696c203a126854"},
    {HashAlgorithm::kSha512, kKey2, kData2,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
     "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {HashAlgorithm::kSha512, kKey6, kData6,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
     "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {HashAlgorithm::kSha1, kKey1, kData1, "b617318655057264e28bc0b6fb378c8ef146be00"},
    {HashAlgorithm::kSha1, kKey2, kData2, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {HashAlgorithm::kSha256,
     {},
     "abc",
     "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
};

TEST(Hmac, MatchesPublishedVectorsAndIsReusable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tag));
    Hmac mac(c.algorithm, c.key);
    // Stops the test on a mismatch, because the tag buffer below takes its length from size().
    ASSERT_EQ(mac.size(), DigestSize(c.algorithm));
    Bytes tag(mac.size());
    // The same object must give the same tag for every message after a Final(); the second
    // round feeds the message in two pieces.
    for (int round = 0; round < 3; ++round) {
      // Clears the previous round's correct tag, which would otherwise hide a Final() that wrote
      // nothing.
      std::fill(tag.begin(), tag.end(), 0);
      // Rounds 0 and 1 send the whole message followed by an empty piece; round 2 halves it, so
      // "abc" goes in as 1 and 2 bytes. Testing for round 0 first avoids a division by zero.
      const std::size_t split = round == 0 ? c.data.size() : c.data.size() / round;
      mac.Update(AsBytes(c.data.substr(0, split)));
      mac.Update(AsBytes(c.data.substr(split)));
      mac.Final(tag);
      EXPECT_EQ(Hex(tag), c.tag) << "round " << round;
    }
  }
}

TEST(Hmac, DiffersWhenKeyOrMessageDiffers) {
  Hmac a(HashAlgorithm::kSha256, kKey1);
  Hmac b(HashAlgorithm::kSha256, kKey2);
  Bytes tag_a(32), tag_b(32), tag_c(32);
  a.Update(AsBytes(kData1));
  a.Final(tag_a);
  b.Update(AsBytes(kData1));
  b.Final(tag_b);
  // Only the last byte differs from kData1, and the object has already finished one message.
  a.Update(AsBytes("Hi Therf"));
  a.Final(tag_c);
  EXPECT_NE(tag_a, tag_b);
  EXPECT_NE(tag_a, tag_c);
  // Relies on the first table row being SHA-256 with kKey1 and kData1; keep that row first.
  EXPECT_EQ(Hex(tag_a), Hex(FromHex(kCases[0].tag)));
}

}  // namespace
}  // namespace kx::crypto
