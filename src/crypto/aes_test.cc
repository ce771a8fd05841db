/*
 * Known-answer and tamper tests for AES in counter mode and in Galois/Counter Mode. The tables
 * hold hex text, which is decoded to bytes for the ciphers and compared again as hex. Both ciphers
 * work in place, so a buffer starts as plaintext, becomes ciphertext and is turned back in the
 * same test. The CTR tests rely on the counter running on between Apply calls of one object, while
 * the GCM tests pass a nonce with each message and expect nothing to carry over.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace kx::crypto {
namespace {

using kx::testing::FromHex;

// NIST SP 800-38A appendix F.5 (CTR-AES128/192/256.Encrypt): four blocks of the common plaintext.
constexpr std::string_view kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr std::string_view kCtrPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// All fields are hex. The key length picks the AES variant: 32, 48 or 64 digits give 16, 24 or 32
// bytes.
struct CtrCase {
  std::string_view key;
  std::string_view cipher;
};

const CtrCase kCtrCases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST(AesCtr, MatchesSp80038AInAnyChunking) {
  // Chunk patterns: whole message, whole blocks, and odd lengths that straddle block edges.
  const std::vector<std::vector<std::size_t>> kChunkings = {
      {64}, {16, 16, 16, 16}, {1, 15, 17, 31}, {5, 7, 3, 40, 9}, {0, 63, 1}};
  for (const auto& c : kCtrCases) {
    for (const auto& chunks : kChunkings) {
      SCOPED_TRACE(std::string(c.key) + " chunks " + std::to_string(chunks.size()));
      // A fresh object for each pattern puts the counter back at the IV; reusing one would
      // continue the key stream from the previous pattern.
      AesCtr ctr(FromHex(c.key), FromHex(kCtrIv));
      Bytes data = FromHex(kCtrPlain);
      std::size_t at = 0;
      // With {1, 15, 17, 31} the calls start at offsets 0, 1, 16 and 33, so the second ends on a
      // block edge and the third stops one byte into a block. A leading 0 checks that an empty
      // call uses up no key stream.
      for (std::size_t n : chunks) {
        ctr.Apply(MutableByteView(data).subspan(at, n));
        at += n;
      }
      // Guards the table itself: a pattern that does not add up to 64 would leave plaintext at the
      // end of the buffer.
      ASSERT_EQ(at, data.size());
      EXPECT_EQ(Hex(data), c.cipher);
      // Decryption is the same operation from the same starting counter.
      AesCtr back(FromHex(c.key), FromHex(kCtrIv));
      back.Apply(data);
      EXPECT_EQ(Hex(data), kCtrPlain);
    }
  }
}

TEST(AesCtr, CounterCarriesIntoTheHigh64Bits) {
  // A counter of ...ffff must carry into the next byte: the second block's key stream equals
  // the first block's key stream of a fresh object started at the carried value.
  const Bytes key(16, 0x42);
  const Bytes iv = FromHex("0001020304050607 ffffffffffffffff");
  const Bytes carried = FromHex("0001020304050608 0000000000000000");
  // Encrypting zeros leaves the bare key stream in the buffer, so the two runs can be compared
  // directly.
  Bytes two_blocks(32);
  AesCtr(key, iv).Apply(two_blocks);
  Bytes one_block(16);
  AesCtr(key, carried).Apply(one_block);
  // Skips the first block, made from the uncarried counter. A counter that wrapped only its low 64
  // bits would keep 07 in the eighth byte instead of 08 and give a different second block.
  EXPECT_EQ(Hex(ByteView(two_blocks).subspan(16)), Hex(one_block));
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 1-4 and 13-16.
constexpr std::string_view kGcmKey3 = "feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kGcmPlain3 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr std::string_view kGcmIv3 = "cafebabefacedbaddecaf888";
constexpr std::string_view kZero16 = "00000000000000000000000000000000";
constexpr std::string_view kZero12 = "000000000000000000000000";

struct GcmCase {
  // Owning strings, not views, because some rows are built with + and substr, whose temporaries
  // would be gone before a test read them.
  std::string key, plain, iv, aad, cipher, tag;
};

// These must stay above kGcmCases: objects in one source file are initialised in order of
// definition, and the table copies from them.
const std::string kKey3(kGcmKey3), kPlain3(kGcmPlain3), kIv3(kGcmIv3), kAad(kGcmAad);
const std::string kZ16(kZero16), kZ12(kZero12);

// Doubling a 16-byte key string gives the 32-byte keys of the last four rows. substr(0, 120) keeps
// 60 bytes, three full blocks and one of 12, which covers a partial final block.
// OpenRefusesAnyAlteration picks its row by index, so reordering changes what it tests.
const GcmCase kGcmCases[] = {
    {kZ16, "", kZ12, "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {kZ16, kZ16, kZ12, "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {kKey3, kPlain3, kIv3, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {kKey3, kPlain3.substr(0, 120), kIv3, kAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {kZ16 + kZ16, "", kZ12, "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {kZ16 + kZ16, kZ16, kZ12, "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {kKey3 + kKey3, kPlain3, kIv3, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {kKey3 + kKey3, kPlain3.substr(0, 120), kIv3, kAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, MatchesPublishedVectorsAndRoundTrips) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.tag);
    AesGcm gcm(FromHex(c.key));
    // Twice on one object: sealing must not leave state behind for the next message.
    for (int round = 0; round < 2; ++round) {
      Bytes data = FromHex(c.plain);
      Bytes tag(16);
      gcm.Seal(FromHex(c.iv), FromHex(c.aad), data, tag);
      EXPECT_EQ(Hex(data), c.cipher);
      EXPECT_EQ(Hex(tag), c.tag);
      // Opens the buffer that Seal has just filled, so the ciphertext is replaced by the plaintext
      // compared below.
      ASSERT_TRUE(gcm.Open(FromHex(c.iv), FromHex(c.aad), data, tag));
      EXPECT_EQ(Hex(data), c.plain);
    }
  }
}

// Changes one input at a time, so each refusal can be put down to that input alone.
TEST(AesGcm, OpenRefusesAnyAlteration) {
  const GcmCase& c = kGcmCases[3];  // has both AAD and ciphertext
  const Bytes key = FromHex(c.key), iv = FromHex(c.iv), aad = FromHex(c.aad);
  const Bytes cipher = FromHex(c.cipher), tag = FromHex(c.tag);
  enum class Alter { kCipher, kAad, kTag, kNonce, kShortTag };
  // The list is written out by hand; a new enumerator is not tested until it is added here too.
  for (Alter alter : {Alter::kCipher, Alter::kAad, Alter::kTag, Alter::kNonce, Alter::kShortTag}) {
    SCOPED_TRACE(static_cast<int>(alter));
    // Fresh copies on each pass keep one alteration from leaking into the next, and leave the
    // originals for the final genuine Open.
    Bytes data = cipher, a = aad, t = tag, n = iv;
    switch (alter) {
      case Alter::kCipher:
        data[7] ^= 0x01;
        break;
      case Alter::kAad:
        a.back() ^= 0x80;
        break;
      case Alter::kTag:
        t[0] ^= 0x01;
        break;
      case Alter::kNonce:
        // Flips the lowest bit of the last nonce byte, 0x88 to 0x89; ciphertext, AAD and tag stay
        // genuine.
        n[11] ^= 0x01;
        break;
      case Alter::kShortTag:
        // The 15 bytes left are all correct, so this fails only if the tag length is checked as
        // well as its content.
        t.pop_back();
        break;
    }
    AesGcm gcm(key);
    EXPECT_FALSE(gcm.Open(n, a, data, t));
    // No unauthenticated plaintext may be left behind.
    EXPECT_EQ(data, Bytes(data.size()));
    // The object stays usable for the genuine message.
    Bytes good = cipher;
    EXPECT_TRUE(gcm.Open(iv, aad, good, tag));
    EXPECT_EQ(Hex(good), c.plain);
  }
}

}  // namespace
}  // namespace kx::crypto
