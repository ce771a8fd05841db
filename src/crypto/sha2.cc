/*
 * Hashes data with libgcrypt, either a whole buffer at once or piece by piece. Hash keeps an open
 * library context that Update() feeds and Final() reads and resets. Digest() and Hash share one
 * mapping from HashAlgorithm to the library's identifiers, and DigestSize() decides how many bytes
 * they return.
 */
#include "crypto/sha2.h"

#include <gcrypt.h>

#include <cstdlib>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"

namespace kx::crypto {
namespace {

int gcryAlgorithm(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1:
      return GCRY_MD_SHA1;
    case HashAlgorithm::kSha256:
      return GCRY_MD_SHA256;
    case HashAlgorithm::kSha384:
      return GCRY_MD_SHA384;
    case HashAlgorithm::kSha512:
      return GCRY_MD_SHA512;
  }
  // Reached only if the enum holds a value outside its four names, for example through a cast.
  std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> Sha256(ByteView data) {
  Init();
  std::array<std::uint8_t, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

std::size_t DigestSize(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1:
      return 20;
    case HashAlgorithm::kSha256:
      return 32;
    case HashAlgorithm::kSha384:
      return 48;
    case HashAlgorithm::kSha512:
      return 64;
  }
  std::abort();
}

Bytes Digest(HashAlgorithm algorithm, ByteView data) {
  Init();
  // The library call is not told the buffer's size, so DigestSize() must agree with the algorithm:
  // 48 bytes for SHA-384, for example.
  Bytes digest(DigestSize(algorithm));
  gcry_md_hash_buffer(gcryAlgorithm(algorithm), digest.data(), data.data(), data.size());
  return digest;
}

struct Hash::State {
  gcry_md_hd_t md = nullptr;
  ~State() { gcry_md_close(md); }
};

Hash::Hash(HashAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
  Init();
  internal::Check(gcry_md_open(&state_->md, gcryAlgorithm(algorithm), 0), "gcry_md_open");
}

Hash::Hash(Hash&& other) noexcept = default;
Hash& Hash::operator=(Hash&& other) noexcept = default;
Hash::~Hash() = default;

void Hash::Update(ByteView data) { gcry_md_write(state_->md, data.data(), data.size()); }

Bytes Hash::Final() {
  const int algo = gcryAlgorithm(algorithm_);
  const unsigned char* digest = gcry_md_read(state_->md, algo);
  // Copy before the reset, because digest points into memory owned by the context.
  Bytes out(digest, digest + DigestSize(algorithm_));
  gcry_md_reset(state_->md);
  return out;
}

namespace internal {

int GcryHash(HashAlgorithm algorithm) { return gcryAlgorithm(algorithm); }

}  // namespace internal
}  // namespace kx::crypto
