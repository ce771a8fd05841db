#include "crypto/chacha.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

struct ChaChaCase {
  std::string_view key;
  std::uint64_t nonce;  // the 8 nonce bytes, read big-endian
  std::uint64_t counter;
  std::string_view plain;  // empty: the key stream itself (zero plaintext of the output's length)
  std::string_view output;
};

constexpr std::string_view kZeroKey =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// RFC 8439 appendix A.1 test vectors 1-5 and section 2.4.2. Their 96-bit nonces begin with four
// zero bytes, so the 64-bit-nonce cipher produces the same output when its nonce is the last
// eight nonce bytes and its 64-bit counter is the 32-bit one.
const ChaChaCase kCases[] = {
    {kZeroKey, 0, 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {kZeroKey, 0, 1, "",
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"0000000000000000000000000000000000000000000000000000000000000001", 0, 1, "",
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
     "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"00ff000000000000000000000000000000000000000000000000000000000000", 0, 2, "",
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
     "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {kZeroKey, 2, 0, "",
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
     "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0x0000004a00000000, 1,
     kSunscreen,
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
     "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
     "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
     "5af90bbf74a35be6b40b8eedf2785e42874d"},
};

TEST(ChaCha20, MatchesRfc8439VectorsInTheSixtyFourBitNonceLayout) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.output.substr(0, 16)));
    ChaCha20 cipher(FromHex(c.key));
    const Bytes expected = FromHex(c.output);
    Bytes data = c.plain.empty() ? Bytes(expected.size())
                                 : Bytes(AsBytes(c.plain).begin(), AsBytes(c.plain).end());
    const Bytes original = data;
    cipher.Apply(c.nonce, c.counter, data);
    EXPECT_EQ(Hex(data), c.output);
    // Each call starts afresh: applying again with the same nonce and counter decrypts.
    cipher.Apply(c.nonce, c.counter, data);
    EXPECT_EQ(data, original);
  }
}

TEST(ChaCha20, CounterSelectsTheBlockAndNonceBytesAreBigEndian) {
  ChaCha20 cipher(FromHex(kCases[5].key));
  // Block 1 of a two-block run equals block 1 started directly (counter semantics).
  Bytes two(128), one(64);
  cipher.Apply(7, 0, two);
  cipher.Apply(7, 1, one);
  EXPECT_EQ(Hex(ByteView(two).subspan(64)), Hex(one));
  // A nonce of 1 is the byte string 00..01; 1 << 56 is 01 00..00 (test vector 5 uses 00..02).
  Bytes low(64), high(64);
  ChaCha20 zero(FromHex(kZeroKey));
  zero.Apply(2, 0, low);
  zero.Apply(std::uint64_t{2} << 56, 0, high);
  EXPECT_EQ(Hex(low), kCases[4].output);
  EXPECT_NE(Hex(high), kCases[4].output);
}

struct PolyCase {
  std::string_view key;
  std::string_view message_hex;
  std::string_view tag;
};

// RFC 8439 section 2.5.2 and appendix A.3 test vectors 1, 5 and 6 (carry edge cases).
const PolyCase kPolyCases[] = {
    {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
     "43727970746f6772617068696320466f72756d2052657365617263682047726f7570",
     "a8061dc1305136c6c22b8baf0c0127a9"},
    {kZeroKey,
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000",
     "00000000000000000000000000000000"},
    {"0200000000000000000000000000000000000000000000000000000000000000",
     "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
    {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
     "02000000000000000000000000000000", "03000000000000000000000000000000"},
};

TEST(Poly1305, MatchesRfc8439Vectors) {
  for (const auto& c : kPolyCases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(Hex(Poly1305(FromHex(c.key), FromHex(c.message_hex))), c.tag);
  }
  // A changed message byte changes the tag.
  Bytes message = FromHex(kPolyCases[0].message_hex);
  message[3] ^= 1;
  EXPECT_NE(Hex(Poly1305(FromHex(kPolyCases[0].key), message)), kPolyCases[0].tag);
}

}  // namespace
}  // namespace kx::crypto
