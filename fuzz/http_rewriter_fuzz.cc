// kxd rewrites the request stream of every visitor of a named HTTP tunnel. Whatever the bytes
// and however they are split: the rewriter ends within its bounds; a split makes no difference
// to what goes out; no more goes out than came in and kxd's headers of each head; nothing
// goes out after a refusal; what goes out, read again by a rewriter with the same fields, is
// the same requests framed the same way and comes out unchanged (the framing is idempotent);
// the first head the plain listener peeks at is the rewriter's; and after a switch of
// protocols, raw_from() marks where the input's raw tail begins in what went out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/http_rewriter.h"

namespace {

using kx::Bytes;
using kx::ByteView;
using kx::service::FirstRequest;
using kx::service::ForwardedFields;
using kx::service::RequestRewriter;

// Feeds `input` in pieces whose sizes come from `seed`, or whole when it is 0.
Bytes rewrite(RequestRewriter& rewriter, ByteView input, std::uint32_t seed) {
  Bytes out;
  for (std::size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n =
        seed == 0 ? input.size() : std::min<std::size_t>(1 + (seed >> 16) % 97, input.size() - at);
    const std::optional<kx::service::HttpRefusal> refusal =
        rewriter.Feed(input.subspan(at, n), out);
    if (refusal != rewriter.refusal()) __builtin_trap();
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the fields and the bound, the second the split; the rest is the stream.
  const bool named = data[0] & 1;
  const std::size_t limit = 64 + static_cast<std::size_t>(data[0] >> 1) * 16;
  const std::uint32_t seed = data[1] | 1u;
  const ByteView input(data + 2, size - 2);
  const ForwardedFields fields{"203.0.113.7", "https", named ? "myapp.tunnel.test" : ""};

  RequestRewriter split(fields, limit);
  const Bytes out = rewrite(split, input, seed);
  RequestRewriter whole(fields, limit);
  if (rewrite(whole, input, 0) != out || whole.refusal() != split.refusal() ||
      whole.requests() != split.requests() || whole.passing_through() != split.passing_through()) {
    __builtin_trap();
  }

  // Fed whole, what follows the switching head is the input's own tail, from raw_from() on.
  if (whole.passing_through()) {
    const std::size_t from = whole.raw_from().value_or(SIZE_MAX);
    if (from > out.size() || out.size() - from > input.size() ||
        !std::equal(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                    input.end() - static_cast<std::ptrdiff_t>(out.size() - from))) {
      __builtin_trap();
    }
  }

  // kxd's own lines per head; without a name, X-Forwarded-Host copies a Host of the input.
  const std::size_t fixed = std::string(
                                "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: https\r\n"
                                "X-Forwarded-Host: myapp.tunnel.test\r\n")
                                .size();
  if (out.size() > input.size() * (named ? 1 : 2) + split.requests() * fixed) __builtin_trap();

  if (split.refusal()) {
    Bytes more;
    const std::uint8_t get[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    if (split.Feed(ByteView(get, sizeof get - 1), more) != split.refusal() || !more.empty()) {
      __builtin_trap();
    }
  }

  // Read again, with room for the added lines: the same requests, and not a byte changed.
  RequestRewriter again(fields, 3 * limit + fixed);
  Bytes out_again;
  if (again.Feed(out, out_again) || out_again != out || again.requests() != split.requests() ||
      again.passing_through() != split.passing_through()) {
    __builtin_trap();
  }

  // The plain listener's peek at the first head agrees with the rewriter.
  const FirstRequest first = kx::service::PeekFirstRequest(input, limit);
  if (split.first_head()) {
    if (first.state != FirstRequest::State::kDone || first.head.host != split.first_head()->host ||
        first.head.target != split.first_head()->target ||
        first.head.method != split.first_head()->method) {
      __builtin_trap();
    }
  } else if (split.refusal()) {
    if (first.state != FirstRequest::State::kRefused || first.refusal != *split.refusal()) {
      __builtin_trap();
    }
  } else if (first.state != FirstRequest::State::kNeedMore) {
    __builtin_trap();
  }
  return 0;
}
