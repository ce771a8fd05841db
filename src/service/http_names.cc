/*
 * Checks, makes and extracts the names of http tunnels. NameOfHost passes what it cuts from a host
 * through CheckName, so a non-empty result is a valid name; FreshName meets the same rules by its
 * alphabet and length.
 */
#include "service/http_names.h"

#include <array>
#include <cstdint>

#include "crypto/random.h"

namespace kx::service {

Result<void> CheckName(std::string_view name) {
  if (name.empty()) return Fail("a name must not be empty");
  if (name.size() > kMaxNameLength) return Fail("a name has at most 63 characters");
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return Fail("a name has only lower-case letters, digits and hyphens");
  }
  if (name.front() == '-' || name.back() == '-') {
    return Fail("a name neither begins nor ends with a hyphen");
  }
  return {};
}

std::string FreshName() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  // Bytes from 252 up are dropped, so 16 of them can yield fewer than 10 characters; the loop then
  // draws again.
  while (name.size() < kFreshNameLength) {
    std::array<std::uint8_t, 16> bytes{};
    crypto::Random(bytes);
    for (const std::uint8_t byte : bytes) {
      // 252 = 7 * 36: no letter is likelier than another.
      if (byte < 252 && name.size() < kFreshNameLength) name += kAlphabet[byte % 36];
    }
  }
  return name;
}

std::string NameOfHost(std::string_view host, std::string_view domain) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // Done after the port is cut, so that the dot in "a.test.:80" is last.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string suffix = ".";
  for (const char c : domain) suffix += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  // The suffix begins with a dot, so "xa.test" is not taken for a name under "a.test".
  if (domain.empty() || lower.size() <= suffix.size() || !lower.ends_with(suffix)) return {};
  lower.resize(lower.size() - suffix.size());
  if (!CheckName(lower)) return {};
  return lower;
}

}  // namespace kx::service
