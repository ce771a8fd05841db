#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/util.h"

namespace kx::ssh {

/// The largest packet_length we send or accept (RFC 4253 §6.1 requires 35000; we allow 256 KiB).
inline constexpr std::size_t kMaxPacketLength = 256 * 1024;
/// The largest payload we put in one packet: the packet bound less padding length byte and the
/// largest padding.
inline constexpr std::size_t kMaxPayload = kMaxPacketLength - 1 - 255;

/// The protection of one direction of the binary packet protocol (RFC 4253 §6): encryption and
/// integrity of whole packets, in place. One object per direction and key exchange.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  /// The padding alignment in bytes (at least 8).
  virtual std::size_t block_size() const = 0;
  /// The bytes that follow each packet (MAC or AEAD tag).
  virtual std::size_t tag_size() const = 0;
  /// True when the 4-byte length is left out of the padding alignment (AEAD and
  /// encrypt-then-MAC modes, where the length is not part of the encrypted block stream).
  virtual bool length_excluded() const = 0;
  /// How many leading bytes of a packet PeekLength needs.
  virtual std::size_t head_size() const = 0;

  /// Encrypts and authenticates `packet` (uint32 length, padding length, payload, padding) in
  /// place and writes the tag into `tag` (tag_size() bytes).
  virtual void Seal(std::uint32_t seq, MutableByteView packet, MutableByteView tag) = 0;
  /// The packet_length of the packet whose first head_size() bytes are `head`. May decrypt
  /// `head` in place; call it once per packet.
  virtual std::uint32_t PeekLength(std::uint32_t seq, MutableByteView head) = 0;
  /// Checks `tag` over the whole `packet` (its head already seen by PeekLength) and decrypts it
  /// in place, leaving the plain uint32 length in front. False when the packet is forged.
  virtual bool Open(std::uint32_t seq, MutableByteView packet, ByteView tag) = 0;
};

/// The key sizes one cipher and MAC pair needs from the key derivation (RFC 4253 §7.2).
struct KeySizes {
  std::size_t iv = 0;
  std::size_t key = 0;
  std::size_t mac_key = 0;
};

/// The sizes for `cipher` with `mac` (empty for AEAD ciphers).
KeySizes KeySizesFor(std::string_view cipher, std::string_view mac);

/// The unprotected framing used before the first key exchange (cipher "none", RFC 4253 §6).
std::unique_ptr<PacketCipher> MakeNoneCipher();

/// A cipher (and MAC) of our list keyed with material of KeySizesFor's sizes; fails for names
/// we do not implement.
Result<std::unique_ptr<PacketCipher>> MakeCipher(std::string_view cipher, std::string_view mac,
                                                 ByteView iv, ByteView key, ByteView mac_key);

/// Appends one sealed packet holding the concatenation of `parts` to `out` (RFC 4253 §6): the
/// padding is random and aligned as `cipher` needs. `random_pool` supplies padding bytes.
class PacketSealer {
 public:
  /// Appends the packet for `payload_size` payload bytes, copying `parts`, and seals it.
  void Seal(PacketCipher& cipher, std::uint32_t seq, RawBytes& out,
            std::initializer_list<ByteView> parts);

 private:
  void padding(MutableByteView out);
  std::uint8_t pool_[256];
  std::size_t pool_used_ = sizeof(pool_);
};

}  // namespace kx::ssh
