// Feeds arbitrary bytes to a transport as if they came from the peer: identification lines,
// packet framing, KEXINIT and the key exchange messages, disconnects, the strict key exchange
// checks. The first byte picks the role and how the input is split into reads.

#include <cstddef>
#include <cstdint>

#include "ssh/transport.h"
#include "transport_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t control = data[0];
  kx::ByteView input(data + 1, size - 1);
  kx::ssh::TransportConfig config;
  if (control & 1) {
    config.role = kx::ssh::Role::kServer;
    config.host_keys = {kx::ssh::FuzzHostKey()};
    config.check_password = [](std::string_view, kx::ByteView) { return true; };
  } else {
    config.role = kx::ssh::Role::kClient;
    config.user = "tcp";
    config.pinned_host_key = kx::ssh::FuzzHostKey().public_blob();
  }
  auto transport = kx::ssh::Transport::Create(std::move(config));
  if (!transport) __builtin_trap();
  std::size_t chunk = 1 + (control >> 1) * 13;
  kx::RawBytes out;
  while (!input.empty()) {
    std::size_t n = std::min(chunk, input.size());
    (*transport)->Feed(input.first(n));
    input = input.subspan(n);
    while (true) {
      auto m = (*transport)->Poll();
      if (!m || !*m) break;
    }
    (*transport)->TakeOutput(out);
    if ((*transport)->error()) break;
  }
  return 0;
}
