#include "cli/execute.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>
#else
#include <sys/prctl.h>
#endif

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

// Whether another process of this user could read this process's memory: on Linux whether it is
// dumpable, on Windows whether it can be opened for reading its memory. Restores both on
// destruction, for the tests that follow in this process.
class MemoryAccess {
 public:
#ifdef _WIN32
  MemoryAccess() {
    ::GetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &dacl_, nullptr, &descriptor_);
  }
  ~MemoryAccess() {
    ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, dacl_, nullptr);
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  bool Private() const {
    const HANDLE process = ::OpenProcess(PROCESS_VM_READ, FALSE, ::GetCurrentProcessId());
    if (process != nullptr) ::CloseHandle(process);
    return process == nullptr;
  }

 private:
  PACL dacl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
#else
  ~MemoryAccess() { ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }
  bool Private() const { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }
#endif
};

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
      // Execute may keep the memory private; the tests after this one find it open again.
      const MemoryAccess access;
      std::vector<std::string> args = c.args;
      const Result<void> result = Execute(args);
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

// A process that holds a tunnel code, in its record or in its environment, keeps its memory from
// the user's other processes from the moment it has parsed its arguments; one without a code
// stays open to them (a debugger, a core file).
TEST(ExecuteTest, KeepsItsMemoryPrivateOnceItHoldsACode) {
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string code = "kxc_" + std::string(43, 'A');  // made here, never printed
  struct Case {
    std::vector<std::string> args;
    bool code_in_environment;
    bool kept_private;
  };
  const std::vector<Case> cases = {
      {{"tcp", closed}, false, false},
      {{"tcp", closed}, true, true},
      {{"--background", "tcp", closed}, true, true},
      {{"--code=", "--background", "tcp", closed}, true, true},
      {{"--code=", "--background", "tcp", closed}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.code_in_environment ? " with" : " without") +
                 " KX_CODE");
    const MemoryAccess access;
    ASSERT_FALSE(access.Private());
    if (c.code_in_environment) {
      ASSERT_TRUE(platform::SetEnvironment("KX_CODE", code).has_value());
    }
    std::vector<std::string> args = c.args;
    const Result<void> result = Execute(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "local service unavailable; check the target host and port");
    EXPECT_EQ(access.Private(), c.kept_private);
    // The arguments have been wiped.
    for (const std::string& arg : args) EXPECT_EQ(arg, "");
    ASSERT_TRUE(platform::UnsetEnvironment("KX_CODE").has_value());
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
