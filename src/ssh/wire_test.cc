/*
 * Checks the writer and reader against each other and against hand-written bytes. The round trip
 * shows that both sides agree, while the fixed inputs pin the length checks, the name-list
 * refusals and the minimal mpint form.
 */
#include "ssh/wire.h"

#include <gtest/gtest.h>

namespace kx::ssh {
namespace {

TEST(Wire, RoundTripsEveryType) {
  Bytes buf;
  // The top bit is set, so the writer has to add a zero byte and the reader has to strip it again
  // for the final comparison to hold.
  const std::uint8_t mag[] = {0x80, 0x01};
  Writer(buf)
      .Byte(7)
      .Bool(true)
      .Uint32(0xdeadbeef)
      .Uint64(0x0102030405060708ULL)
      .String(std::string_view("ssh"))
      .NameList({"a", "bc"})
      .Mpint(mag);
  Reader r(buf);
  std::uint8_t b;
  bool flag;
  std::uint32_t u32;
  std::uint64_t u64;
  std::string_view s;
  std::vector<std::string_view> names;
  ByteView m;
  ASSERT_TRUE(r.Byte(b) && r.Bool(flag) && r.Uint32(u32) && r.Uint64(u64) && r.String(s) &&
              r.NameList(names) && r.PositiveMpint(m));
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(u32, 0xdeadbeefU);
  EXPECT_EQ(u64, 0x0102030405060708ULL);
  EXPECT_EQ(s, "ssh");
  EXPECT_EQ(names, (std::vector<std::string_view>{"a", "bc"}));
  EXPECT_EQ(Bytes(m.begin(), m.end()), Bytes(mag, mag + 2));
}

TEST(Wire, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"string longer than data", {0, 0, 0, 5, 'a', 'b'}},
      {"truncated length", {0, 0, 1}},
      {"huge length", {0xff, 0xff, 0xff, 0xff}},
      {"empty name in list", {0, 0, 0, 3, 'a', ',', ','}},
      {"trailing comma", {0, 0, 0, 2, 'a', ','}},
  };
  // NameList reads a length-prefixed string before it splits the names, so one call reaches both
  // the length failures and the list failures.
  for (const auto& c : cases) {
    Reader r(c.data);
    std::vector<std::string_view> names;
    EXPECT_FALSE(r.NameList(names)) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST(Wire, MpintIsMinimalAndPositive) {
  const Bytes negative = {0, 0, 0, 1, 0x80};
  const Bytes padded_needlessly = {0, 0, 0, 2, 0x00, 0x01};
  const Bytes zero = {0, 0, 0, 0};
  ByteView m;
  EXPECT_FALSE(Reader(negative).PositiveMpint(m));
  EXPECT_FALSE(Reader(padded_needlessly).PositiveMpint(m));
  EXPECT_TRUE(Reader(zero).PositiveMpint(m));
  EXPECT_TRUE(m.empty());

  Bytes out;
  const std::uint8_t leading_zeros[] = {0, 0, 0x7f};
  // Both zeros are dropped, and 0x7f has a clear top bit, so no padding returns and the length is
  // 1.
  Writer(out).Mpint(leading_zeros);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x7f}));
}

}  // namespace
}  // namespace kx::ssh
