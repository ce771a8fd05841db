#include "client/metadata.h"

#include <nlohmann/json.hpp>

#include <array>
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

// Reads the record from the parser's events, one member at a time in document order, as a
// decoder that assigns each member in turn does: of several members that name the same field
// (in any letter case) the last one wins, and a null leaves the field as it was.
class MetadataReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool done() const { return done_; }
  const tunnel::ConnectionInfo& info() const { return info_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(/*object=*/true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(/*object=*/false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) field_ = fieldNamed(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::string* fieldNamed(std::string_view name) {
    if (sameMemberName(name, "address")) return &info_.Address;
    if (sameMemberName(name, "host_key")) return &info_.HostKey;
    if (sameMemberName(name, "public_domain")) return &info_.PublicDomain;
    return nullptr;
  }
  // A value: a string for one of the fields is taken, a null leaves it; at the top only null
  // (an empty record) is a value and not an object.
  bool value(const std::string* text) {
    if (depth_ == 0) {
      done_ = text == nullptr;
      return done_;
    }
    if (depth_ == 1 && field_ != nullptr && text != nullptr) *field_ = *text;
    return true;
  }
  // A number or boolean: refused for one of the fields and at the top.
  bool scalar() { return depth_ > 1 || (depth_ == 1 && field_ == nullptr); }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && field_ != nullptr) return false;
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) done_ = true;
    return true;
  }

  tunnel::ConnectionInfo info_;
  std::string* field_ = nullptr;
  std::size_t depth_ = 0;
  bool done_ = false;
};

// What the host-port splitter took apart, read as the address we may dial: a port that is empty
// or a decimal number of 1 to 65535 (no service names, nothing that wraps to 16 bits), and a host
// without control characters (a NUL would cut it short at the system's name lookup).
bool dialableAddress(std::string_view address) {
  const auto parts = net::SplitHostPort(address);
  if (!parts) return false;
  const auto& [host, port] = *parts;
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return port.empty() || net::ParsePort(port).has_value();
}

}  // namespace

Result<tunnel::ConnectionInfo> DecodeConnectionMetadata(std::string_view body) {
  MetadataReader reader;
  // Not strict: the first value is read and whatever follows it is left unread.
  if (!nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json,
                                 /*strict=*/false) ||
      !reader.done()) {
    return Fail(std::string(kInvalidMetadataMessage));
  }
  return reader.info();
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
  if (!dialableAddress(info->Address)) co_return Fail(std::string(kInvalidSshAddressMessage));
  co_return std::move(*info);
}

}  // namespace kx::client
