#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/utf16_win32.h"

namespace kx::platform {

void WriteStandard(StandardStream stream, std::string_view text) {
  const HANDLE handle =
      ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 as it is; bytes would be read in the console's code page.
    const std::wstring wide = Widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD size = static_cast<DWORD>(rest.size());
      if (!::WriteConsoleW(handle, rest.data(), size, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  // A file or a pipe takes the bytes unchanged: WriteFile adds no carriage return, unlike the C
  // runtime's text mode, and keeps no buffer that exit could lose.
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(text.size());
    if (!::WriteFile(handle, text.data(), size, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace kx::platform
