/*
 * Runs Parse over a table of command lines and compares the text written, then either the error
 * message or the whole record. The cases share the process environment, so each one sets or
 * removes KX_CODE before its parse and removes it afterwards. That keeps a case independent of its
 * neighbours and of the shell that started the test.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace kx::cli {
namespace {

// An empty `error` marks a case that must succeed. Fields a case leaves out keep their empty or
// false defaults and are still compared, so an unexpected value there fails the test.
struct OptionsCase {
  std::vector<std::string> args{};
  std::optional<std::string> code_variable{};  // KX_CODE while parsing; nullopt: unset
  // The record when the parse succeeds.
  std::string server{};
  std::string code{};
  std::string protocol{};
  std::string target{};
  bool background = false;
  std::string log{};
  // Otherwise the error and what was written before it.
  std::string error{};
  std::string written{};
};

// A well-formed tunnel code, made here so that no code-like text stands in the source.
std::string testCode() { return "kxc_" + std::string(43, 'A'); }

TEST(ParseTest, BuildsTheRecord) {
  const std::string usage(kUsage);
  // Expected values are the text as typed: the port "+0080" passes validation but stays "+0080" in
  // the record, not "80".
  const std::vector<OptionsCase> cases = {
      {.args = {"http", "localhost:3000"},
       .server = "https://tunnel.kxtunnel.dev",
       .protocol = "http",
       .target = "localhost:3000"},
      {.args = {"--server", "https://example.com:8443///", "-background", "--log=/tmp/a b.log",
                "udp", "[::1]:53"},
       .server = "https://example.com:8443",
       .protocol = "udp",
       .target = "[::1]:53",
       .background = true,
       .log = "/tmp/a b.log"},
      {.args = {"tcp", "127.0.0.1:+0080"},
       .code_variable = testCode(),
       .server = "https://tunnel.kxtunnel.dev",
       .code = testCode(),
       .protocol = "tcp",
       .target = "127.0.0.1:+0080"},
      {.args = {"--code=", "tcp", "localhost:1"},
       .code_variable = testCode(),
       .server = "https://tunnel.kxtunnel.dev",
       .protocol = "tcp",
       .target = "localhost:1"},
      {.args = {"--server=http://127.0.0.1:8080/", "tcp", "localhost:1"},
       .code_variable = "",
       .server = "http://127.0.0.1:8080",
       .protocol = "tcp",
       .target = "localhost:1"},
      // Only trailing slashes are removed: the path stays and is refused.
      {.args = {"--server", "https://example.com/a/", "tcp", "localhost:1"},
       .error = "server must be an HTTPS origin; HTTP is allowed only on loopback"},
      {.args = {"tcp", "localhost:1"}, .code_variable = "bad", .error = "invalid tunnel code"},
      {.args = {"tcp"}, .error = "a protocol and local target are required", .written = usage},
      {.args = {"-log"},
       .error = "flag needs an argument: -log",
       .written = "flag needs an argument: -log\n" + usage},
      {.args = {"-h", "tcp", "localhost:1"}, .error = std::string(kHelpRequest), .written = usage},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // This asks whether a value is present, not whether it is non-empty, so the case with "" goes
    // through SetEnvironment.
    if (c.code_variable) {
      ASSERT_TRUE(platform::SetEnvironment("KX_CODE", *c.code_variable).has_value());
    } else {
      ASSERT_TRUE(platform::UnsetEnvironment("KX_CODE").has_value());
    }
    std::string written;
    const Result<Options> options = Parse(c.args, [&](std::string_view text) { written += text; });
    // Removed before the checks below, because a failing ASSERT leaves the test at once and would
    // skip a later removal.
    ASSERT_TRUE(platform::UnsetEnvironment("KX_CODE").has_value());

    // Checked for both outcomes: a successful parse and a value refused by validation must write
    // nothing.
    EXPECT_EQ(written, c.written);
    if (!c.error.empty()) {
      // Must stop the test here, since error() is undefined on a result that holds a value.
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(options.has_value()) << options.error().message();
    EXPECT_EQ(options->config.Server, c.server);
    EXPECT_TRUE(options->config.Code == c.code);  // a code is never printed
    EXPECT_EQ(options->config.Protocol, c.protocol);
    EXPECT_EQ(options->config.Target, c.target);
    EXPECT_EQ(options->background, c.background);
    EXPECT_EQ(options->log, c.log);
  }
}

}  // namespace
}  // namespace kx::cli
