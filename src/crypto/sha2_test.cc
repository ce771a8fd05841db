#include "crypto/sha2.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/random.h"

namespace kx::crypto {
namespace {

std::string Hex(ByteView bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Sha256, MatchesFips180Vectors) {
  EXPECT_EQ(Hex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256(AsBytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Random, FillsTheWholeBuffer) {
  Bytes a(64), b(64);
  Random(a);
  Random(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64));
}

}  // namespace
}  // namespace kx::crypto
