#include "ssh/algorithms.h"

#include <algorithm>

#include "ssh/messages.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

// Bounds on what a peer's KEXINIT may hold: RFC 4251 §6 limits names to 64 characters; no sane
// list comes near 64 entries.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxNames = 64;

const std::vector<std::string> kKex = {
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",  // RFC 8731
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",  // RFC 5656
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group14-sha256",  // RFC 8268
};
const std::vector<std::string> kHostKey = {
    "ssh-ed25519",                                                        // RFC 8709
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",  // RFC 5656
    "rsa-sha2-512",        "rsa-sha2-256",                                // RFC 8332
};
const std::vector<std::string> kCipher = {
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",  // RFC 5647 as OpenSSH names them
    "chacha20-poly1305@openssh.com",
    "aes128-ctr",
    "aes192-ctr",
    "aes256-ctr",  // RFC 4344
};
const std::vector<std::string> kMac = {
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
    "hmac-sha2-512",  // RFC 6668
};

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

Algorithms DefaultAlgorithms() { return {kKex, kHostKey, kCipher, kMac}; }

Result<void> CheckAlgorithms(const Algorithms& a) {
  if (!allKnown(a.kex, kKex)) return Fail("unsupported key exchange algorithm list");
  if (!allKnown(a.host_key, kHostKey)) return Fail("unsupported signature algorithm list");
  if (!allKnown(a.cipher, kCipher)) return Fail("unsupported cipher list");
  if (!allKnown(a.mac, kMac)) return Fail("unsupported MAC list");
  return {};
}

bool IsAeadCipher(std::string_view cipher) {
  return cipher == "aes128-gcm@openssh.com" || cipher == "aes256-gcm@openssh.com" ||
         cipher == "chacha20-poly1305@openssh.com";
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
