#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <random>
#include <string>
#else
#include <stdlib.h>
#endif

namespace kx::testing {

TempDir::TempDir() {
#if defined(_WIN32)
  // A name nobody has taken: create_directory reports whether it made the directory, so a
  // clash is tried again under another name. The user's temporary directory is private already.
  std::random_device device;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) std::abort();  // no test can go on without it
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("kx-test-" + std::to_string(device()));
    if (std::filesystem::create_directory(candidate, ec)) {
      path = candidate;
      return;
    }
  }
  std::abort();
#else
  char pattern[] = "/tmp/kx-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();  // no test can go on without it
  path = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace kx::testing
