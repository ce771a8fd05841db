#include "ssh/kex.h"

#include <type_traits>
#include <utility>

#include "crypto/curve25519.h"
#include "crypto/dh.h"
#include "crypto/ecdh.h"

namespace kx::ssh {
namespace {

// The public value of each kind of ephemeral key, as it goes on the wire.
Bytes WireValue(const crypto::X25519Key& key) {
  auto pk = key.PublicKey();
  return Bytes(pk.begin(), pk.end());
}
Bytes WireValue(const crypto::EcdhKey& key) { return key.PublicPoint(); }
Bytes WireValue(const crypto::DhKey& key) { return key.PublicValue(); }

// Every method is the same exchange over a different key: X25519 (RFC 8731), a NIST curve
// (RFC 5656) or a finite-field group (RFC 8268). Each key's Shared() already returns K as the
// unsigned big-endian magnitude the mpint wants (RFC 8731 §3 reads the 32 bytes of X25519 so).
template <typename Key>
class EphemeralKex final : public KexMethod {
 public:
  EphemeralKex(Key key, crypto::HashAlgorithm hash)
      : key_(std::move(key)), hash_(hash), public_(WireValue(key_)) {}
  crypto::HashAlgorithm hash() const override { return hash_; }
  bool mpint_values() const override { return std::is_same_v<Key, crypto::DhKey>; }
  const Bytes& PublicValue() const override { return public_; }
  Result<crypto::SecretBytes> Shared(ByteView peer) const override {
    auto k = key_.Shared(peer);
    if (!k) return Fail("invalid key exchange value");
    return k;
  }

 private:
  Key key_;
  crypto::HashAlgorithm hash_;
  Bytes public_;
};

template <typename Key>
std::unique_ptr<KexMethod> Make(Key key, crypto::HashAlgorithm hash) {
  return std::make_unique<EphemeralKex<Key>>(std::move(key), hash);
}

using H = crypto::HashAlgorithm;

// Every method we implement, in our order of preference.
struct KexEntry {
  std::string_view name;
  std::unique_ptr<KexMethod> (*make)();
};
constexpr KexEntry kKexMethods[] = {
    {"curve25519-sha256", [] { return Make(crypto::X25519Key::Generate(), H::kSha256); }},
    {"curve25519-sha256@libssh.org",  // RFC 8731
     [] { return Make(crypto::X25519Key::Generate(), H::kSha256); }},
    {"ecdh-sha2-nistp256",
     [] { return Make(crypto::EcdhKey::Generate(crypto::Curve::kP256), H::kSha256); }},
    {"ecdh-sha2-nistp384",
     [] { return Make(crypto::EcdhKey::Generate(crypto::Curve::kP384), H::kSha384); }},
    {"ecdh-sha2-nistp521",  // RFC 5656
     [] { return Make(crypto::EcdhKey::Generate(crypto::Curve::kP521), H::kSha512); }},
    {"diffie-hellman-group16-sha512",
     [] { return Make(crypto::DhKey::Generate(crypto::DhGroup::kGroup16), H::kSha512); }},
    {"diffie-hellman-group14-sha256",  // RFC 8268
     [] { return Make(crypto::DhKey::Generate(crypto::DhGroup::kGroup14), H::kSha256); }},
};

}  // namespace

Result<std::unique_ptr<KexMethod>> MakeKexMethod(std::string_view name) {
  for (const auto& m : kKexMethods)
    if (m.name == name) return m.make();
  return Fail("unsupported key exchange algorithm");
}

std::vector<std::string> KexMethodNames() {
  std::vector<std::string> names;
  for (const auto& m : kKexMethods) names.emplace_back(m.name);
  return names;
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
