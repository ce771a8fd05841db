// kxd reads a PROXY protocol header from a load balancer before anything else on a
// connection. Whatever the bytes, the parser ends within its bounds, and its answers agree with
// each other the way the reader relies on: a header is whole only at its own size, which no
// more input changes; every shorter prefix needs more, by no more than is left of the header;
// and once a prefix is malformed, so is every longer one.

#include <cstddef>
#include <cstdint>

#include "service/proxy_header.h"

namespace {

using kx::service::ParseProxyHeader;
using kx::service::ProxyParse;
using State = ProxyParse::State;

bool same(const ProxyParse& a, const ProxyParse& b) {
  return a.state == b.state && a.header.size == b.header.size && a.header.source == b.header.source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kx::ByteView input(data, size);
  const ProxyParse whole = ParseProxyHeader(input);
  if (whole.state == State::kDone) {
    const std::size_t header = whole.header.size;
    if (header == 0 || header > size || header > kx::service::kProxyV2MaxBytes) __builtin_trap();
    if (!same(ParseProxyHeader(input.first(header)), whole)) __builtin_trap();
  }
  if (whole.state == State::kNeedMore && whole.need == 0) __builtin_trap();
  // Every prefix, as the reader meets them.
  const std::size_t end = whole.state == State::kDone ? whole.header.size : size;
  bool malformed = false;
  for (std::size_t k = 0; k < end; ++k) {
    const ProxyParse prefix = ParseProxyHeader(input.first(k));
    if (prefix.state == State::kDone) __builtin_trap();
    if (malformed && prefix.state != State::kMalformed) __builtin_trap();
    malformed = prefix.state == State::kMalformed;
    if (whole.state == State::kDone && (malformed || prefix.need > whole.header.size - k)) {
      __builtin_trap();
    }
  }
  if (malformed && whole.state != State::kMalformed) __builtin_trap();
  return 0;
}
