#pragma once

namespace kx::ssh {

/// The public key types this SSH code understands (RFC 4253 §6.6, RFC 5656 §3.1, RFC 8709).
/// Apart from host_key.h, so that the algorithm tables name a key's type without the key code.
enum class KeyType { kEd25519, kEcdsaP256, kEcdsaP384, kEcdsaP521, kRsa };

}  // namespace kx::ssh
