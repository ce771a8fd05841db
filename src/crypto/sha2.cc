#include "crypto/sha2.h"

#include <gcrypt.h>

#include "crypto/init.h"

namespace kx::crypto {

std::array<std::uint8_t, 32> Sha256(ByteView data) {
  Init();
  std::array<std::uint8_t, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace kx::crypto
