#include "crypto/util.h"

#include <utility>

namespace kx::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

void Wipe(MutableByteView bytes) {
  // Stores through a volatile pointer are observable behaviour, so they cannot be dropped as
  // dead stores even when the buffer is freed right after.
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void Wipe(std::string& text) {
  Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

SecretBytes::SecretBytes(std::size_t n) : bytes_(n) {}

SecretBytes::SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    Release();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { Release(); }

void SecretBytes::Release() {
  Wipe(bytes_);
  // Give the storage back so that no wiped-but-reused capacity lingers.
  std::vector<std::uint8_t>().swap(bytes_);
}

}  // namespace kx::crypto
