#pragma once

// Test vectors written in hex, read with the programs' own parser (base/encoding.h); the
// programs' Hex() writes bytes back for comparison.

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"

namespace kx::testing {

/// The bytes of `hex` (spaces ignored); aborts on a malformed fixture.
inline Bytes FromHex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = ParseHex(digits);
  if (!bytes) std::abort();
  return *bytes;
}

}  // namespace kx::testing
