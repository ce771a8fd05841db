#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace kx::crypto {

/// The SHA-256 digest (FIPS 180-4) of `data`.
std::array<std::uint8_t, 32> Sha256(ByteView data);

}  // namespace kx::crypto
