#include "crypto/chacha.h"

#include <gcrypt.h>

#include <cstdlib>

#include "crypto/gcrypt_support.h"
#include "crypto/init.h"

namespace kx::crypto {
namespace {

constexpr std::size_t kKey = 32;

// Owns the calling thread's Poly1305 context: opened on first use, closed at thread exit.
struct PolyContext {
  gcry_mac_hd_t h = nullptr;
  PolyContext() {
    Init();
    internal::Check(gcry_mac_open(&h, GCRY_MAC_POLY1305, 0, nullptr), "gcry_mac_open");
  }
  ~PolyContext() { gcry_mac_close(h); }
};

}  // namespace

struct ChaCha20::State {
  gcry_cipher_hd_t h = nullptr;
  ~State() { gcry_cipher_close(h); }
};

ChaCha20::ChaCha20(ByteView key) : state_(std::make_unique<State>()) {
  if (key.size() != kKey) std::abort();
  Init();
  internal::Check(gcry_cipher_open(&state_->h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0),
                  "gcry_cipher_open");
  internal::Check(gcry_cipher_setkey(state_->h, key.data(), key.size()), "gcry_cipher_setkey");
}

ChaCha20::ChaCha20(ChaCha20&& other) noexcept = default;
ChaCha20& ChaCha20::operator=(ChaCha20&& other) noexcept = default;
ChaCha20::~ChaCha20() = default;

void ChaCha20::Apply(std::uint64_t nonce, std::uint64_t block_counter, MutableByteView data) {
  // A 16-byte IV sets state words 12..15 directly: the block counter (little-endian, words 12
  // and 13) followed by the nonce bytes (words 14 and 15), here the big-endian nonce.
  std::uint8_t iv[16];
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(block_counter >> (8 * i));
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  internal::Check(gcry_cipher_setiv(state_->h, iv, sizeof iv), "gcry_cipher_setiv");
  if (data.empty()) return;
  internal::Check(gcry_cipher_encrypt(state_->h, data.data(), data.size(), nullptr, 0),
                  "gcry_cipher_encrypt");
}

std::array<std::uint8_t, 16> Poly1305(ByteView key, ByteView message) {
  if (key.size() != kKey) std::abort();
  thread_local PolyContext context;
  gcry_mac_hd_t h = context.h;
  // Setting the key starts a new message on the same context.
  internal::Check(gcry_mac_setkey(h, key.data(), key.size()), "gcry_mac_setkey");
  internal::Check(gcry_mac_write(h, message.data(), message.size()), "gcry_mac_write");
  std::array<std::uint8_t, 16> tag{};
  std::size_t n = tag.size();
  internal::Check(gcry_mac_read(h, tag.data(), &n), "gcry_mac_read");
  return tag;
}

}  // namespace kx::crypto
