#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kx::crypto {

/// True when `a` and `b` hold the same bytes. The time taken depends only on the lengths, never on
/// where the contents differ; a length mismatch returns false at once.
bool ConstantTimeEqual(ByteView a, ByteView b);

/// Overwrites `bytes` with zeros in a way the optimiser cannot remove.
void Wipe(MutableByteView bytes);
/// Wipes the characters of `text` as above, then empties it.
void Wipe(std::string& text);

/// Owned key material: bytes that are wiped when they are released (on destruction, on
/// assignment of another value, and when moved from). Copies are independent and each is wiped.
class SecretBytes {
 public:
  /// An empty secret.
  SecretBytes() = default;
  /// `n` zero bytes, to be filled in place through mutable_view().
  explicit SecretBytes(std::size_t n);
  /// A copy of `bytes`.
  explicit SecretBytes(ByteView bytes);

  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  /// A view valid until this object is changed or destroyed.
  ByteView view() const { return bytes_; }
  /// A writable view valid until this object is changed or destroyed.
  MutableByteView mutable_view() { return bytes_; }

  /// Constant-time comparison of the contents (see ConstantTimeEqual).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return ConstantTimeEqual(a.view(), b.view());
  }

 private:
  void Release();

  std::vector<std::uint8_t> bytes_;
};

}  // namespace kx::crypto
