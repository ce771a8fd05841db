/*
 * Checks that keys and signatures survive a round trip through their wire form and that altered
 * ones are refused. One set of generated keys serves both tests. The first parses their public
 * blobs along with damaged and hand-built variants; the second signs with each key, then changes
 * one input at a time so that a failure points to a single check.
 */
#include "ssh/host_key.h"

#include <gtest/gtest.h>

#include "crypto/init.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

struct KeySet {
  PrivateHostKey ed25519 = PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate());
  PrivateHostKey p256 =
      PrivateHostKey::FromEcdsa(crypto::EcdsaPrivateKey::Generate(crypto::Curve::kP256));
  PrivateHostKey p521 =
      PrivateHostKey::FromEcdsa(crypto::EcdsaPrivateKey::Generate(crypto::Curve::kP521));
  PrivateHostKey rsa = PrivateHostKey::FromRsa(crypto::RsaPrivateKey::Generate(1024));
};

// Builds the keys on first use and shares them afterwards. crypto::Init has to come before the
// KeySet initializers, which generate keys. The set is never deleted, so no key destructor runs at
// program exit.
const KeySet& keys() {
  static const KeySet* k = [] {
    crypto::Init();
    return new KeySet();
  }();
  return *k;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(HostKeyTest, ParsePublicKeyAcceptsOnlyWholeWellFormedKeys) {
  const Bytes& ed = keys().ed25519.public_blob();
  const Bytes& ec = keys().p256.public_blob();
  const Bytes& rsa = keys().rsa.public_blob();
  // Assembles a blob field by field, for layouts that the PrivateHostKey factories do not produce.
  auto build = [](auto&& fn) {
    Bytes b;
    Writer w(b);
    fn(w);
    return b;
  };
  struct Case {
    std::string name;
    Bytes blob;
    bool ok;
    KeyType type;
  };
  const Case cases[] = {
      {"ed25519", ed, true, KeyType::kEd25519},
      {"ecdsa p256", ec, true, KeyType::kEcdsaP256},
      {"ecdsa p521", keys().p521.public_blob(), true, KeyType::kEcdsaP521},
      {"rsa", rsa, true, KeyType::kRsa},
      {"empty", {}, false, {}},
      {"ed25519 one byte short", Bytes(ed.begin(), ed.end() - 1), false, {}},
      {"ed25519 trailing byte", concat(ed, Bytes{0}), false, {}},
      {"ecdsa trailing byte", concat(ec, Bytes{0}), false, {}},
      {"rsa trailing byte", concat(rsa, Bytes{0}), false, {}},
      {"ed25519 31-byte key",
       build([](Writer& w) { w.String(std::string_view("ssh-ed25519")).String(Bytes(31, 1)); }),
       false,
       {}},
      {"unsupported type",
       build([](Writer& w) { w.String(std::string_view("ssh-dss")).String(Bytes(32, 1)); }),
       false,
       {}},
      {"ecdsa curve name mismatch",
       build([](Writer& w) {
         // Sixty-five bytes of value 4 have the length and the leading 0x04 of a P-256 point, so
         // the curve name is the only thing left to refuse.
         w.String(std::string_view("ecdsa-sha2-nistp256"))
             .String(std::string_view("nistp384"))
             .String(Bytes(65, 4));
       }),
       false,
       {}},
      {"ecdsa compressed point",
       build([](Writer& w) {
         // A leading 2 and 33 bytes make the compressed form, a tag and x alone. Type and curve
         // names are right, so the refusal has to come from the point check, which wants 65 bytes.
         Bytes point(33, 7);
         point[0] = 2;
         w.String(std::string_view("ecdsa-sha2-nistp256"))
             .String(std::string_view("nistp256"))
             .String(point);
       }),
       false,
       {}},
      {"rsa negative modulus",
       build([](Writer& w) {
         // The exponent is a valid 65537. The modulus is written by hand as a length of 1 and the
         // byte 0x80, whose set top bit makes an mpint negative.
         w.String(std::string_view("ssh-rsa")).Mpint(Bytes{1, 0, 1}).Uint32(1).Byte(0x80);
       }),
       false,
       {}},
      {"length beyond input", Bytes{0, 0, 0, 11, 's', 's', 'h'}, false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto key = ParsePublicKey(tc.blob);
    ASSERT_EQ(key.has_value(), tc.ok);
    // Refused cases have no key to inspect, and their type field is only a filler.
    if (!tc.ok) continue;
    EXPECT_EQ(key->type, tc.type);
    EXPECT_EQ(key->blob, tc.blob);
  }
}

TEST(HostKeyTest, SignaturesVerifyOnlyForTheirKeyDataAndAlgorithm) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const PrivateHostKey* key;
    std::string algorithm;
  };
  const Case cases[] = {{&keys().ed25519, "ssh-ed25519"},
                        {&keys().p256, "ecdsa-sha2-nistp256"},
                        {&keys().p521, "ecdsa-sha2-nistp521"},
                        {&keys().rsa, "rsa-sha2-512"},
                        {&keys().rsa, "rsa-sha2-256"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.algorithm);
    auto pub = ParsePublicKey(tc.key->public_blob());
    ASSERT_TRUE(pub);
    Bytes sig = tc.key->Sign(tc.algorithm, data);
    EXPECT_TRUE(VerifySignature(*pub, tc.algorithm, data, sig));
    Bytes other = data;
    // Changes a single bit of the signed data: the fourth byte goes from 4 to 5.
    other[3] ^= 1;
    EXPECT_FALSE(VerifySignature(*pub, tc.algorithm, other, sig));
    Bytes flipped = sig;
    // The last byte lies in the signature value, so the name and the outer lengths stay intact and
    // the refusal falls to the signature check itself.
    flipped.back() ^= 1;
    EXPECT_FALSE(VerifySignature(*pub, tc.algorithm, data, flipped));
    EXPECT_FALSE(VerifySignature(*pub, tc.algorithm, data, concat(sig, Bytes{0})));
    // The name inside the blob must be the negotiated algorithm.
    std::string wrong = tc.algorithm == "rsa-sha2-512" ? "rsa-sha2-256" : "rsa-sha2-512";
    EXPECT_FALSE(VerifySignature(*pub, wrong, data, sig));
    // A key of another type does not verify it.
    auto stranger =
        ParsePublicKey((tc.key == &keys().ed25519 ? keys().p256 : keys().ed25519).public_blob());
    // The name in the blob still equals the algorithm asked for, so this gets past the name test
    // and is stopped by the key type comparison.
    EXPECT_FALSE(VerifySignature(*stranger, tc.algorithm, data, sig));
  }
}

}  // namespace
}  // namespace kx::ssh
