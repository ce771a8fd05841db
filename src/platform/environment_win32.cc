#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/environment.h"

namespace kx::platform {
namespace {

// The process environment block holds UTF-16; the program's texts are UTF-8.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> GetEnvironment(std::string_view name) {
  const std::wstring key = widen(name);
  const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  // The size counts the terminator, so a set but empty variable gives 1 and only an unset one 0.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
  value.resize(written);
  return narrow(value);
}

Result<void> UnsetEnvironment(std::string_view name) {
  const std::wstring key = widen(name);
  // Keep the C runtime's copy in step with the process block, so getenv agrees.
  ::_wputenv_s(key.c_str(), L"");
  if (!::SetEnvironmentVariableW(key.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Fail("cannot remove environment variable");
  }
  return {};
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Entries beginning with "=" are the per-drive current directories, not variables.
    if (text.front() != L'=') entries.push_back(narrow(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace kx::platform
