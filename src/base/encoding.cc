/*
 * Turns bytes into Base64 or hex text and back. The standard and URL-safe Base64 forms share one
 * encoder and one decoder; the public functions choose the alphabet, the padding and how strictly
 * leftover bits are judged. Decoding looks characters up in tables built at compile time from the
 * same alphabets the encoder uses. Text that does not decode gives an empty optional and never a
 * partial result, while empty text gives empty bytes.
 */
#include "base/encoding.h"

#include <array>

namespace kx {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, which is exact with padding
  // and two too many without.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: 0x4d gives the
  // values 19 and 16, so "TQ", then "==" if padded.
  if (rest == 1) {
    const unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

/// The 6-bit value of each character of `alphabet`; -1 for every other byte.
constexpr std::array<int, 256> reverse(std::string_view alphabet) {
  std::array<int, 256> table{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

/// Decodes unpadded Base64 text. A final group of one character is never valid; the unused
/// bits of a final group of two or three characters must be zero when `strict_bits`.
std::optional<Bytes> decode(std::string_view text, const std::array<int, 256>& table,
                            bool strict_bits) {
  // One character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // At most 6 bits are left over from earlier characters, so the accumulator stays within 12
    // bits. For "TQ" it reaches 19 * 64 + 16 = 1232 with a count of 12; the top 8 bits give 77,
    // and the 4 left over are zero.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  // "TR" also decodes to 77 but leaves a 1 behind, so it fails here when strict and passes
  // otherwise.
  if (strict_bits && bits != 0) return std::nullopt;
  return out;
}

constexpr auto kStandardValues = reverse(kStandard);
constexpr auto kUrlSafeValues = reverse(kUrlSafe);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(ByteView data) { return encode(data, kStandard, true); }

std::optional<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two '=' are stripped. Any other '=' stays in the text and fails the table lookup, so
  // "A===" is refused.
  return decode(text.substr(0, text.size() - padding), kStandardValues, false);
}

std::string Base64UrlEncode(ByteView data) { return encode(data, kUrlSafe, false); }

// Padding is refused, as '=' is not in this alphabet. With strict bits, each byte string has
// exactly one text that decodes to it.
std::optional<Bytes> Base64UrlDecode(std::string_view text) {
  return decode(text, kUrlSafeValues, true);
}

std::string Hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Takes digits of either case, but no prefix or separators: "4d" and "4D" both give 77, "0x4d"
// fails at the 'x'.
std::optional<Bytes> ParseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kx
