// Sealing and opening of SSH packets per cipher, next to the raw speed of the primitive behind
// it on the same buffer size, so the framing's own cost shows as the difference.

#include <benchmark/benchmark.h>

#include <string>

#include "crypto/aes.h"
#include "crypto/chacha.h"
#include "crypto/hmac.h"
#include "crypto/init.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace {

using kx::Bytes;
using kx::ByteView;
using kx::MutableByteView;

struct CipherCase {
  const char* cipher;
  const char* mac;
};

// BM_SealOpen and BM_Raw both pick a row by index through range(0). An empty mac marks a cipher
// that authenticates by itself. The last row is the older SSH scheme, where the length field is
// encrypted too and the MAC covers the plaintext.
constexpr CipherCase kCases[] = {
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
};

// The constant fill bytes matter: two calls with the same case yield ciphers with equal keys and
// IVs, so one can open what the other sealed.
std::unique_ptr<kx::ssh::PacketCipher> make(const CipherCase& c) {
  auto sizes = kx::ssh::KeySizesFor(c.cipher, c.mac);
  Bytes iv(sizes.iv, 1), key(sizes.key, 2), mac_key(sizes.mac_key, 3);
  return std::move(*kx::ssh::MakeCipher(c.cipher, c.mac, iv, key, mac_key));
}

// One packet of range(1) payload bytes sealed by one cipher object and opened by another.
void BM_SealOpen(benchmark::State& state) {
  kx::crypto::Init();
  const CipherCase& c = kCases[state.range(0)];
  state.SetLabel(std::string(c.cipher) + (c.mac[0] ? std::string(" ") + c.mac : ""));
  auto sealer_cipher = make(c);
  auto opener = make(c);
  kx::ssh::PacketSealer sealer;
  Bytes payload(state.range(1), 0x42);
  payload[0] = 94;
  kx::RawBytes out;
  // Reserved outside the timed loop, with room for framing and tag, so that appending a packet
  // does not measure buffer growth.
  out.reserve(payload.size() + 1024);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    out.clear();
    sealer.Seal(*sealer_cipher, seq, out, {payload});
    std::size_t head = opener->head_size();
    std::uint32_t len = opener->PeekLength(seq, MutableByteView(out.data(), head));
    // The packet lies in `out` as a 4-byte length, `len` bytes, then the tag. With len = 1040,
    // Open() gets bytes 0 to 1043 and the tag starts at 1044.
    bool ok = opener->Open(seq, MutableByteView(out.data(), 4 + len),
                           ByteView(out.data() + 4 + len, opener->tag_size()));
    if (!ok) state.SkipWithError("forged");
    // Sealer and opener take the same sequence number for a packet, so it advances only after both
    // have used it.
    ++seq;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * payload.size());
}

// The primitive alone, encrypting and decrypting the same number of bytes once each way.
void BM_Raw(benchmark::State& state) {
  kx::crypto::Init();
  const CipherCase& c = kCases[state.range(0)];
  state.SetLabel(std::string(c.cipher) + (c.mac[0] ? std::string(" ") + c.mac : ""));
  Bytes data(state.range(1), 0x42);
  // 64 bytes hold a SHA-512 digest, the largest tag written here; AES-GCM uses the first 16.
  std::uint8_t tag[64];
  std::string cipher = c.cipher;
  if (cipher.ends_with("gcm@openssh.com")) {
    kx::crypto::AesGcm gcm(Bytes(cipher.starts_with("aes128") ? 16 : 32, 2));
    Bytes nonce(12, 1), aad(4, 0);
    for (auto _ : state) {
      gcm.Seal(nonce, aad, data, MutableByteView(tag, 16));
      if (!gcm.Open(nonce, aad, data, ByteView(tag, 16))) state.SkipWithError("forged");
    }
  } else if (cipher.starts_with("chacha")) {
    kx::crypto::ChaCha20 chacha(Bytes(32, 2));
    Bytes poly_key(32, 5);
    for (auto _ : state) {
      // Two passes stand for one seal and one open, each of which costs one run of the cipher and
      // one of the MAC.
      for (int i = 0; i < 2; ++i) {
        chacha.Apply(7, 1, data);
        benchmark::DoNotOptimize(kx::crypto::Poly1305(poly_key, data));
      }
    }
  } else {
    auto sizes = kx::ssh::KeySizesFor(c.cipher, c.mac);
    kx::crypto::AesCtr ctr(Bytes(sizes.key, 2), Bytes(16, 1));
    kx::crypto::Hmac hmac(sizes.mac_key == 64 ? kx::crypto::HashAlgorithm::kSha512
                                              : kx::crypto::HashAlgorithm::kSha256,
                          Bytes(sizes.mac_key, 3));
    for (auto _ : state) {
      for (int i = 0; i < 2; ++i) {
        ctr.Apply(data);
        hmac.Update(data);
        hmac.Final(MutableByteView(tag, sizeof(tag)));
      }
    }
  }
  // Counts the buffer once although it is processed twice, as BM_SealOpen does, so the two rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * data.size());
}

// Six cases by three sizes give 18 runs per benchmark; the first argument becomes range(0) and the
// second range(1).
void args(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i)
    for (int size : {1024, 16384, 32768}) b->Args({i, size});
}

BENCHMARK(BM_SealOpen)->Apply(args);
BENCHMARK(BM_Raw)->Apply(args);

}  // namespace
