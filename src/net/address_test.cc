/*
 * Runs tables of literal texts through the three address functions, and each table mixes accepted
 * forms with near misses that differ from them by a character or two. Splitting and port parsing
 * are tested apart, so neither judges the other's output: a split may yield an empty port, which
 * only port parsing refuses. The address rows check classification first and the exact bytes
 * afterwards. Failure messages print the input text, since the rows have no names.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace kx::net {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string host, port;
  };
  // The split is made at the last colon, so "host:port:" would leave the host "host:port", refused
  // as an unbracketed host with a colon. What the brackets enclose need not be an address: the
  // zone in "fe80::1%eth0" passes here, while ParseIp refuses it.
  const Case cases[] = {
      {"localhost:3000", true, "localhost", "3000"},
      {"127.0.0.1:1", true, "127.0.0.1", "1"},
      {"[::1]:65535", true, "::1", "65535"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {":80", true, "", "80"},
      {"host:", true, "host", ""},
      {":", true, "", ""},
      {"[]:80", true, "", "80"},
      {"host:port:", false, "", ""},
      {"", false, "", ""},
      {"localhost", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"[::1]]:80", false, "", ""},
      {"[[::1]:80", false, "", ""},
      {"[::1]:80]", false, "", ""},
      {"a[b:80", false, "", ""},
      {"a]b:80", false, "", ""},
      {"host:8[0", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.text);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->first, c.host) << c.text;
      EXPECT_EQ(got->second, c.port) << c.text;
    }
  }
}

TEST(ParsePort, Table) {
  struct Case {
    std::string_view text;
    int want;  // 0: refused
  };
  // Length alone refuses nothing: 21 characters of leading zeros and a 1 give 1, while twenty
  // nines exceed even 64 bits and must be refused, not wrapped.
  const Case cases[] = {
      {"1", 1},
      {"65535", 65535},
      {"+80", 80},
      {"0080", 80},
      {"-0", 0},
      {"0", 0},
      {"65536", 0},
      {"-1", 0},
      {"", 0},
      {"+", 0},
      {"http", 0},
      {" 80", 0},
      {"80 ", 0},
      {"8_0", 0},
      {"++80", 0},
      {"0x50", 0},
      {"99999999999999999999", 0},
      {"000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    auto got = ParsePort(c.text);
    // Zero can stand for a refusal because no accepted port is 0.
    EXPECT_EQ(got.value_or(0), c.want) << c.text;
  }
}

TEST(ParseIp, LiteralsAndLoopback) {
  enum Want { kNotIp, kIp, kLoopback };
  struct Case {
    std::string_view text;
    Want want;
  };
  const Case cases[] = {
      {"127.0.0.1", kLoopback},
      {"127.255.255.255", kLoopback},
      {"127.1.2.3", kLoopback},
      {"128.0.0.1", kIp},
      {"0.0.0.0", kIp},
      {"126.255.255.255", kIp},
      {"127.1", kNotIp},
      {"127.0.0.01", kNotIp},
      {"0127.0.0.1", kNotIp},
      {"127.0.0.256", kNotIp},
      {"127.0.0.1.", kNotIp},
      {"127.0.0", kNotIp},
      {"127.0.0.1.5", kNotIp},
      {"127..0.1", kNotIp},
      {"0x7f.0.0.1", kNotIp},
      {"2130706433", kNotIp},
      {" 127.0.0.1", kNotIp},
      {"localhost", kNotIp},
      {"", kNotIp},
      {"::1", kLoopback},
      {"0:0:0:0:0:0:0:1", kLoopback},
      {"0000:0000:0000:0000:0000:0000:0000:0001", kLoopback},
      {"0::1", kLoopback},
      {"::0:1", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"::FFFF:127.9.8.7", kLoopback},
      {"::ffff:7f00:1", kLoopback},
      {"0:0:0:0:0:ffff:127.0.0.1", kLoopback},
      {"::127.0.0.1", kIp},
      {"::ffff:128.0.0.1", kIp},
      {"::", kIp},
      {"::2", kIp},
      {"1::", kIp},
      {"fe80::1", kIp},
      {"2001:db8::8:800:200c:417a", kIp},
      {"1:2:3:4:5:6:7::", kIp},
      {"::2:3:4:5:6:7:8", kIp},
      {"1:2:3:4:5:6:1.2.3.4", kIp},
      {"::1%lo", kNotIp},
      {"fe80::1%25eth0", kNotIp},
      {"[::1]", kNotIp},
      {":::1", kNotIp},
      {":1", kNotIp},
      {"1:", kNotIp},
      {"1::2::3", kNotIp},
      {"1:2:3:4:5:6:7:8:9", kNotIp},
      {"1:2:3:4:5:6:7", kNotIp},
      {"1:2:3:4:5:6:7:8::", kNotIp},
      {"::1:2:3:4:5:6:7:8", kNotIp},
      {"12345::1", kNotIp},
      {"::g", kNotIp},
      {"::ffff:127.1", kNotIp},
      {"::ffff:127.0.0.01", kNotIp},
      {"1:2:3:4:5:6:7:1.2.3.4", kNotIp},
      {"::1.2.3.4:5", kNotIp},
  };
  for (const auto& c : cases) {
    auto ip = ParseIp(c.text);
    // Checked separately from loopback, so that a refused text and an ordinary address, both false
    // below, stay distinct.
    EXPECT_EQ(ip.has_value(), c.want != kNotIp) << c.text;
    EXPECT_EQ(IsLoopbackIp(c.text), c.want == kLoopback) << c.text;
  }
}

TEST(ParseIp, Bytes) {
  struct Case {
    std::string_view text;
    bool v4;
    std::array<std::uint8_t, 16> bytes;
  };
  // Short lists are filled with zeros and all 16 bytes are compared, so an IPv4 result must leave
  // its last 12 bytes zero. In "1:0:0:2::3" five groups are written, so "::" stands for three.
  const Case cases[] = {
      {"10.20.30.40", true, {10, 20, 30, 40}},
      {"::ffff:1.2.3.4", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"2001:db8::1", false, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1:0:0:2::3", false, {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
      {"abcd::", false, {0xab, 0xcd}},
  };
  for (const auto& c : cases) {
    auto ip = ParseIp(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->v4, c.v4) << c.text;
    EXPECT_EQ(ip->bytes, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace kx::net
