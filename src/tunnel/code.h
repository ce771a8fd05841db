#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::tunnel {

/// A tunnel code is "kxc_" followed by the canonical unpadded URL-safe Base64 (RFC 4648 §5,
/// §3.5) of 32 bytes: 47 bytes in all. It is a credential: never log, print or store it.
inline constexpr std::string_view kCodePrefix = "kxc_";
inline constexpr std::size_t kCodeLength = 47;
inline constexpr std::size_t kCodeSecretBytes = 32;

/// The one error value every refused code yields ("invalid_tunnel_code"); callers may compare
/// with ==. The reference stays valid for the whole process.
const Error& CodeError();

/// Checks `code` and returns the SHA-256 (FIPS 180-4) of all its 47 bytes, prefix included;
/// CodeError() when the text is not a tunnel code. No side effect.
Result<std::array<std::uint8_t, 32>> CodeHash(std::string_view code);

/// The tunnel code whose secret part encodes `secret` (the service mints codes from random
/// bytes). The result is a credential.
std::string CodeFromSecret(const std::array<std::uint8_t, kCodeSecretBytes>& secret);

}  // namespace kx::tunnel
