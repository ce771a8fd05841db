// Test support for the cancellation tests: an io_context, and a log that hooks and operations
// write to, in the order they ran.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "net/context.h"

namespace kx::testing {

class ContextTest : public ::testing::Test {
 public:
  using Log = std::vector<std::string>;

 protected:
  /// A hook that adds `entry` to the log.
  net::Context::Hook LogTo(std::string entry) {
    return [this, entry = std::move(entry)] { log_.push_back(entry); };
  }

  /// Runs what cancellations and deadlines have scheduled (hooks, the operations they stop) and
  /// whatever that schedules in turn, until nothing is left to run.
  void RunHooks() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  Log log_;
};

}  // namespace kx::testing
