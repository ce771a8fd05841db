/*
 * Turns raw connection protocol messages into the header's structs. A decoder reads the fields in
 * wire order inside one short-circuiting condition, so the first failed read yields nullopt and no
 * half-filled struct gets out. What follows the fixed fields is either handed on unparsed through
 * Rest() or refused through Done(). Nothing is kept between calls, and whether a channel id exists
 * is left to the caller.
 */
#include "ssh/connection_messages.h"

#include <string>

#include "ssh/wire.h"

namespace kx::ssh {
namespace {

// Reads the message number and checks it.
bool expect(Reader& reader, std::uint8_t number) {
  std::uint8_t got = 0;
  return reader.Byte(got) && got == number;
}

// Reads a name (a channel type, a request name): a string of at most kMaxNameLength bytes.
bool name(Reader& reader, std::string_view& out) {
  // The limit is inclusive: 64 bytes pass, 65 fail. On that failure `out` already holds the long
  // name, so callers must drop it.
  return reader.String(out) && out.size() <= kMaxNameLength;
}

}  // namespace

std::optional<GlobalRequestMsg> DecodeGlobalRequest(ByteView message) {
  Reader r(message);
  GlobalRequestMsg m;
  if (!expect(r, kMsgGlobalRequest) || !name(r, m.name) || !r.Bool(m.want_reply)) {
    return std::nullopt;
  }
  m.data = r.Rest();
  return m;
}

// Success without data gives an engaged optional holding an empty view, so test the optional, not
// the size.
std::optional<ByteView> DecodeRequestSuccess(ByteView message) {
  Reader r(message);
  if (!expect(r, kMsgRequestSuccess)) return std::nullopt;
  return r.Rest();
}

std::optional<ChannelOpenMsg> DecodeChannelOpen(ByteView message) {
  Reader r(message);
  ChannelOpenMsg m;
  // Numbers are taken as sent, even a maximum packet size of 1; range limits are the caller's to
  // apply.
  if (!expect(r, kMsgChannelOpen) || !name(r, m.type) || !r.Uint32(m.sender) ||
      !r.Uint32(m.window) || !r.Uint32(m.max_packet)) {
    return std::nullopt;
  }
  m.extra = r.Rest();
  return m;
}

std::optional<ChannelOpenConfirmationMsg> DecodeChannelOpenConfirmation(ByteView message) {
  Reader r(message);
  ChannelOpenConfirmationMsg m;
  if (!expect(r, kMsgChannelOpenConfirmation) || !r.Uint32(m.recipient) || !r.Uint32(m.sender) ||
      !r.Uint32(m.window) || !r.Uint32(m.max_packet)) {
    return std::nullopt;
  }
  m.extra = r.Rest();
  return m;
}

std::optional<ChannelOpenFailureMsg> DecodeChannelOpenFailure(ByteView message) {
  Reader r(message);
  ChannelOpenFailureMsg m;
  if (!expect(r, kMsgChannelOpenFailure) || !r.Uint32(m.recipient) || !r.Uint32(m.reason) ||
      !r.String(m.description)) {
    return std::nullopt;
  }
  // Some peers leave out the language tag; accept its absence, nothing else after it.
  if (!r.empty() && !r.String(m.language)) return std::nullopt;
  if (!r.Done()) return std::nullopt;
  return m;
}

std::optional<ChannelWindowAdjustMsg> DecodeChannelWindowAdjust(ByteView message) {
  Reader r(message);
  ChannelWindowAdjustMsg m;
  if (!expect(r, kMsgChannelWindowAdjust) || !r.Uint32(m.recipient) || !r.Uint32(m.bytes) ||
      !r.Done()) {
    return std::nullopt;
  }
  return m;
}

std::optional<ChannelDataMsg> DecodeChannelData(ByteView message) {
  Reader r(message);
  ChannelDataMsg m;
  // Example: the nine bytes 94, 0 0 0 9, 0 0 0 0 decode to recipient 9 with empty data; `code`
  // keeps its default 0.
  if (!expect(r, kMsgChannelData) || !r.Uint32(m.recipient) || !r.String(m.data) || !r.Done()) {
    return std::nullopt;
  }
  return m;
}

std::optional<ChannelDataMsg> DecodeChannelExtendedData(ByteView message) {
  Reader r(message);
  ChannelDataMsg m;
  if (!expect(r, kMsgChannelExtendedData) || !r.Uint32(m.recipient) || !r.Uint32(m.code) ||
      !r.String(m.data) || !r.Done()) {
    return std::nullopt;
  }
  return m;
}

std::optional<ChannelSignalMsg> DecodeChannelSignal(ByteView message) {
  Reader r(message);
  ChannelSignalMsg m;
  // Four messages share this five-byte layout, so the number is read first and checked by the
  // switch below.
  if (!r.Byte(m.number) || !r.Uint32(m.recipient) || !r.Done()) return std::nullopt;
  switch (m.number) {
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return m;
    default:
      return std::nullopt;
  }
}

std::optional<ChannelRequestMsg> DecodeChannelRequest(ByteView message) {
  Reader r(message);
  ChannelRequestMsg m;
  if (!expect(r, kMsgChannelRequest) || !r.Uint32(m.recipient) || !name(r, m.type) ||
      !r.Bool(m.want_reply)) {
    return std::nullopt;
  }
  m.data = r.Rest();
  return m;
}

}  // namespace kx::ssh
