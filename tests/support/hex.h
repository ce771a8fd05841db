#pragma once

// Hex helpers for the crypto tests' vectors, on top of the programs' own (base/encoding.h).

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"

namespace kx::crypto::testing {

using kx::Hex;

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

}  // namespace kx::crypto::testing
