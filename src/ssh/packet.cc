/*
 * Frames payloads as SSH binary packets and protects them, either not at all or with AES-GCM,
 * ChaCha20-Poly1305 or AES-CTR plus HMAC. PacketSealer builds length, padding size, payload and
 * padding in the output buffer, then the cipher encrypts them in place and writes the tag. On
 * receipt, PeekLength reads the length from the first `head_size()` bytes, and Open then checks
 * and decrypts the whole packet. The GCM nonce and the CTR key stream advance with each packet, so
 * packets must be handled in order, with a separate cipher object for each direction.
 */
#include "ssh/packet.h"

#include <array>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/chacha.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "ssh/algorithms.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

// RFC 4253 §6: the smallest padding alignment, that of the unprotected framing.
constexpr std::size_t kNoneBlock = 8;
constexpr std::size_t kGcmTag = 16;
constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kPolyTag = 16;
constexpr std::size_t kMinPadding = 4;  // RFC 4253 §6

class NoneCipher final : public PacketCipher {
 public:
  std::size_t block_size() const override { return kNoneBlock; }
  std::size_t tag_size() const override { return 0; }
  bool length_excluded() const override { return false; }
  std::size_t head_size() const override { return 4; }
  void Seal(std::uint32_t, MutableByteView, MutableByteView) override {}
  std::uint32_t PeekLength(std::uint32_t, MutableByteView head) override {
    return GetUint32(head.data());
  }
  bool Open(std::uint32_t, MutableByteView, ByteView) override { return true; }
};

// aes*-gcm@openssh.com (RFC 5647 §7): the length is in clear and authenticated as AAD; the
// nonce is a 4-byte fixed field and an 8-byte invocation counter incremented per packet.
class GcmCipher final : public PacketCipher {
 public:
  GcmCipher(const CipherInfo& info, ByteView key, ByteView iv)
      : gcm_(key), block_size_(info.block_size) {
    // Reads 12 bytes whatever the size of `iv`; MakeCipher has by then matched it against the
    // cipher's table entry.
    std::memcpy(nonce_.data(), iv.data(), kGcmNonce);
  }
  std::size_t block_size() const override { return block_size_; }
  std::size_t tag_size() const override { return kGcmTag; }
  bool length_excluded() const override { return true; }
  std::size_t head_size() const override { return 4; }
  void Seal(std::uint32_t, MutableByteView packet, MutableByteView tag) override {
    gcm_.Seal(nonce_, packet.first(4), packet.subspan(4), tag);
    next();
  }
  std::uint32_t PeekLength(std::uint32_t, MutableByteView head) override {
    return GetUint32(head.data());
  }
  bool Open(std::uint32_t, MutableByteView packet, ByteView tag) override {
    bool ok = gcm_.Open(nonce_, packet.first(4), packet.subspan(4), tag);
    // The counter advances even when the tag is wrong, so it moves once per Open just as it moves
    // once per Seal on the sending side.
    next();
    return ok;
  }

 private:
  void next() {
    // RFC 5647 §7.1: the invocation counter is the last 8 bytes, big-endian.
    for (int i = 11; i >= 4; --i)
      if (++nonce_[i] != 0) break;
  }
  crypto::AesGcm gcm_;
  std::size_t block_size_;
  std::array<std::uint8_t, kGcmNonce> nonce_{};
};

// chacha20-poly1305@openssh.com: the second half of the 64-byte key encrypts the length, the
// first half the rest; the Poly1305 key is the first 32 key-stream bytes of block 0, the payload
// starts at block 1; the tag covers the whole encrypted packet. The nonce is the sequence number.
class ChaChaPolyCipher final : public PacketCipher {
 public:
  ChaChaPolyCipher(const CipherInfo& info, ByteView key)
      : main_(key.first(32)), header_(key.subspan(32, 32)), block_size_(info.block_size) {}
  std::size_t block_size() const override { return block_size_; }
  std::size_t tag_size() const override { return kPolyTag; }
  bool length_excluded() const override { return true; }
  std::size_t head_size() const override { return 4; }
  // Both parts are encrypted before the tag is computed, because the tag covers the ciphertext,
  // length included.
  void Seal(std::uint32_t seq, MutableByteView packet, MutableByteView tag) override {
    header_.Apply(seq, 0, packet.first(4));
    main_.Apply(seq, 1, packet.subspan(4));
    polyKey(seq);
    auto t = crypto::Poly1305(poly_key_, packet);
    std::memcpy(tag.data(), t.data(), kPolyTag);
  }
  std::uint32_t PeekLength(std::uint32_t seq, MutableByteView head) override {
    // The tag covers the encrypted length, so decrypt a copy only.
    std::uint8_t len[4];
    std::memcpy(len, head.data(), 4);
    header_.Apply(seq, 0, MutableByteView(len, 4));
    return GetUint32(len);
  }
  bool Open(std::uint32_t seq, MutableByteView packet, ByteView tag) override {
    polyKey(seq);
    auto t = crypto::Poly1305(poly_key_, packet);
    // On a mismatch the packet is left encrypted; nothing is decrypted before the tag has been
    // checked.
    if (!crypto::ConstantTimeEqual(t, tag)) return false;
    header_.Apply(seq, 0, packet.first(4));
    main_.Apply(seq, 1, packet.subspan(4));
    return true;
  }

 private:
  void polyKey(std::uint32_t seq) {
    // Applying the cipher XORs the key stream into the buffer, so only a zeroed buffer yields the
    // key stream itself. Without this the previous packet's key would be mixed in.
    std::memset(poly_key_.data(), 0, poly_key_.size());
    main_.Apply(seq, 0, poly_key_);
  }
  crypto::ChaCha20 main_;
  crypto::ChaCha20 header_;
  std::size_t block_size_;
  std::array<std::uint8_t, 32> poly_key_{};
};

// aes*-ctr (RFC 4344 §4) with hmac-sha2-* (RFC 6668), either MAC-then-encrypt over the plain
// packet (RFC 4253 §6.4) or encrypt-then-MAC with the length in clear (the -etm@openssh.com MACs).
class CtrHmacCipher final : public PacketCipher {
 public:
  CtrHmacCipher(const CipherInfo& info, ByteView key, ByteView iv, const MacInfo& mac,
                ByteView mac_key)
      : ctr_(key, iv), hmac_(mac.hash, mac_key), etm_(mac.etm), block_size_(info.block_size) {}
  std::size_t block_size() const override { return block_size_; }
  std::size_t tag_size() const override { return hmac_.size(); }
  bool length_excluded() const override { return etm_; }
  // Without encrypt-then-MAC the length is inside the first encrypted block.
  std::size_t head_size() const override { return etm_ ? 4 : block_size_; }
  // The sequence number enters the MAC but is not sent, which ties each tag to the packet's place
  // in the stream. The two branches differ in order: encrypt-then-MAC authenticates the ciphertext
  // and the clear length, the other authenticates the plain packet and then encrypts all of it.
  void Seal(std::uint32_t seq, MutableByteView packet, MutableByteView tag) override {
    std::uint8_t s[4];
    PutUint32(s, seq);
    if (etm_) {
      ctr_.Apply(packet.subspan(4));
      hmac_.Update(ByteView(s, 4));
      hmac_.Update(packet);
    } else {
      hmac_.Update(ByteView(s, 4));
      hmac_.Update(packet);
      ctr_.Apply(packet);
    }
    hmac_.Final(tag);
  }
  std::uint32_t PeekLength(std::uint32_t, MutableByteView head) override {
    // Decrypts the head in place and advances the key stream, so without encrypt-then-MAC this
    // must run exactly once per packet, on exactly `head_size()` bytes, before Open.
    if (!etm_) ctr_.Apply(head);
    return GetUint32(head.data());
  }
  bool Open(std::uint32_t seq, MutableByteView packet, ByteView tag) override {
    std::uint8_t s[4];
    PutUint32(s, seq);
    hmac_.Update(ByteView(s, 4));
    if (etm_) {
      hmac_.Update(packet);
      hmac_.Final(mac_);
      if (!crypto::ConstantTimeEqual(ByteView(mac_.data(), hmac_.size()), tag)) return false;
      ctr_.Apply(packet.subspan(4));
      return true;
    }
    ctr_.Apply(packet.subspan(block_size_));  // the head was decrypted by PeekLength
    // The MAC covers plaintext here, so the packet is already decrypted when the check fails, and
    // the caller must discard it on false.
    hmac_.Update(packet);
    hmac_.Final(mac_);
    return crypto::ConstantTimeEqual(ByteView(mac_.data(), hmac_.size()), tag);
  }

 private:
  crypto::AesCtr ctr_;
  crypto::Hmac hmac_;
  bool etm_;
  std::size_t block_size_;
  // Large enough for an HMAC-SHA-512 result; only the first `hmac_.size()` bytes are compared.
  std::array<std::uint8_t, 64> mac_{};
};

}  // namespace

KeySizes KeySizesFor(std::string_view cipher, std::string_view mac) {
  const CipherInfo* c = FindCipher(cipher);
  if (c == nullptr) return {};
  // The GCM and ChaCha modes carry their own tag, so `mac` is ignored for them and the MAC key
  // size is 0.
  const MacInfo* m = c->mode == CipherMode::kCtr ? FindMac(mac) : nullptr;
  return {c->iv_size, c->key_size, m ? m->key_size : 0};
}

std::unique_ptr<PacketCipher> MakeNoneCipher() { return std::make_unique<NoneCipher>(); }

Result<std::unique_ptr<PacketCipher>> MakeCipher(std::string_view cipher, std::string_view mac,
                                                 ByteView iv, ByteView key, ByteView mac_key) {
  const CipherInfo* c = FindCipher(cipher);
  KeySizes sizes = KeySizesFor(cipher, mac);
  // The constructors take fixed slices of the key and IV without checking, so the sizes must be
  // right here. For GCM and ChaCha this also means `mac_key` must be empty.
  if (c == nullptr || iv.size() != sizes.iv || key.size() != sizes.key ||
      mac_key.size() != sizes.mac_key)
    return Fail("unsupported cipher");
  switch (c->mode) {
    case CipherMode::kChaChaPoly:
      return std::unique_ptr<PacketCipher>(std::make_unique<ChaChaPolyCipher>(*c, key));
    case CipherMode::kGcm:
      return std::unique_ptr<PacketCipher>(std::make_unique<GcmCipher>(*c, key, iv));
    case CipherMode::kCtr:
      break;
  }
  const MacInfo* m = FindMac(mac);
  // An unknown MAC has key size 0, so with an empty `mac_key` it passes the size check above and
  // is refused here.
  if (m == nullptr) return Fail("unsupported MAC algorithm");
  return std::unique_ptr<PacketCipher>(std::make_unique<CtrHmacCipher>(*c, key, iv, *m, mac_key));
}

// Serves random bytes from a pool to avoid a generator call per packet. When too few are left, the
// whole pool is refilled and the remainder dropped, so no byte is used twice. A request must not
// exceed the pool's size.
void PacketSealer::padding(MutableByteView out) {
  if (out.size() > sizeof(pool_) - pool_used_) {
    crypto::Random(MutableByteView(pool_, sizeof(pool_)));
    pool_used_ = 0;
  }
  std::memcpy(out.data(), pool_ + pool_used_, out.size());
  pool_used_ += out.size();
}

// Appends one packet to `out`, keeping what is there. The parts must not point into `out`, since
// the resize may move its storage.
void PacketSealer::Seal(PacketCipher& cipher, std::uint32_t seq, RawBytes& out,
                        std::initializer_list<ByteView> parts) {
  std::size_t payload = 0;
  for (auto p : parts) payload += p.size();
  std::size_t block = cipher.block_size();
  std::size_t aligned = (cipher.length_excluded() ? 0 : 4) + 1 + payload;
  // With a 10-byte payload, 16-byte blocks and the length excluded, `aligned` is 11, `pad` is 5
  // and the packet length 16. With the length included, `aligned` is 15 and `pad` is 1, which is
  // raised to 17, making 32 bytes with the length field. An exact multiple gets a full block of
  // padding, never zero.
  std::size_t pad = block - aligned % block;
  if (pad < kMinPadding) pad += block;
  std::size_t packet_length = 1 + payload + pad;
  std::size_t start = out.size();
  out.resize(start + 4 + packet_length + cipher.tag_size());
  std::uint8_t* p = out.data() + start;
  PutUint32(p, static_cast<std::uint32_t>(packet_length));
  p[4] = static_cast<std::uint8_t>(pad);
  std::uint8_t* q = p + 5;
  for (auto part : parts) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!part.empty()) std::memcpy(q, part.data(), part.size());
    q += part.size();
  }
  padding(MutableByteView(q, pad));
  cipher.Seal(seq, MutableByteView(p, 4 + packet_length),
              MutableByteView(p + 4 + packet_length, cipher.tag_size()));
}

}  // namespace kx::ssh
