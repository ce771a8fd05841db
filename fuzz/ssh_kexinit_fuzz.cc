// KEXINIT decoding and algorithm negotiation against our own lists, in both roles.

#include <cstddef>
#include <cstdint>

#include "ssh/algorithms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto peer = kx::ssh::DecodeKexInit(kx::ByteView(data, size));
  if (!peer) return 0;
  // What decodes must encode back to the same bytes (the reserved field is always zero).
  kx::Bytes again = kx::ssh::EncodeKexInit(*peer);
  auto twice = kx::ssh::DecodeKexInit(again);
  if (!twice || kx::ssh::EncodeKexInit(*twice) != again) __builtin_trap();
  kx::ssh::KexInit ours;
  auto a = kx::ssh::DefaultAlgorithms();
  ours.kex = a.kex;
  ours.host_key = a.host_key;
  ours.cipher_c2s = ours.cipher_s2c = a.cipher;
  ours.mac_c2s = ours.mac_s2c = a.mac;
  ours.comp_c2s = ours.comp_s2c = {"none"};
  auto as_client = kx::ssh::Negotiate(ours, *peer);
  auto as_server = kx::ssh::Negotiate(*peer, ours);
  // Whatever is chosen must be one of ours.
  for (auto* n : {&as_client, &as_server}) {
    if (!*n) continue;
    bool known = false;
    for (const auto& k : a.kex) known |= k == (*n)->kex;
    if (!known) __builtin_trap();
  }
  return 0;
}
