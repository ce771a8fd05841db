/*
 * Pins the exact text of the encoded connection record and the shapes the strict test decoder
 * refuses. Encoding is compared byte for byte, then the same text is decoded back into an equal
 * record.
 */
#include "tunnel/connection_info.h"

#include "tests/support/connection_info_strict.h"

#include <gtest/gtest.h>

namespace kx::tunnel {
namespace {

TEST(ConnectionInfo, EncodesAllThreeKeysCompactly) {
  struct Case {
    ConnectionInfo info;
    std::string json;
  };
  // The default record shows that empty fields still appear, and the last one that quotes,
  // backslashes and line feeds inside values are escaped. The raw line feed at the end belongs to
  // the expected text.
  const Case cases[] = {
      {{"ssh.example.com:2222", "AAAAC3NzaC1lZDI1NTE5AAAAIA==", "example.com"},
       "{\"address\":\"ssh.example.com:2222\",\"host_key\":\"AAAAC3NzaC1lZDI1NTE5AAAAIA==\","
       "\"public_domain\":\"example.com\"}\n"},
      {{}, "{\"address\":\"\",\"host_key\":\"\",\"public_domain\":\"\"}\n"},
      {{"a\"b", "c\\d", "e\nf"},
       "{\"address\":\"a\\\"b\",\"host_key\":\"c\\\\d\",\"public_domain\":\"e\\nf\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeConnectionInfo(c.info), c.json);
    auto back = kx::testing::DecodeConnectionInfoStrict(c.json);
    ASSERT_TRUE(back.has_value()) << c.json;
    EXPECT_EQ(*back, c.info);
  }
}

TEST(ConnectionInfo, StrictDecodeRefusesOtherShapes) {
  // Covered are empty input, wrong top-level types, a missing, misspelled or extra key, non-string
  // values and an unclosed object. They all have to give the same message.
  const char* cases[] = {
      "",
      "[]",
      "\"address\"",
      "{\"address\":\"a\",\"host_key\":\"b\"}",
      "{\"address\":\"a\",\"host_key\":\"b\",\"public_domain\":1}",
      "{\"address\":\"a\",\"host_key\":null,\"public_domain\":\"c\"}",
      "{\"Address\":\"a\",\"host_key\":\"b\",\"public_domain\":\"c\"}",
      "{\"address\":\"a\",\"host_key\":\"b\",\"public_domain\":\"c\",\"x\":\"d\"}",
      "{\"address\":\"a\",\"host_key\":\"b\",\"public_domain\":\"c\"",
  };
  for (const char* json : cases) {
    auto info = kx::testing::DecodeConnectionInfoStrict(json);
    ASSERT_FALSE(info.has_value()) << json;
    EXPECT_EQ(info.error().message(), "invalid connection info");
  }
}

}  // namespace
}  // namespace kx::tunnel
