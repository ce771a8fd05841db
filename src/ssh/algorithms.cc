#include "ssh/algorithms.h"

#include <algorithm>

#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

// Bounds on what a peer's KEXINIT may hold: RFC 4251 §6 limits names to 64 characters; no sane
// list comes near 64 entries.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxNames = 64;

// Each family in our order of preference, from which the default lists, the checks of
// configured lists and the packet ciphers are all derived.
using crypto::HashAlgorithm;
constexpr HostKeyInfo kHostKeys[] = {
    {"ssh-ed25519", KeyType::kEd25519, HashAlgorithm::kSha512},  // RFC 8709
    // RFC 5656 §6.2.1: the digest follows the curve's size.
    {"ecdsa-sha2-nistp256", KeyType::kEcdsaP256, HashAlgorithm::kSha256},
    {"ecdsa-sha2-nistp384", KeyType::kEcdsaP384, HashAlgorithm::kSha384},
    {"ecdsa-sha2-nistp521", KeyType::kEcdsaP521, HashAlgorithm::kSha512},
    {"rsa-sha2-512", KeyType::kRsa, HashAlgorithm::kSha512},  // RFC 8332
    {"rsa-sha2-256", KeyType::kRsa, HashAlgorithm::kSha256},
};
// AEAD ciphers first (fastest on hardware with AES instructions), then CTR with a MAC.
constexpr CipherInfo kCiphers[] = {
    // RFC 5647 as OpenSSH names them: a 12-byte nonce from the IV; AES's 16-byte blocks.
    {"aes128-gcm@openssh.com", CipherMode::kGcm, 16, 12, 16},
    {"aes256-gcm@openssh.com", CipherMode::kGcm, 32, 12, 16},
    // Two 32-byte ChaCha20 keys, one for the length and one for the packet; no IV. A stream
    // cipher: the padding aligns to the smallest block RFC 4253 §6 allows.
    {"chacha20-poly1305@openssh.com", CipherMode::kChaChaPoly, 64, 0, 8},
    // RFC 4344: the IV is the initial 16-byte counter block.
    {"aes128-ctr", CipherMode::kCtr, 16, 16, 16},
    {"aes192-ctr", CipherMode::kCtr, 24, 16, 16},
    {"aes256-ctr", CipherMode::kCtr, 32, 16, 16},
};
constexpr MacInfo kMacs[] = {
    // RFC 6668, and the encrypt-then-MAC forms OpenSSH defined.
    {"hmac-sha2-256-etm@openssh.com", crypto::HashAlgorithm::kSha256, 32, true},
    {"hmac-sha2-512-etm@openssh.com", crypto::HashAlgorithm::kSha512, 64, true},
    {"hmac-sha2-256", crypto::HashAlgorithm::kSha256, 32, false},
    {"hmac-sha2-512", crypto::HashAlgorithm::kSha512, 64, false},
};

template <typename Table>
std::vector<std::string> namesOf(const Table& table) {
  std::vector<std::string> names;
  for (const auto& entry : table) names.emplace_back(entry.name);
  return names;
}

// Built once: the checks compare configured lists against these.
const Algorithms& defaults() {
  static const Algorithms all{KexMethodNames(), namesOf(kHostKeys), namesOf(kCiphers),
                              namesOf(kMacs)};
  return all;
}

template <typename Table>
auto findByName(const Table& table, std::string_view name) -> decltype(&table[0]) {
  for (const auto& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

bool allKnown(const std::vector<std::string>& names, const std::vector<std::string>& known) {
  return !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::find(known.begin(), known.end(), n) != known.end();
  });
}

bool readList(Reader& r, std::vector<std::string>& out) {
  std::vector<std::string_view> names;
  if (!r.NameList(names) || names.size() > kMaxNames) return false;
  out.clear();
  for (auto n : names) {
    if (n.size() > kMaxNameLength) return false;
    out.emplace_back(n);
  }
  return true;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// RFC 4253 §7.1: the first algorithm of the client's list that is also on the server's list.
bool choose(const std::vector<std::string>& client, const std::vector<std::string>& server,
            std::string& out) {
  for (const auto& c : client) {
    if (contains(server, c)) {
      out = c;
      return true;
    }
  }
  return false;
}

bool isPseudoKex(std::string_view name) {
  return name == kStrictKexClient || name == kStrictKexServer || name == "ext-info-c" ||
         name == "ext-info-s";
}

}  // namespace

Algorithms DefaultAlgorithms() { return defaults(); }

Result<void> CheckAlgorithms(const Algorithms& a) {
  const Algorithms& known = defaults();
  if (!allKnown(a.kex, known.kex)) return Fail("unsupported key exchange algorithm list");
  if (!allKnown(a.host_key, known.host_key)) return Fail("unsupported signature algorithm list");
  if (!allKnown(a.cipher, known.cipher)) return Fail("unsupported cipher list");
  if (!allKnown(a.mac, known.mac)) return Fail("unsupported MAC list");
  return {};
}

const CipherInfo* FindCipher(std::string_view name) { return findByName(kCiphers, name); }
const MacInfo* FindMac(std::string_view name) { return findByName(kMacs, name); }
const HostKeyInfo* FindHostKey(std::string_view name) { return findByName(kHostKeys, name); }

std::vector<std::string> HostKeyAlgorithmsFor(KeyType type) {
  std::vector<std::string> names;
  for (const auto& h : kHostKeys)
    if (h.key_type == type) names.emplace_back(h.name);
  return names;
}

bool IsAeadCipher(std::string_view cipher) {
  const CipherInfo* c = FindCipher(cipher);
  return c != nullptr && c->mode != CipherMode::kCtr;
}

Bytes EncodeKexInit(const KexInit& k) {
  Bytes out;
  Writer w(out);
  w.Byte(kMsgKexInit).Raw(k.cookie);
  w.NameList(k.kex).NameList(k.host_key);
  w.NameList(k.cipher_c2s).NameList(k.cipher_s2c).NameList(k.mac_c2s).NameList(k.mac_s2c);
  w.NameList(k.comp_c2s).NameList(k.comp_s2c).NameList(k.lang_c2s).NameList(k.lang_s2c);
  w.Bool(k.first_kex_packet_follows).Uint32(0);
  return out;
}

Result<KexInit> DecodeKexInit(ByteView payload) {
  Reader r(payload);
  KexInit k;
  std::uint8_t type = 0;
  ByteView cookie;
  std::uint32_t reserved = 0;
  bool ok = r.Byte(type) && type == kMsgKexInit && r.Raw(16, cookie) && readList(r, k.kex) &&
            readList(r, k.host_key) && readList(r, k.cipher_c2s) && readList(r, k.cipher_s2c) &&
            readList(r, k.mac_c2s) && readList(r, k.mac_s2c) && readList(r, k.comp_c2s) &&
            readList(r, k.comp_s2c) && readList(r, k.lang_c2s) && readList(r, k.lang_s2c) &&
            r.Bool(k.first_kex_packet_follows) && r.Uint32(reserved) && r.Done();
  if (!ok) return Fail("malformed key exchange init message");
  std::copy(cookie.begin(), cookie.end(), k.cookie.begin());
  return k;
}

Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server) {
  Negotiated n;
  std::vector<std::string> client_kex, server_kex;
  for (const auto& a : client.kex)
    if (!isPseudoKex(a)) client_kex.push_back(a);
  for (const auto& a : server.kex)
    if (!isPseudoKex(a)) server_kex.push_back(a);
  if (!choose(client_kex, server_kex, n.kex)) return Fail("no common key exchange algorithm");
  if (!choose(client.host_key, server.host_key, n.host_key))
    return Fail(ErrorKind::kHostKeyRefused, "no common host key algorithm");
  if (!choose(client.cipher_c2s, server.cipher_c2s, n.cipher_c2s) ||
      !choose(client.cipher_s2c, server.cipher_s2c, n.cipher_s2c))
    return Fail("no common cipher");
  if (!IsAeadCipher(n.cipher_c2s) && !choose(client.mac_c2s, server.mac_c2s, n.mac_c2s))
    return Fail("no common MAC algorithm");
  if (!IsAeadCipher(n.cipher_s2c) && !choose(client.mac_s2c, server.mac_s2c, n.mac_s2c))
    return Fail("no common MAC algorithm");
  std::string comp;
  if (!choose(client.comp_c2s, server.comp_c2s, comp) || comp != "none" ||
      !choose(client.comp_s2c, server.comp_s2c, comp) || comp != "none")
    return Fail("no common compression method");
  n.strict = contains(client.kex, kStrictKexClient) && contains(server.kex, kStrictKexServer);
  // RFC 4253 §7: a guess is right only when both first choices agree.
  n.ignore_guess = client.kex.empty() || server.kex.empty() || server.host_key.empty() ||
                   client.host_key.empty() || client.kex.front() != server.kex.front() ||
                   client.host_key.front() != server.host_key.front();
  return n;
}

}  // namespace kx::ssh
