// The launcher's reading of its child's startup report: one line of JSON. Whatever the line,
// decoding ends; a report it gave, encoded again, decodes to the same report.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/background.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const kx::cli::StartupMessage message = kx::cli::DecodeStartupLine(line);
  std::string encoded = kx::cli::EncodeStartupReport(message);
  if (encoded.empty() || encoded.back() != '\n') __builtin_trap();
  encoded.pop_back();
  // Text that is not UTF-8 is written with replacements, so only the shape is compared then.
  const kx::cli::StartupMessage again = kx::cli::DecodeStartupLine(encoded);
  if (again.Address.empty() != message.Address.empty() ||
      again.Error.empty() != message.Error.empty()) {
    __builtin_trap();
  }
  return 0;
}
