#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace kx::platform {
namespace {

// Standard output replaced for one test, and given back.
class StdOutputSwap {
 public:
  explicit StdOutputSwap(HANDLE replacement) : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, replacement);
  }
  ~StdOutputSwap() { ::SetStdHandle(STD_OUTPUT_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

const std::string kLine = "Log: C:\\Users\\Zo\xc3\xab\\kx.log";  // UTF-8, one letter beyond ASCII

// The writer's choice between a pipe and a console. A pipe receives the UTF-8 bytes unchanged.
TEST(WriteStandard, APipeGetsTheBytes) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    StdOutputSwap swap(write_end);
    WriteStandard(StandardStream::kOutput, kLine);
  }
  ::CloseHandle(write_end);
  std::string bytes(kLine.size() + 16, '\0');
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(read_end, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr));
  ::CloseHandle(read_end);
  bytes.resize(got);
  EXPECT_EQ(bytes, kLine);
}

// A console receives the text as UTF-16, so the letter shows whatever the console's code page.
// Wine without a display gives no console, so there the test is skipped.
TEST(WriteStandard, AConsoleGetsTheCharacters) {
  const bool had_console = ::GetConsoleWindow() != nullptr;
  if (!had_console && !::AllocConsole()) GTEST_SKIP() << "no console can be made here";
  const HANDLE screen = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) {
    if (!had_console) ::FreeConsole();
    GTEST_SKIP() << "no console screen buffer can be made here";
  }
  // A code page in which the UTF-8 bytes would show as two other letters.
  const UINT code_page = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(437);
  {
    StdOutputSwap swap(screen);
    WriteStandard(StandardStream::kOutput, kLine);
  }
  std::wstring shown(64, L'\0');
  DWORD read = 0;
  const bool read_back = ::ReadConsoleOutputCharacterW(
      screen, shown.data(), static_cast<DWORD>(shown.size()), {0, 0}, &read);
  ::SetConsoleOutputCP(code_page);
  ::CloseHandle(screen);
  if (!had_console) ::FreeConsole();
  ASSERT_TRUE(read_back);
  shown.resize(read);
  while (!shown.empty() && shown.back() == L' ') shown.pop_back();
  EXPECT_EQ(shown, L"Log: C:\\Users\\Zo\u00eb\\kx.log");
}

}  // namespace
}  // namespace kx::platform
