// kxd's codes file, one line at a time: whatever the line, parsing ends, and an entry it gives
// is written back as a line that parses to the same entry.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = kx::service::ParseCodeLine(text);
  if (!entry) return 0;
  std::string line = kx::service::FormatCodeLine(*entry);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto again = kx::service::ParseCodeLine(line);
  if (!again || *again != *entry) __builtin_trap();
  return 0;
}
