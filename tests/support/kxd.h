#pragma once

// Test support for kxd in process: a private directory, ports of the test's own, codes made on
// the fly and kept only in memory, a service on 127.0.0.1 with port 0, and a log that tests can
// wait on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/event.h"
#include "service/codes.h"
#include "service/ports.h"
#include "service/service.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace kx::testing {

/// `count` consecutive ports reserved for this test process (see ReservePorts), so that tests
/// can give kxd small port ranges of their own. Fails the test (and returns {0, 0}) when none
/// is found.
inline service::PortRange FreePortRange(unsigned count) {
  const auto reserved = ReservePorts(count);
  if (!reserved) {
    ADD_FAILURE() << "no " << count << " consecutive free ports";
    return {};
  }
  return {reserved->first, reserved->last};
}

/// A code made for a test: the credential lives only in this object.
struct TestCode {
  std::string code;
  std::uint16_t port = 0;
};

/// Makes a code of `protocol` in the codes file at `path`, on a port reserved for this test
/// process; paused codes are marked so in place.
inline TestCode AddCode(const std::string& path, service::Protocol protocol, bool paused = false) {
  auto code = service::NewCode(path, protocol, FreePortRange(1));
  EXPECT_TRUE(code) << code.error().message();
  auto entries = service::ReadCodes(path).value();
  if (paused) {
    entries.back().paused = true;
    std::filesystem::remove(path);
    for (const service::CodeEntry& entry : entries) EXPECT_TRUE(service::AppendCode(path, entry));
  }
  return {code.value_or(""), entries.back().port};
}

/// Log lines of a service, with a way to wait for one.
class LogWatch {
 public:
  explicit LogWatch(asio::io_context& io) : logged_(io.get_executor()) {}

  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      lines_.emplace_back(line);
      logged_.Notify();
    };
  }

  /// Waits until a line containing `text` has been logged (at once if one has).
  asio::awaitable<void> WaitFor(std::string text) {
    for (;;) {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) co_return;
      }
      co_await logged_.Wait();
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  net::Event logged_;
  std::vector<std::string> lines_;
};

/// A service config for tests: loopback, port 0 everywhere, files in `dir`.
inline service::ServiceConfig TestConfig(const TempDir& dir) {
  service::ServiceConfig config;
  config.http_host = "127.0.0.1";
  config.ssh_host = "127.0.0.1";
  config.host_key_path = dir.File("host_key");
  config.codes_path = dir.File("codes");
  return config;
}

/// No descriptor left for the process, until destroyed: the soft limit lowered to a few above
/// what is open now, and those few taken.
class NoFreeDescriptors final {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace kx::testing
