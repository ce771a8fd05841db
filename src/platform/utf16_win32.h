#pragma once

#include <string>
#include <string_view>

namespace kx::platform {

// Windows speaks UTF-16; the program's texts are UTF-8. Both conversions are total: an invalid
// sequence becomes U+FFFD.

/// `text` (UTF-8) as UTF-16.
std::wstring Widen(std::string_view text);

/// `text` (UTF-16) as UTF-8.
std::string Narrow(std::wstring_view text);

/// Overwrites the characters of `text` with zeros in a way the optimiser cannot remove, then
/// empties it: for UTF-16 copies of a secret (crypto::Wipe is the same for UTF-8 text).
void Wipe(std::wstring& text);

}  // namespace kx::platform
