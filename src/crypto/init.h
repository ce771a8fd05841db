#pragma once

namespace kx::crypto {

/// Initialises libgcrypt once per process (version check, secure memory off, ready flag).
/// Every function of this module calls it; calling it again does nothing.
void Init();

}  // namespace kx::crypto
