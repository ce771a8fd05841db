#pragma once

#include <cstdint>

namespace kx::ssh {

// Message numbers of the transport and authentication protocols.
inline constexpr std::uint8_t kMsgDisconnect = 1;      // RFC 4253 §11.1
inline constexpr std::uint8_t kMsgIgnore = 2;          // RFC 4253 §11.2
inline constexpr std::uint8_t kMsgUnimplemented = 3;   // RFC 4253 §11.4
inline constexpr std::uint8_t kMsgDebug = 4;           // RFC 4253 §11.3
inline constexpr std::uint8_t kMsgServiceRequest = 5;  // RFC 4253 §10
inline constexpr std::uint8_t kMsgServiceAccept = 6;   // RFC 4253 §10
inline constexpr std::uint8_t kMsgExtInfo = 7;         // RFC 8308 §2.3
inline constexpr std::uint8_t kMsgKexInit = 20;        // RFC 4253 §7.1
inline constexpr std::uint8_t kMsgNewKeys = 21;        // RFC 4253 §7.3
inline constexpr std::uint8_t kMsgKexEcdhInit = 30;   // RFC 5656 §4 (and KEXDH_INIT, RFC 4253 §8)
inline constexpr std::uint8_t kMsgKexEcdhReply = 31;  // RFC 5656 §4 (and KEXDH_REPLY, RFC 4253 §8)
inline constexpr std::uint8_t kMsgUserauthRequest = 50;          // RFC 4252 §5
inline constexpr std::uint8_t kMsgUserauthFailure = 51;          // RFC 4252 §5.1
inline constexpr std::uint8_t kMsgUserauthSuccess = 52;          // RFC 4252 §5.1
inline constexpr std::uint8_t kMsgUserauthBanner = 53;           // RFC 4252 §5.4
inline constexpr std::uint8_t kMsgUserauthPasswdChangereq = 60;  // RFC 4252 §8
/// The first message number of the connection protocol (RFC 4250 §4.1.2).
inline constexpr std::uint8_t kMsgFirstConnection = 80;

// Disconnect reason codes (RFC 4253 §11.1).
inline constexpr std::uint32_t kDisconnectProtocolError = 2;
inline constexpr std::uint32_t kDisconnectKeyExchangeFailed = 3;
inline constexpr std::uint32_t kDisconnectMacError = 5;
inline constexpr std::uint32_t kDisconnectServiceNotAvailable = 7;
inline constexpr std::uint32_t kDisconnectHostKeyNotVerifiable = 9;
inline constexpr std::uint32_t kDisconnectByApplication = 11;
inline constexpr std::uint32_t kDisconnectNoMoreAuthMethods = 14;

}  // namespace kx::ssh
