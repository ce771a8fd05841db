#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/utf16_win32.h"

namespace kx::platform {

// The process environment block is the truth; the C runtime keeps a copy of its own for getenv,
// which every change here updates too. Both match names without regard to letter case.

std::optional<std::string> GetEnvironment(std::string_view name) {
  const std::wstring key = Widen(name);
  const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  // The size counts the terminator, so a set but empty variable gives 1 and only an unset one 0.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
  value.resize(written);
  return Narrow(value);
}

Result<void> SetEnvironment(std::string_view name, std::string_view value) {
  const std::wstring key = Widen(name);
  const std::wstring text = Widen(value);
  // The runtime's copy cannot hold an empty value (it removes the name from both), so the block
  // is set last.
  ::_wputenv_s(key.c_str(), text.c_str());
  if (!::SetEnvironmentVariableW(key.c_str(), text.c_str())) {
    return Fail("cannot set environment variable");
  }
  return {};
}

Result<void> UnsetEnvironment(std::string_view name) {
  const std::wstring key = Widen(name);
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
    if (text.front() != L'=') entries.push_back(Narrow(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

Result<void> ScrubEnvironment(std::string_view name) {
  // A value of the same length is written over the old one in place in the environment block;
  // then the variable goes.
  if (const std::optional<std::string> value = GetEnvironment(name); value && !value->empty()) {
    (void)SetEnvironment(name, std::string(Widen(*value).size(), '*'));
  }
  return UnsetEnvironment(name);
}

namespace {

// Overwrites every occurrence of `secret` in the terminated string `text` with '*'.
template <class Char>
void overwriteAll(Char* text, std::basic_string_view<Char> secret) {
  if (text == nullptr) return;
  const std::basic_string_view<Char> view(text);
  for (std::size_t at = view.find(secret); at != std::basic_string_view<Char>::npos;
       at = view.find(secret, at + secret.size())) {
    for (std::size_t i = 0; i < secret.size(); ++i) text[at + i] = static_cast<Char>('*');
  }
}

}  // namespace

void ScrubCommandLine(std::string_view secret) {
  if (secret.empty()) return;
  // The wide buffer is the one in the process's parameters that other processes read; the
  // narrow one is the runtime's copy of it.
  const std::wstring wide = Widen(secret);
  overwriteAll(::GetCommandLineW(), std::wstring_view(wide));
  overwriteAll(::GetCommandLineA(), secret);
}

}  // namespace kx::platform
