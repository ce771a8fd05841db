#include "platform/utf16_win32.h"

#include <windows.h>

#include <cstdint>

#include "crypto/util.h"

namespace kx::platform {

std::wstring Widen(std::string_view text) {
  // The API fails on a length of zero, so empty text returns early.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // Given an explicit length, the call needs no terminator and counts none: "é", two bytes, gives
  // 1.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

void Wipe(std::wstring& text) {
  crypto::Wipe(
      MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size() * sizeof(wchar_t)));
  text.clear();
}

}  // namespace kx::platform
