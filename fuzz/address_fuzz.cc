// The server URL and the host-port texts (targets, the service's SSH address), and the IP and
// port rules under them: whatever the text, parsing ends, and what the splitter gives back joins
// into a text that splits the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/url.h"
#include "net/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kx::client::ParseUrl(text);
  if (const auto port = kx::net::ParsePort(text); port && *port == 0) __builtin_trap();
  (void)kx::net::ParseIp(text);
  if (const auto parts = kx::net::SplitHostPort(text)) {
    const auto& [host, port] = *parts;
    const std::string joined =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    const auto again = kx::net::SplitHostPort(joined);
    if (!again || *again != *parts) __builtin_trap();
  }
  return 0;
}
