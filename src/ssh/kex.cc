#include "ssh/kex.h"

#include "crypto/curve25519.h"
#include "crypto/dh.h"
#include "crypto/ecdh.h"

namespace kx::ssh {
namespace {

class Curve25519Kex final : public KexMethod {
 public:
  Curve25519Kex() : key_(crypto::X25519Key::Generate()) {
    auto pk = key_.PublicKey();
    public_.assign(pk.begin(), pk.end());
  }
  crypto::HashAlgorithm hash() const override { return crypto::HashAlgorithm::kSha256; }
  bool mpint_values() const override { return false; }
  const Bytes& PublicValue() const override { return public_; }
  Result<crypto::SecretBytes> Shared(ByteView peer) const override {
    // RFC 8731 §3: the 32 bytes of X25519 are read as a big-endian integer for the mpint.
    auto k = key_.Shared(peer);
    if (!k) return Fail("invalid key exchange value");
    return k;
  }

 private:
  crypto::X25519Key key_;
  Bytes public_;
};

class EcdhKex final : public KexMethod {
 public:
  EcdhKex(crypto::Curve curve, crypto::HashAlgorithm hash)
      : key_(crypto::EcdhKey::Generate(curve)), hash_(hash), public_(key_.PublicPoint()) {}
  crypto::HashAlgorithm hash() const override { return hash_; }
  bool mpint_values() const override { return false; }
  const Bytes& PublicValue() const override { return public_; }
  Result<crypto::SecretBytes> Shared(ByteView peer) const override {
    auto k = key_.Shared(peer);
    if (!k) return Fail("invalid key exchange value");
    return k;
  }

 private:
  crypto::EcdhKey key_;
  crypto::HashAlgorithm hash_;
  Bytes public_;
};

class DhKex final : public KexMethod {
 public:
  DhKex(crypto::DhGroup group, crypto::HashAlgorithm hash)
      : key_(crypto::DhKey::Generate(group)), hash_(hash), public_(key_.PublicValue()) {}
  crypto::HashAlgorithm hash() const override { return hash_; }
  bool mpint_values() const override { return true; }
  const Bytes& PublicValue() const override { return public_; }
  Result<crypto::SecretBytes> Shared(ByteView peer) const override {
    auto k = key_.Shared(peer);
    if (!k) return Fail("invalid key exchange value");
    return k;
  }

 private:
  crypto::DhKey key_;
  crypto::HashAlgorithm hash_;
  Bytes public_;
};

}  // namespace

Result<std::unique_ptr<KexMethod>> MakeKexMethod(std::string_view name) {
  using H = crypto::HashAlgorithm;
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org")
    return std::unique_ptr<KexMethod>(std::make_unique<Curve25519Kex>());
  if (name == "ecdh-sha2-nistp256")
    return std::unique_ptr<KexMethod>(std::make_unique<EcdhKex>(crypto::Curve::kP256, H::kSha256));
  if (name == "ecdh-sha2-nistp384")
    return std::unique_ptr<KexMethod>(std::make_unique<EcdhKex>(crypto::Curve::kP384, H::kSha384));
  if (name == "ecdh-sha2-nistp521")
    return std::unique_ptr<KexMethod>(std::make_unique<EcdhKex>(crypto::Curve::kP521, H::kSha512));
  if (name == "diffie-hellman-group16-sha512")
    return std::unique_ptr<KexMethod>(
        std::make_unique<DhKex>(crypto::DhGroup::kGroup16, H::kSha512));
  if (name == "diffie-hellman-group14-sha256")
    return std::unique_ptr<KexMethod>(
        std::make_unique<DhKex>(crypto::DhGroup::kGroup14, H::kSha256));
  return Fail("unsupported key exchange algorithm");
}

crypto::SecretBytes DeriveKey(crypto::HashAlgorithm hash, ByteView k_mpint, ByteView h, char letter,
                              ByteView session_id, std::size_t size) {
  crypto::SecretBytes out(size);
  if (size == 0) return out;
  crypto::Hash hasher(hash);
  hasher.Update(k_mpint);
  hasher.Update(h);
  std::uint8_t x = static_cast<std::uint8_t>(letter);
  hasher.Update(ByteView(&x, 1));
  hasher.Update(session_id);
  // Reserve first so that no copy of the key material is left behind by a reallocation.
  Bytes material;
  material.reserve(size + crypto::DigestSize(hash));
  Bytes first = hasher.Final();
  material.insert(material.end(), first.begin(), first.end());
  crypto::Wipe(first);
  while (material.size() < size) {
    hasher.Update(k_mpint);
    hasher.Update(h);
    hasher.Update(material);
    Bytes more = hasher.Final();
    material.insert(material.end(), more.begin(), more.end());
    crypto::Wipe(more);
  }
  std::copy(material.begin(), material.begin() + size, out.data());
  crypto::Wipe(material);
  return out;
}

}  // namespace kx::ssh
