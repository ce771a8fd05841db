#pragma once

#include <gtest/gtest.h>

#include <string>

#include "service/ports.h"
#include "tests/support/ports.h"
#include "tests/support/system.h"

namespace kx::service::testing_support {

/// A fresh private directory for one test, removed with the object.
using TempDir = kx::testing::TempDir;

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
