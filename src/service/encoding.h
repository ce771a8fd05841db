#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kx::service {

/// Standard Base64 with padding (RFC 4648 §4), as the metadata record carries the host key.
std::string Base64Standard(ByteView data);

/// URL-safe Base64 without padding (RFC 4648 §5), canonical: unused trailing bits are zero.
std::string Base64UrlUnpadded(ByteView data);

/// Lower-case hexadecimal (RFC 4648 §8 alphabet, lower case).
std::string Hex(ByteView data);

/// Decodes hexadecimal of either case; nullopt on an odd length or a non-hex character.
std::optional<Bytes> ParseHex(std::string_view text);

}  // namespace kx::service
