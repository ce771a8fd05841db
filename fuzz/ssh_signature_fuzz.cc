// Signature blobs checked against one key of every type, under every algorithm name; nothing
// the fuzzer makes may verify.

#include <cstddef>
#include <cstdint>

#include "crypto/init.h"
#include "ssh/host_key.h"

namespace {

struct Keys {
  std::vector<kx::ssh::PublicKey> keys;
  // Init comes before any key is made. The Ed25519 and P-256 keys come from a fixed seed and are
  // the same on every run, while the RSA key is generated.
  Keys() {
    kx::crypto::Init();
    kx::Bytes seed(32, 3);
    auto ed = kx::ssh::PrivateHostKey::FromEd25519(*kx::crypto::Ed25519PrivateKey::FromSeed(seed));
    auto ec = kx::ssh::PrivateHostKey::FromEcdsa(
        *kx::crypto::EcdsaPrivateKey::FromScalar(kx::crypto::Curve::kP256, seed));
    auto rsa = kx::ssh::PrivateHostKey::FromRsa(kx::crypto::RsaPrivateKey::Generate(1024));
    for (const auto* k : {&ed, &ec, &rsa})
      keys.push_back(*kx::ssh::ParsePublicKey(k->public_blob()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the keys, with their costly RSA generation, are made once per process and not for
  // each input.
  static const Keys keys;
  static const kx::Bytes message = {'h', 'a', 's', 'h'};
  kx::ByteView sig(data, size);
  // Three keys under four names make twelve checks per input, including names that do not belong
  // to the key's type.
  for (const auto& key : keys.keys)
    for (const char* alg : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"})
      if (kx::ssh::VerifySignature(key, alg, message, sig)) __builtin_trap();
  return 0;
}
