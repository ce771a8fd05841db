#pragma once

#include <memory>

#include "base/bytes.h"

namespace kx::crypto {

/// AES in counter mode (NIST SP 800-38A; the SSH aes*-ctr ciphers of RFC 4344 section 4), as a
/// key stream applied in place. The counter is a 128-bit big-endian integer that starts at `iv`
/// and carries on across calls, so Apply() may be called with any lengths, also ones that are
/// not whole blocks. Apply() never allocates. Movable.
class AesCtr {
 public:
  /// `key` is 16, 24 or 32 bytes and `iv` 16 bytes; other sizes are a programming error and abort.
  AesCtr(ByteView key, ByteView iv);
  AesCtr(AesCtr&& other) noexcept;
  AesCtr& operator=(AesCtr&& other) noexcept;
  ~AesCtr();

  /// XORs the next data.size() key-stream bytes into `data` (encrypts or decrypts).
  void Apply(MutableByteView data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// AES-GCM (NIST SP 800-38D; aes128-gcm@openssh.com and aes256-gcm@openssh.com of RFC 5647) with
/// a 16-byte tag, in place. The caller owns the nonce sequence: it must never repeat a nonce
/// under one key. Seal() and Open() never allocate. Movable.
class AesGcm {
 public:
  /// `key` is 16 or 32 bytes; other sizes are a programming error and abort.
  explicit AesGcm(ByteView key);
  AesGcm(AesGcm&& other) noexcept;
  AesGcm& operator=(AesGcm&& other) noexcept;
  ~AesGcm();

  /// Encrypts `data` in place under the 12-byte `nonce`, authenticating `aad` as well, and
  /// writes the 16-byte tag into `tag`.
  void Seal(ByteView nonce, ByteView aad, MutableByteView data, MutableByteView tag);
  /// Decrypts `data` in place and checks `tag` (16 bytes) over `aad` and the ciphertext.
  /// Returns false when the tag does not match (forged or corrupted input); `data` is then
  /// zeroed so that unauthenticated plaintext never escapes.
  [[nodiscard]] bool Open(ByteView nonce, ByteView aad, MutableByteView data, ByteView tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kx::crypto
