#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/sha2.h"
#include "ssh/key_type.h"

namespace kx::ssh {

/// Algorithm name lists in order of preference, one per family (RFC 4253 §7.1). The same lists
/// serve both directions.
struct Algorithms {
  std::vector<std::string> kex;
  std::vector<std::string> host_key;
  std::vector<std::string> cipher;
  std::vector<std::string> mac;
};

/// Every algorithm we implement, in our default order of preference: AEAD ciphers first
/// (fastest on hardware with AES instructions), then the CTR ciphers with encrypt-then-MAC.
Algorithms DefaultAlgorithms();

/// Empty when every name in `a` is one we implement and no family is empty; else an error.
Result<void> CheckAlgorithms(const Algorithms& a);

/// The strict key exchange markers (the countermeasure to prefix truncation of the handshake),
/// sent as pseudo key exchange algorithms in the first KEXINIT only.
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

/// An SSH_MSG_KEXINIT message (RFC 4253 §7.1).
struct KexInit {
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c, comp_c2s,
      comp_s2c, lang_c2s, lang_s2c;
  bool first_kex_packet_follows = false;
};

/// The payload of `k`, starting with the message number.
Bytes EncodeKexInit(const KexInit& k);
/// Parses a KEXINIT payload (starting with the message number). Refuses malformed input,
/// overlong names and lists, and trailing bytes other than the reserved uint32.
Result<KexInit> DecodeKexInit(ByteView payload);

/// The algorithms both sides agreed on for one key exchange.
struct Negotiated {
  std::string kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c;
  /// Both sides announced strict key exchange (meaningful for the first exchange only).
  bool strict = false;
  /// The peer's guessed first key exchange packet is wrong and must be ignored (RFC 4253 §7).
  bool ignore_guess = false;
};

/// Chooses each algorithm as RFC 4253 §7.1 says: the first of the client's list that the server
/// also lists. MACs are chosen only for ciphers without their own authentication. Fails with
/// a text that names the family; a failure of the host key family has the kind
/// kHostKeyRefused, every other kind kOther.
Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server);

/// True when `cipher` authenticates on its own (no MAC is negotiated for it).
bool IsAeadCipher(std::string_view cipher);

/// How a cipher protects packets; it picks the packet cipher that implements it.
enum class CipherMode { kGcm, kChaChaPoly, kCtr };

/// One cipher we implement.
struct CipherInfo {
  std::string_view name;
  CipherMode mode;
  /// The key and IV the key derivation supplies, in bytes.
  std::size_t key_size, iv_size;
  /// The alignment of its packets' padding, in bytes (RFC 4253 §6: at least 8).
  std::size_t block_size;
};

/// One MAC we implement (used with the CTR ciphers only).
struct MacInfo {
  std::string_view name;
  crypto::HashAlgorithm hash;
  /// The MAC key the key derivation supplies, in bytes.
  std::size_t key_size;
  /// Encrypt-then-MAC: the tag covers the ciphertext and the length is sent in the clear.
  bool etm;
};

/// One host key algorithm we implement: a signature scheme over a type of key.
struct HostKeyInfo {
  std::string_view name;
  /// The type of key that signs with it; signing and checking pick their code by it.
  KeyType key_type;
  /// The digest the signature covers (RFC 8332 for RSA; fixed by the scheme for the others).
  crypto::HashAlgorithm hash;
};

/// The cipher, MAC or host key algorithm named `name`, or null when we do not implement it.
const CipherInfo* FindCipher(std::string_view name);
const MacInfo* FindMac(std::string_view name);
const HostKeyInfo* FindHostKey(std::string_view name);

/// The host key algorithm names a key of `type` can sign with, in our order of preference.
std::vector<std::string> HostKeyAlgorithmsFor(KeyType type);

}  // namespace kx::ssh
