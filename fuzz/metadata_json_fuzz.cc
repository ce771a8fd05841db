// The client's reading of the connection record from the service's HTTPS answer: the first JSON
// value, member names folded, members applied in document order. Whatever the body, decoding
// ends; decoding a record it gave, written out again, gives that record back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/metadata.h"
#include "tunnel/connection_info.h"

namespace {

bool validUtf8(std::string_view text) {
  // nlohmann/json writes invalid UTF-8 with replacements, so only valid text round-trips.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xc2 && lead <= 0xdf ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    const auto second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0x80;
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data),
                              std::min(size, kx::client::kMetadataBodyLimit));
  const auto info = kx::client::DecodeConnectionMetadata(body);
  if (!info) return 0;
  if (!validUtf8(info->Address) || !validUtf8(info->HostKey) || !validUtf8(info->PublicDomain)) {
    return 0;
  }
  const auto again = kx::client::DecodeConnectionMetadata(kx::tunnel::EncodeConnectionInfo(*info));
  if (!again || *again != *info) __builtin_trap();
  return 0;
}
