/*
 * Runs AES in counter and GCM mode through libgcrypt, in place on the caller's buffers. Each
 * object owns one cipher handle, keyed once in the constructor and closed with its State. Counter
 * mode sets its counter once and then streams on, while each GCM message goes through nonce,
 * associated data, data and tag in that order on the same handle. Because calls change the
 * handle's state, one object must not be used from two threads at once.
 */
#include "crypto/aes.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"

namespace kx::crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;

// The key length alone picks the variant. The 24-byte case is reached only from AesCtr, since
// AesGcm refuses that size first.
int aesAlgorithm(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return GCRY_CIPHER_AES128;
    case 24:
      return GCRY_CIPHER_AES192;
    case 32:
      return GCRY_CIPHER_AES256;
    default:
      std::abort();
  }
}

gcry_cipher_hd_t openCipher(ByteView key, int mode) {
  // libgcrypt has to be initialised before its first use, and both constructors open their handle
  // through here.
  Init();
  gcry_cipher_hd_t h = nullptr;
  internal::Check(gcry_cipher_open(&h, aesAlgorithm(key.size()), mode, 0), "gcry_cipher_open");
  internal::Check(gcry_cipher_setkey(h, key.data(), key.size()), "gcry_cipher_setkey");
  return h;
}

// Starts one GCM message: setting the IV resets the GCM state (hash, counters and tag), then
// the associated data goes into the tag.
void beginGcmMessage(gcry_cipher_hd_t h, ByteView nonce, ByteView aad) {
  internal::Check(gcry_cipher_setiv(h, nonce.data(), nonce.size()), "gcry_cipher_setiv");
  if (!aad.empty())
    internal::Check(gcry_cipher_authenticate(h, aad.data(), aad.size()),
                    "gcry_cipher_authenticate");
}

}  // namespace

struct AesCtr::State {
  gcry_cipher_hd_t h = nullptr;
  // The handle is still null if the object goes away before openCipher has returned;
  // gcry_cipher_close ignores null.
  ~State() { gcry_cipher_close(h); }
};

AesCtr::AesCtr(ByteView key, ByteView iv) : state_(std::make_unique<State>()) {
  if (iv.size() != kBlock) std::abort();
  state_->h = openCipher(key, GCRY_CIPHER_MODE_CTR);
  internal::Check(gcry_cipher_setctr(state_->h, iv.data(), iv.size()), "gcry_cipher_setctr");
}

// The moved-from object has no State left, so it may only be destroyed or assigned to; Apply()
// would dereference null. These members are defined here because unique_ptr needs the complete
// State to delete it.
AesCtr::AesCtr(AesCtr&& other) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&& other) noexcept = default;
AesCtr::~AesCtr() = default;

void AesCtr::Apply(MutableByteView data) {
  // An empty call leaves the key-stream position where it was. Otherwise the null input below
  // tells libgcrypt to work in place; encrypting serves both directions because the mode is an
  // XOR.
  if (data.empty()) return;
  // libgcrypt keeps the unused tail of the last key-stream block, so partial blocks continue
  // seamlessly in the next call.
  internal::Check(gcry_cipher_encrypt(state_->h, data.data(), data.size(), nullptr, 0),
                  "gcry_cipher_encrypt");
}

struct AesGcm::State {
  gcry_cipher_hd_t h = nullptr;
  ~State() { gcry_cipher_close(h); }
};

AesGcm::AesGcm(ByteView key) : state_(std::make_unique<State>()) {
  if (key.size() != 16 && key.size() != 32) std::abort();
  state_->h = openCipher(key, GCRY_CIPHER_MODE_GCM);
}

AesGcm::AesGcm(AesGcm&& other) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&& other) noexcept = default;
AesGcm::~AesGcm() = default;

void AesGcm::Seal(ByteView nonce, ByteView aad, MutableByteView data, MutableByteView tag) {
  // The tag buffer may be larger than needed; only its first 16 bytes are written.
  if (nonce.size() != kGcmNonce || tag.size() < kGcmTag) std::abort();
  gcry_cipher_hd_t h = state_->h;
  beginGcmMessage(h, nonce, aad);
  if (!data.empty())
    internal::Check(gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0),
                    "gcry_cipher_encrypt");
  // Must follow the encryption, as the tag covers the ciphertext. With empty data it authenticates
  // the associated data alone.
  internal::Check(gcry_cipher_gettag(h, tag.data(), kGcmTag), "gcry_cipher_gettag");
}

bool AesGcm::Open(ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  if (nonce.size() != kGcmNonce) std::abort();
  // A tag of the wrong length counts as a failed check and not as a programming error, so the
  // caller sees the same result as for a mismatch.
  if (tag.size() != kGcmTag) {
    Wipe(data);
    return false;
  }
  gcry_cipher_hd_t h = state_->h;
  beginGcmMessage(h, nonce, aad);
  if (!data.empty())
    internal::Check(gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0),
                    "gcry_cipher_decrypt");
  // gcry_cipher_checktag compares in constant time.
  if (gcry_cipher_checktag(h, tag.data(), tag.size()) != 0) {
    // The buffer already holds decrypted bytes at this point, because decryption runs before the
    // tag can be checked.
    Wipe(data);
    return false;
  }
  return true;
}

}  // namespace kx::crypto
