#include "crypto/util.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <utility>

namespace kx::crypto {
namespace {

TEST(ConstantTimeEqual, ComparesContentsAndLength) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case kCases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},  // differs in the last byte
      {{0, 2, 3}, {1, 2, 3}, false},  // differs in the first byte
      {{1, 2, 3}, {1, 2}, false},     // a prefix is not equal
      {{}, {0}, false},
      {{0x80}, {0x00}, false},  // only the top bit differs
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(SecretBytes, CopiesAreIndependentAndMovesEmptyTheSource) {
  const Bytes value = {9, 8, 7, 6};
  SecretBytes a(value);
  SecretBytes copy = a;
  copy.mutable_view()[0] = 1;
  EXPECT_EQ(Bytes(a.view().begin(), a.view().end()), value);
  EXPECT_FALSE(a == copy);

  SecretBytes moved = std::move(a);
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), value);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract says moved-from is empty

  copy = moved;
  EXPECT_TRUE(copy == moved);
  EXPECT_EQ(SecretBytes(3).size(), 3u);
  EXPECT_EQ(SecretBytes(3), SecretBytes(Bytes{0, 0, 0}));
}

TEST(Wipe, ZeroesEveryByte) {
  Bytes data = {1, 2, 3, 4, 5};
  Wipe(MutableByteView(data).subspan(1, 3));
  EXPECT_EQ(data, (Bytes{1, 0, 0, 0, 5}));

  // A text is zeroed where it stands, then emptied; its buffer stays with the string.
  std::string text(40, 'x');
  const char* characters = text.data();
  Wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), characters);
  EXPECT_EQ(std::string_view(characters, 40), std::string(40, '\0'));
}

}  // namespace
}  // namespace kx::crypto
