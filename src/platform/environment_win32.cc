#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "crypto/util.h"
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
  std::string narrow = Narrow(value);
  Wipe(value);
  return narrow;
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
  const wchar_t* entry = block;
  for (; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Entries beginning with "=" are the per-drive current directories, not variables.
    if (text.front() != L'=') entries.push_back(Narrow(text));
    entry += text.size() + 1;
  }
  // The block is a copy made for this call, and it holds every value: cleared before it goes.
  crypto::Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(block),
                               static_cast<std::size_t>(entry - block) * sizeof(wchar_t)));
  ::FreeEnvironmentStringsW(block);
  return entries;
}

namespace {

// main's wide argument vector, remembered for ScrubCommandLine.
int remembered_argc = 0;
wchar_t** remembered_argv = nullptr;

// Overwrites with '*' the value of every "name=value" entry of `table`, one of the C runtime's
// copies of the environment (ended by a null entry; null itself when the runtime never made
// it), whose name is `name` in any letter case as `same_name` compares it.
template <class Char, class Compare>
void overwriteValues(Char** table, std::basic_string_view<Char> name, Compare same_name) {
  for (; table != nullptr && *table != nullptr; ++table) {
    Char* entry = *table;
    if (same_name(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=') {
      for (Char* c = entry + name.size() + 1; *c != 0; ++c) *c = static_cast<Char>('*');
    }
  }
}

}  // namespace

Result<void> ScrubEnvironment(std::string_view name) {
  const std::wstring key = Widen(name);
  // The runtime's copies (wide, and narrow once it has made one) first: it frees an entry that
  // it replaces or removes without clearing it.
  overwriteValues(_wenviron, std::wstring_view(key), _wcsnicmp);
  const std::string narrow_key(name);
  overwriteValues(_environ, std::string_view(narrow_key), _strnicmp);
  // In the process's environment block, a value of the same length is written over the old one
  // in place; then the variable goes.
  if (const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0); size > 1) {
    const std::wstring stars(size - 1, L'*');
    ::SetEnvironmentVariableW(key.c_str(), stars.c_str());
  }
  return UnsetEnvironment(name);
}

void RememberCommandLine(int argc, wchar_t** argv) {
  remembered_argc = argc;
  remembered_argv = argv;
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
  // narrow one is the runtime's copy of it, and wmain's arguments the runtime's split of it.
  std::wstring wide = Widen(secret);
  overwriteAll(::GetCommandLineW(), std::wstring_view(wide));
  overwriteAll(::GetCommandLineA(), secret);
  for (int i = 0; i < remembered_argc && remembered_argv != nullptr; ++i) {
    overwriteAll(remembered_argv[i], std::wstring_view(wide));
  }
  Wipe(wide);
}

}  // namespace kx::platform
