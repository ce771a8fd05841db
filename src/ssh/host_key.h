#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ecdh.h"
#include "crypto/ecdsa.h"
#include "crypto/ed25519.h"
#include "crypto/rsa.h"
#include "ssh/key_type.h"

namespace kx::ssh {

/// A public key parsed from its SSH wire form.
struct PublicKey {
  KeyType type = KeyType::kEd25519;
  /// The whole wire form, exactly as parsed: the identity of the key for pinning.
  Bytes blob;
  /// Ed25519: the 32-byte key; ECDSA: the uncompressed point; RSA: the modulus n (magnitude).
  Bytes key;
  /// RSA only: the public exponent e (magnitude).
  Bytes exponent;
};

/// Parses one public key in SSH wire form (RFC 4253 §6.6: a string naming the type, then the
/// type's fields). Refuses short or malformed input, unsupported types, and trailing bytes.
Result<PublicKey> ParsePublicKey(ByteView blob);

/// True when `signature_blob` (RFC 4253 §6.6: string algorithm, then the signature) is a valid
/// signature of `data` by `key` under host key algorithm `algorithm`. The algorithm named inside
/// the blob must equal `algorithm`. Any malformed input gives false.
bool VerifySignature(const PublicKey& key, std::string_view algorithm, ByteView data,
                     ByteView signature_blob);

/// A private host key that signs key exchange hashes. Copyable (the key material is shared and
/// immutable); the key material is wiped when the last copy goes.
class PrivateHostKey {
 public:
  static PrivateHostKey FromEd25519(crypto::Ed25519PrivateKey key);
  static PrivateHostKey FromEcdsa(crypto::EcdsaPrivateKey key);
  static PrivateHostKey FromRsa(crypto::RsaPrivateKey key);

  KeyType type() const { return type_; }
  /// The public key's wire form.
  const Bytes& public_blob() const { return public_blob_; }
  /// The signature blob (RFC 4253 §6.6) of `data` under `algorithm`, which must be one of
  /// HostKeyAlgorithmsFor(type()) (algorithms.h).
  Bytes Sign(std::string_view algorithm, ByteView data) const;

 private:
  PrivateHostKey() = default;
  KeyType type_ = KeyType::kEd25519;
  Bytes public_blob_;
  std::shared_ptr<const crypto::Ed25519PrivateKey> ed25519_;
  std::shared_ptr<const crypto::EcdsaPrivateKey> ecdsa_;
  std::shared_ptr<const crypto::RsaPrivateKey> rsa_;
};

}  // namespace kx::ssh
