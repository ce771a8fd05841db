/*
 * Encodes and decodes the payloads of port forwarding, with each encoder writing its fields in the
 * order its decoder reads them. Decoders return nullopt when a field cannot be read, and only
 * DecodeForwardRequest can be told to tolerate trailing bytes. Decoded addresses are views, so the
 * input bytes must outlive the returned struct.
 */
#include "ssh/forwarding.h"

#include "net/address.h"
#include "ssh/wire.h"

namespace kx::ssh {

std::optional<ForwardRequestData> DecodeForwardRequest(ByteView data, Trailing trailing) {
  Reader r(data);
  ForwardRequestData m;
  if (!r.String(m.address) || !r.Uint32(m.port)) return std::nullopt;
  if (trailing == Trailing::kRefused && !r.Done()) return std::nullopt;
  return m;
}

void EncodeForwardRequest(Bytes& out, std::string_view address, std::uint32_t port) {
  Writer(out).String(address).Uint32(port);
}

std::optional<std::uint32_t> DecodeBoundPort(ByteView data) {
  Reader r(data);
  std::uint32_t port = 0;
  if (!r.Uint32(port) || !r.Done()) return std::nullopt;
  return port;
}

void EncodeBoundPort(Bytes& out, std::uint32_t port) { Writer(out).Uint32(port); }

std::optional<ForwardedTcpipData> DecodeForwardedTcpip(ByteView extra) {
  Reader r(extra);
  ForwardedTcpipData m;
  if (!r.String(m.connected_address) || !r.Uint32(m.connected_port) ||
      !r.String(m.originator_address) || !r.Uint32(m.originator_port) || !r.Done()) {
    return std::nullopt;
  }
  return m;
}

void EncodeForwardedTcpip(Bytes& out, const ForwardedTcpipData& data) {
  Writer(out).String(data.connected_address).Uint32(data.connected_port);
  // Sharing this encoder keeps the tail identical to a lone originator, which DecodeOriginator can
  // read by itself.
  EncodeOriginator(out, {data.originator_address, data.originator_port});
}

std::optional<OriginatorData> DecodeOriginator(ByteView extra) {
  Reader r(extra);
  OriginatorData m;
  if (!r.String(m.address) || !r.Uint32(m.port) || !r.Done()) return std::nullopt;
  return m;
}

void EncodeOriginator(Bytes& out, const OriginatorData& data) {
  Writer(out).String(data.address).Uint32(data.port);
}

bool IsIpLiteral(std::string_view address) {
  // Our own parser, not the system's: Windows' also takes "[::1]" and "1.2.3.4:80".
  return net::ParseIp(address).has_value();
}

}  // namespace kx::ssh
