/*
 * Checks that CodeHash accepts exactly the canonical codes and refuses everything else with the
 * single CodeError() value. Valid codes come from CodeFromSecret, over fixed and random secrets,
 * so the encoder and the checker are tested against each other. Refused ones are made by editing
 * one valid code, then by trying each URL-safe character in its last position.
 */
#include "tunnel/code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/random.h"
#include "crypto/sha2.h"

namespace kx::tunnel {
namespace {

// Codes are made at run time and never printed: a failing case names itself only.
std::string freshCode() {
  std::array<std::uint8_t, kCodeSecretBytes> secret{};
  crypto::Random(secret);
  return CodeFromSecret(secret);
}

TEST(CodeHash, AcceptsCanonicalCodesAndHashesAllBytes) {
  std::array<std::uint8_t, kCodeSecretBytes> zeros{}, ones{}, counting{};
  ones.fill(0xff);
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    std::string code;
  };
  const Case cases[] = {
      {"all zero bytes", CodeFromSecret(zeros)},
      {"all one bits", CodeFromSecret(ones)},
      {"counting bytes", CodeFromSecret(counting)},
      {"random bytes", freshCode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.code.size(), kCodeLength);
    auto hash = CodeHash(c.code);
    // Must stop the test here, since dereferencing a result without a value is undefined.
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*hash, crypto::Sha256(AsBytes(c.code)));
    // Dropping the 4 prefix bytes must change the hash, which shows that the prefix is hashed too.
    EXPECT_NE(*hash, crypto::Sha256(AsBytes(std::string_view(c.code).substr(4))));
  }
}

TEST(CodeHash, RefusesEveryOtherFormWithTheOneError) {
  const std::string good = freshCode();
  struct Case {
    const char* name;
    std::function<std::string(std::string)> mutate;
  };
  // Byte-wise edits. g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (the false
  // -Wrestrict at -O3).
  auto at = [](std::size_t pos, char c) {
    // Overwrites without changing the length, so these cases get past the size check and must fail
    // on the prefix or in the decoder.
    return [pos, c](std::string s) {
      s[pos] = c;
      return s;
    };
  };
  const Case cases[] = {
      {"46 bytes", [](std::string s) { return s.substr(0, 46); }},
      {"48 bytes",
       [](std::string s) {
         s.push_back('A');
         return s;
       }},
      {"prefix in capitals",
       [](std::string s) {
         s[0] = 'K', s[1] = 'X', s[2] = 'C';
         return s;
       }},
      {"other prefix", at(2, 'd')},
      {"plus sign", at(10, '+')},
      {"slash", at(20, '/')},
      {"padding character", at(46, '=')},
      {"non-zero padding bits", at(46, 'B')},
      {"line feed in place of a character", at(30, '\n')},
      {"blank in place of a character", at(5, ' ')},
      {"empty", [](std::string) { return std::string(); }},
      {"43 characters without prefix", [](std::string s) { return s.substr(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = c.mutate(good);
    auto result = CodeHash(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CodeError());
    EXPECT_EQ(result.error().message(), "invalid_tunnel_code");
    EXPECT_FALSE(result.error().permanent());
  }
  // Every padding-free final character is accepted, every other one refused.
  for (char last :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) {
    std::string code = good;
    code.back() = last;
    // 43 characters carry 258 bits for 256 bits of secret, so the last character's 6-bit value
    // must be a multiple of 4: 'E' (4) passes, 'B' (1) does not.
    bool canonical = std::string_view("AEIMQUYcgkosw048").find(last) != std::string_view::npos;
    EXPECT_EQ(CodeHash(code).has_value(), canonical) << "final character " << last;
  }
}

}  // namespace
}  // namespace kx::tunnel
