#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace kx::crypto {

/// The SHA-256 digest (FIPS 180-4) of `data`.
std::array<std::uint8_t, 32> Sha256(ByteView data);

/// The hash functions of FIPS 180-4 that the SSH transport names.
enum class HashAlgorithm { kSha1, kSha256, kSha384, kSha512 };

/// The digest length in bytes of `algorithm` (20, 32, 48 or 64).
std::size_t DigestSize(HashAlgorithm algorithm);

/// The digest of `data` under `algorithm`.
Bytes Digest(HashAlgorithm algorithm, ByteView data);

/// An incremental hash. Feed it with Update(); Final() returns the digest of everything fed
/// since construction or the previous Final(), and leaves the object ready for a new message.
/// Movable; a moved-from Hash may only be destroyed or assigned to.
class Hash {
 public:
  explicit Hash(HashAlgorithm algorithm);
  Hash(Hash&& other) noexcept;
  Hash& operator=(Hash&& other) noexcept;
  ~Hash();

  HashAlgorithm algorithm() const { return algorithm_; }
  /// Appends `data` to the message.
  void Update(ByteView data);
  /// The digest (DigestSize(algorithm()) bytes); then resets for the next message.
  Bytes Final();

 private:
  struct State;
  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

}  // namespace kx::crypto
