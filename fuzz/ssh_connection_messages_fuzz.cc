// Every decoder of the connection protocol (RFC 4254) on arbitrary bytes. A message that
// decodes must encode back to the same bytes where the layout has exactly one encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssh/connection_messages.h"
#include "ssh/forwarding.h"
#include "ssh/wire.h"

namespace {

// Aborts in every build, where an assert would vanish under NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// The sizes must be compared first, since this form of std::equal reads as many bytes from b as a
// holds.
bool same(kx::ByteView a, kx::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Tries the decoders one after another on the same bytes instead of choosing one by message
// number. Each success is written out again and compared; a decoder that refuses the input is
// simply passed over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kx;
  using namespace kx::ssh;
  ByteView in(data, size);

  if (auto m = DecodeGlobalRequest(in)) {
    Bytes out;
    Writer(out).Byte(kMsgGlobalRequest).String(m->name).Bool(m->want_reply).Raw(m->data);
    // The boolean may be any non-zero byte on the wire (RFC 4251 §5).
    check(out.size() == size);
  }
  // The decoded value is everything after the message number, hence the one byte added.
  if (auto m = DecodeRequestSuccess(in)) check(m->size() + 1 == size);
  if (auto m = DecodeChannelOpen(in)) {
    Bytes out;
    Writer(out)
        .Byte(kMsgChannelOpen)
        .String(m->type)
        .Uint32(m->sender)
        .Uint32(m->window)
        .Uint32(m->max_packet)
        .Raw(m->extra);
    check(same(out, in));
  }
  if (auto m = DecodeChannelOpenConfirmation(in)) {
    Bytes out;
    Writer(out)
        .Byte(kMsgChannelOpenConfirmation)
        .Uint32(m->recipient)
        .Uint32(m->sender)
        .Uint32(m->window)
        .Uint32(m->max_packet)
        .Raw(m->extra);
    check(same(out, in));
  }
  if (auto m = DecodeChannelOpenFailure(in)) {
    Bytes out;
    Writer(out)
        .Byte(kMsgChannelOpenFailure)
        .Uint32(m->recipient)
        .Uint32(m->reason)
        .String(m->description);
    // A longer input means there was more after the description, and the language tag has to
    // account for all of it. An empty tag still counts, as its length field alone takes four
    // bytes.
    if (out.size() != size) Writer(out).String(m->language);
    check(same(out, in));
  }
  if (auto m = DecodeChannelWindowAdjust(in)) {
    Bytes out;
    Writer(out).Byte(kMsgChannelWindowAdjust).Uint32(m->recipient).Uint32(m->bytes);
    check(same(out, in));
  }
  if (auto m = DecodeChannelData(in)) {
    Bytes out;
    Writer(out).Byte(kMsgChannelData).Uint32(m->recipient).String(m->data);
    check(same(out, in));
  }
  if (auto m = DecodeChannelExtendedData(in)) {
    Bytes out;
    Writer(out).Byte(kMsgChannelExtendedData).Uint32(m->recipient).Uint32(m->code).String(m->data);
    check(same(out, in));
  }
  if (auto m = DecodeChannelSignal(in)) {
    Bytes out;
    // Several messages share this layout, so the number is taken from the decoded message and not
    // from a constant.
    Writer(out).Byte(m->number).Uint32(m->recipient);
    check(same(out, in));
  }
  if (auto m = DecodeChannelRequest(in)) {
    Bytes out;
    Writer(out)
        .Byte(kMsgChannelRequest)
        .Uint32(m->recipient)
        .String(m->type)
        .Bool(m->want_reply)
        .Raw(m->data);
    // Only the size is compared, because want_reply is written back as 0 or 1: an input with 2
    // there comes out with 1, at the same length.
    check(out.size() == size);
  }
  if (auto m = DecodeForwardRequest(in)) {
    Bytes out;
    EncodeForwardRequest(out, m->address, m->port);
    check(same(out, in));
  }
  if (auto m = DecodeForwardedTcpip(in)) {
    Bytes out;
    EncodeForwardedTcpip(out, *m);
    check(same(out, in));
    (void)IsIpLiteral(m->originator_address);
  }
  // Here bytes after the request are allowed, so the encoding has to match only the front of the
  // input. The size test comes first because first() must not be asked for more bytes than the
  // view has.
  if (auto m = DecodeForwardRequest(in, Trailing::kIgnored)) {
    Bytes out;
    EncodeForwardRequest(out, m->address, m->port);
    check(out.size() <= size && same(out, in.first(out.size())));
  }
  if (auto m = DecodeBoundPort(in)) {
    Bytes out;
    EncodeBoundPort(out, *m);
    check(same(out, in));
  }
  if (auto m = DecodeOriginator(in)) {
    Bytes out;
    EncodeOriginator(out, *m);
    check(same(out, in));
  }
  (void)IsIpLiteral(AsText(in));
  return 0;
}
