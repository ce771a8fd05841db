#include "base/text.h"

#include <cstddef>
#include <cstdint>

namespace kx {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

// "\uNNNN" for a code point of the Basic Multilingual Plane.
void appendCodePointEscape(std::string& out, char32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xf];
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at the start of `text`.
char32_t codePoint(std::string_view text, std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t code = static_cast<unsigned char>(text[0]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) code = code << 6 | (text[i] & 0x3f);
  return code;
}

// C1 controls, and the bidirectional formatting characters that reorder what follows them on
// the screen (Unicode UAX #9 §2: the embeddings and overrides U+202A to U+202E, the isolates
// U+2066 to U+2069): a right-to-left override in an address shows its characters backwards.
bool unsafeCodePoint(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629 §4), or 0.
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Unchecked read: `text` must not be empty.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    // ASCII ends up here too, so the caller has to handle bytes below 0x80 first.
    return 0;
  }
  if (text.size() < length) return 0;
  // Only the second byte's range depends on the lead: e0 80 af fails because 0x80 is below 0xa0.
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) {
        appendByteEscape(out, lead);
      } else {
        out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text.substr(i));
    if (length == 0) {
      appendByteEscape(out, lead);
      ++i;
      continue;
    }
    if (const char32_t code = codePoint(text.substr(i), length); unsafeCodePoint(code)) {
      appendCodePointEscape(out, code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace kx
