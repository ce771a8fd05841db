/*
 * Converts host keys to and from their SSH wire form, and makes and checks signatures with them.
 * ParsePublicKey reads the type name first and lets it select the field layout; the PrivateHostKey
 * factories write those same layouts, so a public_blob parses back. Sign puts the algorithm name
 * in front of the raw signature, and VerifySignature unwraps that, matches name and key type, then
 * leaves the mathematics to the crypto code.
 */
#include "ssh/host_key.h"

#include <algorithm>

#include "ssh/algorithms.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

constexpr std::string_view kEd25519Name = "ssh-ed25519";  // RFC 8709 §4
constexpr std::string_view kRsaKeyName = "ssh-rsa";       // RFC 4253 §6.6
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
// RSA moduli above 16384 bits are refused: nobody uses them and they cost seconds to verify.
constexpr std::size_t kMaxRsaModulusBytes = 16384 / 8;
constexpr std::size_t kMaxRsaExponentBytes = 64;

struct EcdsaName {
  std::string_view key_type;  // RFC 5656 §3.1
  std::string_view curve_id;  // RFC 5656 §6.1
  KeyType type;
  crypto::Curve curve;
};

// Each row ties one key type to one curve, so a lookup by either finds at most one row. FromEcdsa
// and VerifySignature dereference the result without a null test, so a further ECDSA curve or
// KeyType needs its row here.
constexpr EcdsaName kEcdsaNames[] = {
    {"ecdsa-sha2-nistp256", "nistp256", KeyType::kEcdsaP256, crypto::Curve::kP256},
    {"ecdsa-sha2-nistp384", "nistp384", KeyType::kEcdsaP384, crypto::Curve::kP384},
    {"ecdsa-sha2-nistp521", "nistp521", KeyType::kEcdsaP521, crypto::Curve::kP521},
};

const EcdsaName* ecdsaByType(KeyType type) {
  for (const auto& e : kEcdsaNames)
    if (e.type == type) return &e;
  return nullptr;
}

const EcdsaName* ecdsaByCurve(crypto::Curve curve) {
  for (const auto& e : kEcdsaNames)
    if (e.curve == curve) return &e;
  return nullptr;
}

}  // namespace

Result<PublicKey> ParsePublicKey(ByteView blob) {
  Reader r(blob);
  std::string_view name;
  if (!r.String(name)) return Fail("malformed SSH public key");
  PublicKey key;
  key.blob.assign(blob.begin(), blob.end());
  if (name == kEd25519Name) {
    ByteView pk;
    if (!r.String(pk) || pk.size() != kEd25519KeySize) return Fail("malformed SSH public key");
    key.type = KeyType::kEd25519;
    key.key.assign(pk.begin(), pk.end());
  } else if (name == kRsaKeyName) {
    ByteView e, n;
    // The wire carries e before n. The size limits are tested before either is stored: a 2048-byte
    // modulus passes, one of 2049 bytes does not.
    if (!r.PositiveMpint(e) || !r.PositiveMpint(n) || e.empty() || n.empty() ||
        e.size() > kMaxRsaExponentBytes || n.size() > kMaxRsaModulusBytes)
      return Fail("malformed SSH public key");
    key.type = KeyType::kRsa;
    key.exponent.assign(e.begin(), e.end());
    key.key.assign(n.begin(), n.end());
  } else {
    const EcdsaName* ec = nullptr;
    for (const auto& e : kEcdsaNames)
      if (e.key_type == name) ec = &e;
    if (ec == nullptr) return Fail("unsupported SSH public key type");
    std::string_view curve_id;
    ByteView point;
    // An uncompressed point is 0x04 followed by x and y, each one field size long: 1 + 2 * 32 = 65
    // bytes for P-256, 1 + 2 * 66 = 133 for P-521. The curve is named twice in the blob, and the
    // two names must agree.
    if (!r.String(curve_id) || curve_id != ec->curve_id || !r.String(point) ||
        point.size() != 1 + 2 * crypto::FieldSize(ec->curve) || point[0] != 0x04)
      return Fail("malformed SSH public key");
    key.type = ec->type;
    key.key.assign(point.begin(), point.end());
  }
  // Placed after the branches so that one check refuses trailing bytes for every key type.
  if (!r.Done()) return Fail("malformed SSH public key");
  return key;
}

bool VerifySignature(const PublicKey& key, std::string_view algorithm, ByteView data,
                     ByteView signature_blob) {
  Reader r(signature_blob);
  std::string_view name;
  ByteView sig;
  if (!r.String(name) || !r.String(sig) || !r.Done() || name != algorithm) return false;
  const HostKeyInfo* info = FindHostKey(algorithm);
  // Without the type comparison, a signature naming an RSA algorithm could reach the Ed25519
  // branch, which does not look at the algorithm. The RSA branch also relies on info being
  // non-null.
  if (info == nullptr || info->key_type != key.type) return false;
  switch (key.type) {
    case KeyType::kEd25519:
      return sig.size() == kEd25519SignatureSize && crypto::Ed25519Verify(key.key, data, sig);
    case KeyType::kRsa:
      return crypto::RsaVerify(key.exponent, key.key, info->hash, data, sig);
    default: {
      const EcdsaName* ec = ecdsaByType(key.type);
      // RFC 5656 §3.1.2: the signature is mpint r, mpint s.
      Reader inner(sig);
      ByteView rr, ss;
      if (!inner.PositiveMpint(rr) || !inner.PositiveMpint(ss) || !inner.Done() || rr.empty() ||
          ss.empty())
        return false;
      return crypto::EcdsaVerify(ec->curve, key.key, data, rr, ss);
    }
  }
}

PrivateHostKey PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey key) {
  PrivateHostKey k;
  k.type_ = KeyType::kEd25519;
  // The public half has to be read before make_shared below moves the key away; the other two
  // factories keep the same order.
  auto pk = key.PublicKey();
  Writer(k.public_blob_).String(kEd25519Name).String(ByteView(pk));
  k.ed25519_ = std::make_shared<const crypto::Ed25519PrivateKey>(std::move(key));
  return k;
}

PrivateHostKey PrivateHostKey::FromEcdsa(crypto::EcdsaPrivateKey key) {
  PrivateHostKey k;
  const EcdsaName* ec = ecdsaByCurve(key.curve());
  k.type_ = ec->type;
  Writer(k.public_blob_).String(ec->key_type).String(ec->curve_id).String(key.PublicPoint());
  k.ecdsa_ = std::make_shared<const crypto::EcdsaPrivateKey>(std::move(key));
  return k;
}

PrivateHostKey PrivateHostKey::FromRsa(crypto::RsaPrivateKey key) {
  PrivateHostKey k;
  k.type_ = KeyType::kRsa;
  Writer(k.public_blob_).String(kRsaKeyName).Mpint(key.E()).Mpint(key.N());
  k.rsa_ = std::make_shared<const crypto::RsaPrivateKey>(std::move(key));
  return k;
}

Bytes PrivateHostKey::Sign(std::string_view algorithm, ByteView data) const {
  Bytes out;
  Writer w(out);
  w.String(algorithm);
  switch (type_) {
    case KeyType::kEd25519: {
      auto sig = ed25519_->Sign(data);
      w.String(ByteView(sig));
      break;
    }
    case KeyType::kRsa: {
      const HostKeyInfo* info = FindHostKey(algorithm);
      bool rsa = info != nullptr && info->key_type == KeyType::kRsa;
      // RSA is the one type here whose hash depends on the algorithm name, since the same key
      // signs under several. A name that is not an RSA algorithm gets SHA-512.
      w.String(rsa_->Sign(rsa ? info->hash : crypto::HashAlgorithm::kSha512, data));
      break;
    }
    default: {
      auto [r, s] = ecdsa_->Sign(data);
      // The two numbers are packed into a buffer of their own because they travel as one string,
      // which VerifySignature opens with a second Reader.
      Bytes inner;
      Writer(inner).Mpint(r).Mpint(s);
      w.String(inner);
      break;
    }
  }
  return out;
}

}  // namespace kx::ssh
