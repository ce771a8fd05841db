#include "cli/execute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kx::cli {
namespace {

// A loopback port with nothing listening: bound by the system, then released.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct CodeVariableCase {
  std::vector<std::string> args;
  std::string error;  // empty: no error
  bool variable_kept;
};

// The code's environment variable is removed before the run starts, and only then: a run that
// stops earlier and the launcher keep it.
TEST(ExecuteTest, RemovesTheCodeVariableOnlyBeforeARun) {
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string code = "kxc_" + std::string(43, 'A');  // made here, never printed
  const std::vector<CodeVariableCase> cases = {
      {{"tcp", closed}, "local service unavailable; check the target host and port", false},
      {{"--code=", "udp", "localhost:http"}, "invalid target", true},
      {{"--background", "tcp", closed},
       "local service unavailable; check the target host and port",
       true},
      {{"TCP", closed}, "protocol must be http, tcp, or udp", true},
      {{"version"}, "", true},
  };
  for (const CodeVariableCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(::setenv("KX_CODE", code.c_str(), 1), 0);
    const Result<void> result = Execute(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    const char* left = ::getenv("KX_CODE");
    EXPECT_EQ(left != nullptr && left == code, c.variable_kept);
    ::unsetenv("KX_CODE");
  }
}

}  // namespace
}  // namespace kx::cli
