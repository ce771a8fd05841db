#include "tunnel/code.h"

#include <optional>

#include "crypto/sha2.h"

namespace kx::tunnel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// The 6-bit value of a URL-safe Base64 character (RFC 4648 §5), or nothing.
std::optional<std::uint32_t> sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return std::nullopt;
}

/// Strict decode of the 43 characters: every character in the alphabet and the two bits that
/// pad 256 data bits to 258 equal to zero, so that only the canonical encoding passes.
bool isCanonicalSecret(std::string_view text) {
  if (text.size() != 43) return false;
  std::uint32_t last = 0;
  for (char c : text) {
    auto value = sextet(c);
    if (!value) return false;
    last = *value;
  }
  return (last & 0x3) == 0;
}

}  // namespace

const Error& CodeError() {
  static const Error error("invalid_tunnel_code");
  return error;
}

Result<std::array<std::uint8_t, 32>> CodeHash(std::string_view code) {
  if (code.size() != kCodeLength || !code.starts_with(kCodePrefix) ||
      !isCanonicalSecret(code.substr(kCodePrefix.size()))) {
    return std::unexpected(CodeError());
  }
  return crypto::Sha256(AsBytes(code));
}

std::string CodeFromSecret(const std::array<std::uint8_t, kCodeSecretBytes>& secret) {
  std::string code(kCodePrefix);
  code.reserve(kCodeLength);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t byte : secret) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      code.push_back(kAlphabet[(bits >> count) & 0x3f]);
    }
  }
  // 256 bits leave 4; shift them up so the 2 padding bits of the last character are zero.
  if (count > 0) code.push_back(kAlphabet[(bits << (6 - count)) & 0x3f]);
  return code;
}

}  // namespace kx::tunnel
