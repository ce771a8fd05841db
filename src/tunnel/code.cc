#include "tunnel/code.h"

#include "base/encoding.h"
#include "crypto/sha2.h"
#include "crypto/util.h"

namespace kx::tunnel {

const Error& CodeError() {
  static const Error error("invalid_tunnel_code");
  return error;
}

Result<std::array<std::uint8_t, 32>> CodeHash(std::string_view code) {
  if (code.size() != kCodeLength || !code.starts_with(kCodePrefix)) {
    return std::unexpected(CodeError());
  }
  // Strict decoding accepts only the canonical form: every character in the URL-safe
  // alphabet, no padding, and the 2 unused bits of the last character zero. 43 characters
  // then always carry exactly 32 bytes.
  auto secret = Base64UrlDecode(code.substr(kCodePrefix.size()));
  if (!secret) return std::unexpected(CodeError());
  crypto::Wipe(*secret);
  return crypto::Sha256(AsBytes(code));
}

std::string CodeFromSecret(const std::array<std::uint8_t, kCodeSecretBytes>& secret) {
  return std::string(kCodePrefix) + Base64UrlEncode(secret);
}

}  // namespace kx::tunnel
