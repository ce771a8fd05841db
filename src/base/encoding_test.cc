/*
 * Pins the Base64 and hexadecimal codecs to known answers in both directions and to texts their
 * decoders must refuse. The standard and URL-safe forms share one table, so each row exercises
 * four functions. The two Base64 decoders differ in strictness, and the refusal lists keep that
 * difference fixed.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(Base64, KnownAnswersBothWays) {
  // RFC 4648 §10 test vectors, in both alphabets.
  const struct {
    std::string_view data, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Bytes data(c.data.begin(), c.data.end());
    EXPECT_EQ(Base64Encode(data), c.standard);
    EXPECT_EQ(Base64UrlEncode(data), c.url);
    EXPECT_EQ(Base64Decode(c.standard), data);
    EXPECT_EQ(Base64UrlDecode(c.url), data);
  }
  // The two characters in which the alphabets differ.
  const Bytes high = {0xfb, 0xff};
  // The 16 bits split into the 6-bit groups 62, 63 and 60, the last one filled up with two zero
  // bits.
  EXPECT_EQ(Base64Encode(high), "+/8=");
  EXPECT_EQ(Base64UrlEncode(high), "-_8");
  EXPECT_EQ(Base64Decode("+/8="), high);
  EXPECT_EQ(Base64UrlDecode("-_8"), high);
}

TEST(Base64, RefusesWhatIsNotItsForm) {
  for (std::string_view text :
       {"Zg", "Zg=", "Z===", "Zg==Zg==", "=Zg=", "Zm9", "Zm8 ", "-_8=", "Zg\n==", "Zm9v\n"}) {
    EXPECT_FALSE(Base64Decode(text)) << text;
  }
  // Unused trailing bits are ignored by the standard decoder, as common decoders do.
  EXPECT_EQ(Base64Decode("Zh=="), Base64Decode("Zg=="));
  // In "Zh" the h is 33, binary 100001, so one of its four unused low bits is set.
  for (std::string_view text : {"Zg==", "Z", "Zh", "Zm9", "+/8", "-_9", "Zm8 "}) {
    EXPECT_FALSE(Base64UrlDecode(text)) << text;
  }
}

TEST(HexTest, BothWays) {
  const Bytes high = {0xfb, 0xff, 0x00};
  EXPECT_EQ(Hex(high), "fbff00");
  EXPECT_EQ(ParseHex("FBff00"), high);
  // Empty text is a success with no bytes, not an empty optional.
  EXPECT_EQ(ParseHex(""), Bytes{});
  EXPECT_FALSE(ParseHex("fbf"));
  EXPECT_FALSE(ParseHex("zz"));
}

}  // namespace
}  // namespace kx
