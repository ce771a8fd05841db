// Test support: a private directory of one test's own.
#pragma once

#include <filesystem>
#include <string>

namespace kx::testing {

/// A fresh directory under the system's temporary directory that only this user may enter,
/// removed with everything in it when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The path of `name` inside the directory.
  std::string File(const std::string& name) const { return (path / name).string(); }

  std::filesystem::path path;
};

}  // namespace kx::testing
