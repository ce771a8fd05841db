// kx's command line: the input is the argument list, split at NUL bytes, read by kx's own flag
// set and checks. Whatever the arguments, parsing ends with options or an error, and writes
// only whole lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto options = kx::cli::Parse(args, [](std::string_view text) {
    if (text.empty() || text.back() != '\n') __builtin_trap();
  });
  if (options && options->config.Protocol != "http" && options->config.Protocol != "tcp" &&
      options->config.Protocol != "udp") {
    __builtin_trap();
  }
  return 0;
}
