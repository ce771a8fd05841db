// kxd's settings file: whatever the text, reading it ends with settings or with an error that
// is safe to print (no control character); settings read back from what --check-config
// writes for them are the same settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/settings.h"

namespace {

// FormatEffective's text without the origins, which differ once the values come from a file.
std::string values(const kx::service::ResolvedSettings& resolved) {
  std::string text = kx::service::FormatEffective(resolved);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, end - at);
    out += line.substr(0, line.rfind("  # "));
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto resolved = kx::service::ResolveSettings("fuzz.toml", text, {});
  if (!resolved) {
    for (const char c : resolved.error().message()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
    return 0;
  }
  const std::string shown = values(*resolved);
  const auto again = kx::service::ResolveSettings("again.toml", shown, {});
  if (!again || values(*again) != shown) __builtin_trap();
  return 0;
}
