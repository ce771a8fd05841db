#include "crypto/dh.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/sha2.h"

namespace kx::crypto {
namespace {

TEST(Dh, PrimesAreTheRfc3526Groups) {
  // Spot checks of the published primes: the leading and trailing 64 bits are all ones, and the
  // digests pin every byte in between.
  struct Case {
    DhGroup group;
    std::size_t bytes;
    std::string_view second_word;  // bits 64..127 of p: the start of pi's binary expansion
  };
  const Case kCases[] = {{DhGroup::kGroup14, 256, "c90fdaa22168c234"},
                         {DhGroup::kGroup16, 512, "c90fdaa22168c234"}};
  for (const auto& c : kCases) {
    ByteView p = DhPrime(c.group);
    ASSERT_EQ(p.size(), c.bytes);
    EXPECT_EQ(Hex(p.first(8)), "ffffffffffffffff");
    EXPECT_EQ(Hex(p.subspan(8, 8)), c.second_word);
    EXPECT_EQ(Hex(p.last(8)), "ffffffffffffffff");
  }
  // Digests of the primes as computed from the RFC 3526 formula, cross-checked against an
  // independent SSH implementation's constants.
  EXPECT_EQ(Hex(Sha256(DhPrime(DhGroup::kGroup14))),
            "d66436f79bbd6b2e38c0ffbd079be904d2641415e2e67140e09448be9a60890e");
  EXPECT_EQ(Hex(Sha256(DhPrime(DhGroup::kGroup16))),
            "4ee95187682bcb230ad26a95205f6920e84708f6251b3894329b09ec23919e33");
}

TEST(Dh, GeneratedKeysAgree) {
  for (DhGroup group : {DhGroup::kGroup14, DhGroup::kGroup16}) {
    SCOPED_TRACE(static_cast<int>(group));
    const DhKey a = DhKey::Generate(group);
    const DhKey b = DhKey::Generate(group);
    EXPECT_LE(a.PublicValue().size(), DhPrime(group).size());
    EXPECT_NE(a.PublicValue().front(), 0);  // magnitude without leading zeros
    auto ab = a.Shared(b.PublicValue());
    auto ba = b.Shared(a.PublicValue());
    ASSERT_TRUE(ab.has_value()) << ab.error().message();
    ASSERT_TRUE(ba.has_value()) << ba.error().message();
    EXPECT_EQ(*ab, *ba);
    EXPECT_NE(ab->data()[0], 0);
    // Leading zeros on the peer value do not change it.
    Bytes padded = b.PublicValue();
    padded.insert(padded.begin(), 0);
    auto padded_shared = a.Shared(padded);
    ASSERT_TRUE(padded_shared.has_value());
    EXPECT_EQ(*padded_shared, *ab);
  }
}

TEST(Dh, RefusesDegeneratePeerValues) {
  const DhKey key = DhKey::Generate(DhGroup::kGroup14);
  const ByteView p = DhPrime(DhGroup::kGroup14);
  Bytes p_minus_1(p.begin(), p.end());
  p_minus_1[255] -= 1;  // p ends in 0xff
  Bytes p_minus_2(p.begin(), p.end());
  p_minus_2[255] -= 2;
  Bytes two_pow_2048(p.size() + 1, 0);
  two_pow_2048[0] = 1;
  struct Case {
    std::string name;
    Bytes value;
    bool accepted;
  };
  const Case kCases[] = {
      {"empty (zero)", {}, false},
      {"zero", {0}, false},
      {"one", {1}, false},
      {"one with leading zeros", {0, 0, 1}, false},
      {"p - 1", p_minus_1, false},
      {"p", Bytes(p.begin(), p.end()), false},
      {"2^2048", two_pow_2048, false},
      {"two", {2}, true},
      {"p - 2", p_minus_2, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(key.Shared(c.value).has_value(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace kx::crypto
