#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/sha2.h"
#include "crypto/util.h"

namespace kx::ssh {

/// One side's ephemeral key of a key exchange method (RFC 8731, RFC 5656 §4, RFC 4253 §8 with
/// the groups of RFC 8268). Both roles use it alike: make it, send PublicValue(), then derive
/// the shared secret from the peer's value.
class KexMethod {
 public:
  virtual ~KexMethod() = default;
  /// The hash of the exchange hash and key derivation.
  virtual crypto::HashAlgorithm hash() const = 0;
  /// True for finite-field Diffie-Hellman, whose public values are mpints rather than strings.
  virtual bool mpint_values() const = 0;
  /// Our public value as it goes on the wire (the string's contents, or the mpint's magnitude).
  virtual const Bytes& PublicValue() const = 0;
  /// The shared secret K as an unsigned big-endian magnitude (to be encoded as an mpint),
  /// from the peer's public value. Refuses invalid peer values.
  virtual Result<crypto::SecretBytes> Shared(ByteView peer_value) const = 0;
};

/// A fresh ephemeral key for the named method, or an error for a name we do not implement.
Result<std::unique_ptr<KexMethod>> MakeKexMethod(std::string_view name);

/// The names of every method MakeKexMethod makes, in our default order of preference.
std::vector<std::string> KexMethodNames();

/// The session keys of one direction (RFC 4253 §7.2).
struct DirectionKeys {
  crypto::SecretBytes iv, key, mac_key;
};

/// Derives `size` bytes of key material for `letter` (RFC 4253 §7.2):
/// HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ...) as needed.
/// `k_mpint` is K already encoded as an mpint.
crypto::SecretBytes DeriveKey(crypto::HashAlgorithm hash, ByteView k_mpint, ByteView h, char letter,
                              ByteView session_id, std::size_t size);

}  // namespace kx::ssh
