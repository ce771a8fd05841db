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

}  // namespace kx::platform
