#include "client/metadata.h"

#include <nlohmann/json.hpp>

#include <array>
#include <sstream>
#include <string>
#include <utility>

#include "net/address.h"
#include "platform/https.h"
#include "tunnel/names.h"

namespace kx::client {
namespace {

// Next code point of UTF-8 `text` from `at`, advancing it; invalid bytes come out as themselves.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
  if (length == 1 || at + length > text.size()) {
    ++at;
    return lead;
  }
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (byte(at + i) & 0x3F);
  at += length;
  return point;
}

// True when member name `name` equals `key` (lower-case ASCII) under Unicode simple case
// folding, as names are compared without regard to case. Besides the ASCII capitals, two
// characters fold onto the letters of our keys: the Kelvin sign onto "k" and the long s onto
// "s".
bool sameMemberName(std::string_view name, std::string_view key) {
  std::size_t at = 0;
  for (char expected : key) {
    if (at >= name.size()) return false;
    char32_t point = nextCodePoint(name, at);
    if (point >= 'A' && point <= 'Z') point += 'a' - 'A';
    if (point == 0x212A) point = 'k';
    if (point == 0x017F) point = 's';
    if (point != static_cast<unsigned char>(expected)) return false;
  }
  return at == name.size();
}

}  // namespace

Result<tunnel::ConnectionInfo> DecodeConnectionMetadata(std::string_view body) {
  // Reading from a stream parses the first value only and leaves the rest unread. The member
  // order of the document is kept, so a later member overrides an earlier one of the same name.
  nlohmann::ordered_json value;
  try {
    std::istringstream stream{std::string(body)};
    stream >> value;
  } catch (const nlohmann::json::exception&) {
    return Fail(std::string(kInvalidMetadataMessage));
  }
  tunnel::ConnectionInfo info;
  if (value.is_null()) return info;
  if (!value.is_object()) return Fail(std::string(kInvalidMetadataMessage));
  const std::array<std::pair<std::string_view, std::string*>, 3> fields = {{
      {"address", &info.Address},
      {"host_key", &info.HostKey},
      {"public_domain", &info.PublicDomain},
  }};
  for (const auto& [name, member] : value.items()) {
    for (const auto& [key, field] : fields) {
      if (!sameMemberName(name, key)) continue;
      if (member.is_null()) continue;
      if (!member.is_string()) return Fail(std::string(kInvalidMetadataMessage));
      *field = member.get<std::string>();
    }
  }
  return info;
}

asio::awaitable<Result<tunnel::ConnectionInfo>> Connection(net::ContextPtr context,
                                                           std::string server,
                                                           MetadataTiming timing) {
  platform::HttpsLimits limits{.total = timing.exchange, .max_body = kMetadataBodyLimit};
  auto response = co_await platform::HttpsGet(
      std::move(context), server + std::string(tunnel::kConnectionInfoPath), limits);
  if (!response) co_return Fail(std::string(kMetadataUnavailableMessage));
  if (response->status != 200) {
    co_return Fail(std::string(kMetadataUnavailableMessage) + " (HTTP " +
                   std::to_string(response->status) + ")");
  }
  auto info = DecodeConnectionMetadata(response->body);
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (!net::SplitHostPort(info->Address)) co_return Fail(std::string(kInvalidSshAddressMessage));
  co_return std::move(*info);
}

}  // namespace kx::client
