// Packet protection throughput: seal then open one 16 KiB SSH packet per iteration with each
// cipher the transport offers, the way the transport uses it (in place, keys set up once).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "crypto/aes.h"
#include "crypto/chacha.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/util.h"

namespace kx::crypto {
namespace {

constexpr std::size_t kPacket = 16 * 1024;

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  Random(out);
  return out;
}

// RFC 5647 section 7.1: the 12-byte nonce is a 4-byte fixed field and an 8-byte invocation
// counter that increments per packet.
void advanceNonce(std::array<std::uint8_t, 12>& nonce) {
  for (int i = 11; i >= 4; --i)
    if (++nonce[i] != 0) break;
}

void BM_AesGcm(benchmark::State& state) {
  const Bytes key = randomBytes(static_cast<std::size_t>(state.range(0)));
  AesGcm sender(key), receiver(key);
  std::array<std::uint8_t, 12> nonce{};
  Bytes packet = randomBytes(kPacket);
  std::array<std::uint8_t, 4> length{0, 0, 0x40, 0};  // the cleartext length is the AAD
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    sender.Seal(nonce, length, packet, tag);
    if (!receiver.Open(nonce, length, packet, tag)) std::abort();
    advanceNonce(nonce);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_AesGcm)->Name("seal_open_16k/aes128-gcm")->Arg(16);
BENCHMARK(BM_AesGcm)->Name("seal_open_16k/aes256-gcm")->Arg(32);

// chacha20-poly1305@openssh.com: a header key encrypts the 4-byte length, the main key at
// block 0 yields the Poly1305 key and from block 1 encrypts the payload; the tag covers the
// encrypted length and payload.
struct ChaChaPoly {
  ChaCha20 header, main;
  ChaChaPoly(ByteView key) : header(key.subspan(32, 32)), main(key.first(32)) {}

  void Seal(std::uint64_t seq, MutableByteView packet, MutableByteView tag) {
    std::array<std::uint8_t, 64> poly_key{};
    main.Apply(seq, 0, poly_key);
    header.Apply(seq, 0, packet.first(4));
    main.Apply(seq, 1, packet.subspan(4));
    const auto t = Poly1305(ByteView(poly_key).first(32), packet);
    std::copy(t.begin(), t.end(), tag.begin());
  }

  bool Open(std::uint64_t seq, MutableByteView packet, ByteView tag) {
    std::array<std::uint8_t, 64> poly_key{};
    main.Apply(seq, 0, poly_key);
    const auto t = Poly1305(ByteView(poly_key).first(32), packet);
    if (!ConstantTimeEqual(t, tag)) return false;
    header.Apply(seq, 0, packet.first(4));
    main.Apply(seq, 1, packet.subspan(4));
    return true;
  }
};

void BM_ChaChaPoly(benchmark::State& state) {
  const Bytes key = randomBytes(64);
  ChaChaPoly sender(key), receiver(key);
  Bytes packet = randomBytes(4 + kPacket);
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    sender.Seal(seq, packet, tag);
    if (!receiver.Open(seq, packet, tag)) std::abort();
    ++seq;
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ChaChaPoly)->Name("seal_open_16k/chacha20-poly1305");

// aes128-ctr with hmac-sha2-256 (encrypt-and-MAC, RFC 4253 section 6.4): the MAC covers the
// sequence number and the plaintext packet.
void BM_AesCtrHmac(benchmark::State& state) {
  const Bytes key = randomBytes(16), iv = randomBytes(16), mac_key = randomBytes(32);
  AesCtr send_cipher(key, iv), receive_cipher(key, iv);
  Hmac send_mac(HashAlgorithm::kSha256, mac_key), receive_mac(HashAlgorithm::kSha256, mac_key);
  Bytes packet = randomBytes(kPacket);
  std::array<std::uint8_t, 32> tag{}, check{};
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const std::array<std::uint8_t, 4> seq_bytes{
        static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
        static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    send_mac.Update(seq_bytes);
    send_mac.Update(packet);
    send_mac.Final(tag);
    send_cipher.Apply(packet);

    receive_cipher.Apply(packet);
    receive_mac.Update(seq_bytes);
    receive_mac.Update(packet);
    receive_mac.Final(check);
    if (!ConstantTimeEqual(tag, check)) std::abort();
    ++seq;
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_AesCtrHmac)->Name("seal_open_16k/aes128-ctr+hmac-sha2-256");

}  // namespace
}  // namespace kx::crypto
