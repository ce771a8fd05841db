// Public key blobs: whatever parses must be exactly the input.

#include <cstddef>
#include <cstdint>

#include "ssh/host_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::ByteView blob(data, size);
  auto key = kx::ssh::ParsePublicKey(blob);
  if (key && (key->blob.size() != size || !std::equal(blob.begin(), blob.end(), key->blob.begin())))
    __builtin_trap();
  return 0;
}
