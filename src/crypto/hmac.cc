#include "crypto/hmac.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"

namespace kx::crypto {

struct Hmac::State {
  gcry_md_hd_t md = nullptr;
  int algo = 0;
  ~State() { gcry_md_close(md); }
};

Hmac::Hmac(HashAlgorithm algorithm, ByteView key)
    : size_(DigestSize(algorithm)), state_(std::make_unique<State>()) {
  Init();
  state_->algo = internal::GcryHash(algorithm);
  internal::Check(gcry_md_open(&state_->md, state_->algo, GCRY_MD_FLAG_HMAC), "gcry_md_open");
  // libgcrypt refuses an empty HMAC key; RFC 2104 pads any key with zeros to a block, so one
  // zero byte is the same key.
  static constexpr std::uint8_t kZero = 0;
  const void* key_data = key.empty() ? &kZero : key.data();
  internal::Check(gcry_md_setkey(state_->md, key_data, key.empty() ? 1 : key.size()),
                  "gcry_md_setkey");
}

Hmac::Hmac(Hmac&& other) noexcept = default;
Hmac& Hmac::operator=(Hmac&& other) noexcept = default;
Hmac::~Hmac() = default;

void Hmac::Update(ByteView data) { gcry_md_write(state_->md, data.data(), data.size()); }

void Hmac::Final(MutableByteView out) {
  if (out.size() < size_) std::abort();
  const unsigned char* tag = gcry_md_read(state_->md, state_->algo);
  std::copy_n(tag, size_, out.data());
  // Reset keeps the key: the next message starts from the precomputed inner/outer pads.
  gcry_md_reset(state_->md);
}

}  // namespace kx::crypto
