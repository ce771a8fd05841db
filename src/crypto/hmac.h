#pragma once

#include <cstddef>
#include <memory>

#include "base/bytes.h"
#include "crypto/sha2.h"

namespace kx::crypto {

/// HMAC (RFC 2104) keyed once and reused for every message: Update() and Final() never allocate,
/// so one object serves every packet of a direction. Movable; a moved-from Hmac may only be
/// destroyed or assigned to. The key is copied into the underlying context.
class Hmac {
 public:
  /// Any key length is accepted (RFC 2104 hashes keys longer than a block).
  Hmac(HashAlgorithm algorithm, ByteView key);
  Hmac(Hmac&& other) noexcept;
  Hmac& operator=(Hmac&& other) noexcept;
  ~Hmac();

  /// The tag length in bytes (the digest size of the hash).
  std::size_t size() const { return size_; }
  /// Appends `data` to the current message.
  void Update(ByteView data);
  /// Writes the tag of the current message into `out`, which must hold at least size() bytes
  /// (only the first size() are written), then resets for the next message with the same key.
  void Final(MutableByteView out);

 private:
  struct State;
  std::size_t size_;
  std::unique_ptr<State> state_;
};

}  // namespace kx::crypto
