#pragma once

#include "base/bytes.h"

namespace kx::crypto {

/// Fills `out` with bytes from the cryptographic random generator (strong quality).
void Random(MutableByteView out);

}  // namespace kx::crypto
