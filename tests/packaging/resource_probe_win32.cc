// Reads what Windows itself makes of kx.exe's resources: the version that Explorer and
// Get-Item show, and the active code page that kx.exe's manifest gives a process (this probe
// carries the same manifest). usage: resource_probe KX_EXE VERSION; exits 1 with the fault.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::vector<char> info(size);
  if (size == 0 || !GetFileVersionInfoW(argv[1], 0, size, info.data())) {
    std::puts("no version resource");
    return 1;
  }
  wchar_t* product = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                      reinterpret_cast<void**>(&product), &length) ||
      std::wstring(product) != argv[2]) {
    std::puts("ProductVersion is not the project version");
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    std::puts("no fixed file version");
    return 1;
  }
  const std::wstring numbers = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                               std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                               std::to_wstring(HIWORD(fixed->dwFileVersionLS));
  if (numbers != argv[2]) {
    std::puts("the fixed file version is not the project version");
    return 1;
  }
  if (GetACP() != CP_UTF8) {
    std::printf("active code page %u, not UTF-8\n", GetACP());
    return 1;
  }
  std::puts("version and UTF-8 code page as Windows reads them");
  return 0;
}
