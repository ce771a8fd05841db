#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace kx::ssh {

/// Message numbers of the connection protocol (RFC 4254 §9).
enum : std::uint8_t {
  kMsgGlobalRequest = 80,   // RFC 4254 §4
  kMsgRequestSuccess = 81,  // RFC 4254 §4
  kMsgRequestFailure = 82,  // RFC 4254 §4
  kMsgChannelOpen = 90,     // RFC 4254 §5.1
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,  // RFC 4254 §5.2
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,  // RFC 4254 §5.3
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,  // RFC 4254 §5.4
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

/// Reason codes of SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4254 §5.1).
enum : std::uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

/// The longest name a peer may send (channel types, request names), in bytes: RFC 4251 §6
/// allows at most 64 characters. A longer one makes its message malformed, so that no peer
/// gets a name of its own making copied into our replies or state at any greater length.
inline constexpr std::size_t kMaxNameLength = 64;

// Decoded messages. Every view points into the decoded message and lives as long as it.
// Each decoder takes the whole message, message number included, and refuses a wrong
// number, a short message, a name longer than kMaxNameLength and (where the layout has a
// fixed end) trailing bytes.

/// SSH_MSG_GLOBAL_REQUEST (RFC 4254 §4); `data` runs to the end of the message.
struct GlobalRequestMsg {
  std::string_view name;
  bool want_reply = false;
  ByteView data;
};
std::optional<GlobalRequestMsg> DecodeGlobalRequest(ByteView message);

/// SSH_MSG_REQUEST_SUCCESS (RFC 4254 §4); `data` runs to the end of the message.
std::optional<ByteView> DecodeRequestSuccess(ByteView message);

/// SSH_MSG_CHANNEL_OPEN (RFC 4254 §5.1); `extra` is the channel-type-specific data.
struct ChannelOpenMsg {
  std::string_view type;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  ByteView extra;
};
std::optional<ChannelOpenMsg> DecodeChannelOpen(ByteView message);

/// SSH_MSG_CHANNEL_OPEN_CONFIRMATION (RFC 4254 §5.1).
struct ChannelOpenConfirmationMsg {
  std::uint32_t recipient = 0;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  ByteView extra;
};
std::optional<ChannelOpenConfirmationMsg> DecodeChannelOpenConfirmation(ByteView message);

/// SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4254 §5.1).
struct ChannelOpenFailureMsg {
  std::uint32_t recipient = 0;
  std::uint32_t reason = 0;
  std::string_view description;
  std::string_view language;
};
std::optional<ChannelOpenFailureMsg> DecodeChannelOpenFailure(ByteView message);

/// SSH_MSG_CHANNEL_WINDOW_ADJUST (RFC 4254 §5.2).
struct ChannelWindowAdjustMsg {
  std::uint32_t recipient = 0;
  std::uint32_t bytes = 0;
};
std::optional<ChannelWindowAdjustMsg> DecodeChannelWindowAdjust(ByteView message);

/// SSH_MSG_CHANNEL_DATA and SSH_MSG_CHANNEL_EXTENDED_DATA (RFC 4254 §5.2); `code` is the
/// data type code of extended data and 0 for plain data.
struct ChannelDataMsg {
  std::uint32_t recipient = 0;
  std::uint32_t code = 0;
  ByteView data;
};
std::optional<ChannelDataMsg> DecodeChannelData(ByteView message);
std::optional<ChannelDataMsg> DecodeChannelExtendedData(ByteView message);

/// SSH_MSG_CHANNEL_EOF, _CLOSE, _SUCCESS and _FAILURE (RFC 4254 §5.3, §5.4): the message
/// number and the recipient channel.
struct ChannelSignalMsg {
  std::uint8_t number = 0;
  std::uint32_t recipient = 0;
};
std::optional<ChannelSignalMsg> DecodeChannelSignal(ByteView message);

/// SSH_MSG_CHANNEL_REQUEST (RFC 4254 §5.4); `data` runs to the end of the message.
struct ChannelRequestMsg {
  std::uint32_t recipient = 0;
  std::string_view type;
  bool want_reply = false;
  ByteView data;
};
std::optional<ChannelRequestMsg> DecodeChannelRequest(ByteView message);

}  // namespace kx::ssh
