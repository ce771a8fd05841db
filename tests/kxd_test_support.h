#pragma once

// Shared pieces of the kxd end-to-end tests: a private directory, codes made on the fly and
// kept only in memory, a service on 127.0.0.1 with port 0, and a log that tests can wait on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "service/codes.h"
#include "service/service.h"
#include "service/test_support.h"

namespace kx::service::test {

using testing_support::FreePortRange;

/// A fresh private directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "kxd_e2e_XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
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

/// A code made for a test: the credential lives only in this object.
struct TestCode {
  std::string code;
  std::uint16_t port = 0;
};

/// Makes a code of `protocol` in the codes file at `path`, on a port reserved for this test
/// process; paused codes are marked so in place.
inline TestCode AddCode(const std::string& path, Protocol protocol, bool paused = false) {
  auto code = NewCode(path, protocol, FreePortRange(1));
  EXPECT_TRUE(code) << code.error().message();
  auto entries = ReadCodes(path).value();
  if (paused) {
    entries.back().paused = true;
    std::filesystem::remove(path);
    for (const CodeEntry& entry : entries) EXPECT_TRUE(AppendCode(path, entry));
  }
  return {code.value_or(""), entries.back().port};
}

/// Log lines of a service, with a way to wait for one.
class LogWatch {
 public:
  explicit LogWatch(asio::io_context& io) : event_(io) {}

  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      lines_.emplace_back(line);
      event_.cancel();
    };
  }

  /// Waits until a line containing `text` has been logged (at once if one has).
  asio::awaitable<void> WaitFor(std::string text) {
    for (;;) {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) co_return;
      }
      event_.expires_at(asio::steady_timer::time_point::max());
      co_await event_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  asio::steady_timer event_;
  std::vector<std::string> lines_;
};

/// A service config for tests: loopback, port 0 everywhere, files in `dir`.
inline ServiceConfig TestConfig(const TempDir& dir) {
  ServiceConfig config;
  config.http_host = "127.0.0.1";
  config.ssh_host = "127.0.0.1";
  config.host_key_path = dir.File("host_key");
  config.codes_path = dir.File("codes");
  return config;
}

/// Runs the coroutine `test(io)` until it returns; fails when it has not after 60 s.
template <class F>
void RunTest(F test) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, test(io), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

// ASSERT_* cannot leave a coroutine; these end it with co_return instead.
#define KXD_CO_ASSERT(c)                         \
  if (!(c)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #c; \
    co_return;                                   \
  }

}  // namespace kx::service::test
