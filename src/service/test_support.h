#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "service/ports.h"
#include "tests/support/ports.h"

namespace kx::service::testing_support {

/// A fresh private directory for one test, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "kxd_test_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// `count` consecutive ports reserved for this test process (see kx::testing::ReservePorts), so
/// that tests can give kxd small port ranges of their own. Fails the test (and returns {0, 0})
/// when none is found.
inline PortRange FreePortRange(unsigned count) {
  const auto reserved = kx::testing::ReservePorts(count);
  if (!reserved) {
    ADD_FAILURE() << "no " << count << " consecutive free ports";
    return {};
  }
  return {reserved->first, reserved->last};
}

}  // namespace kx::service::testing_support
