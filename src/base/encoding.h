#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kx {

/// Standard Base64 with padding (RFC 4648 §4): the metadata record's host key.
std::string Base64Encode(ByteView data);

/// Decodes standard Base64 with padding (RFC 4648 §4): every character in the alphabet, the
/// length a multiple of 4, "=" only as the last one or two characters. Unused trailing bits
/// are ignored, as common decoders do. Nothing on any other text.
std::optional<Bytes> Base64Decode(std::string_view text);

/// URL-safe Base64 without padding (RFC 4648 §5), canonical: unused trailing bits are zero.
std::string Base64UrlEncode(ByteView data);

/// Decodes URL-safe Base64 without padding (RFC 4648 §5) strictly: every character in the
/// alphabet, no "=", a length that a whole number of bytes gives, and the unused trailing bits
/// zero (RFC 4648 §3.5), so that only the canonical encoding of some bytes passes.
std::optional<Bytes> Base64UrlDecode(std::string_view text);

/// Lower-case hexadecimal (RFC 4648 §8 alphabet, lower case).
std::string Hex(ByteView data);

/// Decodes hexadecimal of either case; nothing on an odd length or a non-hex character.
std::optional<Bytes> ParseHex(std::string_view text);

}  // namespace kx
