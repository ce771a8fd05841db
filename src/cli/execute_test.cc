#include "cli/execute.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace kx::cli {
namespace {

// A loopback port with nothing listening: bound by the system, then released.
int closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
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
  // The user's entry may be spelled in any letter case where the system ignores it (Windows).
#ifdef _WIN32
  const std::vector<std::string> spellings = {"KX_CODE", "kx_code", "Kx_Code"};
#else
  const std::vector<std::string> spellings = {"KX_CODE"};
#endif
  for (const std::string& spelling : spellings) {
    for (const CodeVariableCase& c : cases) {
      SCOPED_TRACE(spelling + " " + ::testing::PrintToString(c.args));
      ASSERT_TRUE(platform::SetEnvironment(spelling, code).has_value());
      const Result<void> result = Execute(c.args);
      if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().message();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
      }
      EXPECT_EQ(platform::GetEnvironment(spelling) == code, c.variable_kept);
      // Gone means gone under every spelling, from the listing as well.
      bool listed = false;
      for (const std::string& entry : platform::EnvironmentEntries()) {
        listed = listed || entry.ends_with("=" + code);
      }
      EXPECT_EQ(listed, c.variable_kept);
      ASSERT_TRUE(platform::UnsetEnvironment(spelling).has_value());
    }
  }
}

// The final error may carry a service's disconnect words: they reach the console escaped, and
// an ordinary message unchanged.
TEST(ExecuteTest, TheFinalErrorLineEscapesControlCharacters) {
  EXPECT_EQ(FinalErrorLine(Error::Plain("invalid SSH address")), "invalid SSH address\n");
  EXPECT_EQ(FinalErrorLine(Error::Plain("bye\x1b]0;t\x07\xc2\x9b\nConnected: forged")),
            "bye\\x1b]0;t\\x07\\u009b\\x0aConnected: forged\n");
}

}  // namespace
}  // namespace kx::cli
