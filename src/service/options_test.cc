#include "service/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::service {
namespace {

// The vector lets a test write its arguments as a braced list; it converts to the span that
// ParseCommand takes and lives until the call returns.
Result<Command> parse(std::vector<std::string_view> args) { return ParseCommand(args); }

const std::string kWholeHash(64, 'e');

TEST(OptionsTest, ServeFlags) {
  struct Case {
    std::vector<std::string_view> args;
    ServeOptions want;
  };
  ServeOptions all;
  all.config = "/etc/kxd/kxd.toml";
  all.check_config = true;
  all.settings = {{"http", "0.0.0.0:443"},
                  {"ssh", "[::1]:0"},
                  {"public_host", "tunnel.example.org"},
                  {"host_key", "/k"},
                  {"codes", "/c"},
                  {"tls_cert", "cert.pem"},
                  {"tls_key", "key.pem"},
                  {"anonymous_ports", "40000-40010"},
                  {"proxy_protocol", "10.0.0.0/8, ::1"},
                  {"metrics", "127.0.0.1:9100"},
                  {"anonymous", "false"}};
  ServeOptions anonymous_on;
  anonymous_on.settings = {{"anonymous", "true"}};
  const Case cases[] = {
      {{}, ServeOptions{}},
      {{"--config",          "/etc/kxd/kxd.toml",
        "--check-config",    "--http",
        "0.0.0.0:443",       "--ssh=[::1]:0",
        "-public-host",      "tunnel.example.org",
        "--host-key",        "/k",
        "--codes=/c",        "--tls-cert",
        "cert.pem",          "--tls-key=key.pem",
        "--anonymous=false", "--anonymous-ports",
        "40000-40010",       "--proxy-protocol",
        "10.0.0.0/8, ::1",   "--metrics",
        "127.0.0.1:9100"},
       all},
      {{"--anonymous=false", "--anonymous"}, anonymous_on},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command) << command.error().message();
    ASSERT_TRUE(std::holds_alternative<ServeOptions>(*command));
    EXPECT_EQ(std::get<ServeOptions>(*command), c.want);
  }
}

// Flags win over the file, which wins over the defaults.
TEST(OptionsTest, FlagsWinOverTheSettingsFile) {
  auto command = parse({"--ssh", "0.0.0.0:22", "--anonymous=false"});
  ASSERT_TRUE(command);
  const auto& options = std::get<ServeOptions>(*command);
  auto resolved =
      ResolveSettings("kxd.toml", "ssh = \"127.0.0.1:1\"\ncodes = \"/c\"\n", options.settings);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->settings.ssh, "0.0.0.0:22");
  EXPECT_EQ(resolved->settings.service.codes_path, "/c");
  EXPECT_FALSE(resolved->settings.service.anonymous);
  EXPECT_EQ(resolved->origins.at("anonymous"), SettingOrigin::kFlag);
  EXPECT_EQ(resolved->origins.at("codes"), SettingOrigin::kFile);
}

TEST(OptionsTest, CodeNewAndHelp) {
  auto udp = parse({"code", "new", "udp", "--codes", "/tmp/c"});
  ASSERT_TRUE(udp);
  EXPECT_EQ(std::get<NewCodeCommand>(*udp), (NewCodeCommand{Protocol::kUdp, "/tmp/c"}));
  auto http = parse({"code", "new", "--codes=x", "http", "--code-ports", "1024-1030"});
  ASSERT_TRUE(http);
  EXPECT_EQ(std::get<NewCodeCommand>(*http),
            (NewCodeCommand{Protocol::kHttp, "x", PortRange{1024, 1030}}));
  auto named = parse({"code", "new", "http", "--name", "my-app"});
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<NewCodeCommand>(*named).name, "my-app");
  for (auto args :
       std::vector<std::vector<std::string_view>>{{"code", "new", "tcp", "--name", "x"},
                                                  {"code", "new", "http", "--name", "My-App"},
                                                  {"code", "new", "http", "--name", "-x"}}) {
    auto refused = parse(args);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("--name: ")) << refused.error().message();
  }
  for (auto args : std::vector<std::vector<std::string_view>>{{"--help"},
                                                              {"-h"},
                                                              {"help"},
                                                              {"--ssh", "x:1", "--help"},
                                                              {"code", "new", "-h"},
                                                              {"code", "new", "tcp", "help"},
                                                              {"--h"}}) {
    auto help = parse(args);
    ASSERT_TRUE(help);
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(*help));
  }
}

TEST(OptionsTest, CodeAdministration) {
  struct Case {
    std::vector<std::string_view> args;
    Command want;
  };
  const Case cases[] = {
      {{"code", "list"}, ListCodesCommand{}},
      {{"code", "list", "--codes", "/var/lib/kxd/codes"}, ListCodesCommand{"/var/lib/kxd/codes"}},
      {{"code", "pause", "3f2a9c81d0e4"}, ChangeCodeCommand{CodeChange::kPause, "3f2a9c81d0e4"}},
      {{"code", "resume", "--codes=c", "3F2A"},
       ChangeCodeCommand{CodeChange::kResume, "3F2A", "c"}},
      {{"code", "revoke", std::string_view(kWholeHash), "-codes", "c"},
       ChangeCodeCommand{CodeChange::kRevoke, kWholeHash, "c"}},
      {{"code", "list", "--help"}, HelpCommand{}},
      {{"code", "pause", "help"}, HelpCommand{}},
      {{"code", "revoke", "abcd", "-h"}, HelpCommand{}},
      {{"code", "--help"}, HelpCommand{}},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(*command, c.want);
  }
}

TEST(OptionsTest, Refusals) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const std::string kNotAPrefix =
      "a hash prefix is 4 to 64 hex digits of a code's hash (see kxd code list)";
  const std::string too_long = kWholeHash + "0";
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--http"}, "flag needs a value: -http"},
      {{"serve"}, "unexpected argument: serve"},
      {{"--anonymous=maybe"}, "invalid boolean value \"maybe\" for -anonymous"},
      {{"--http", "nowhere"}, "--http: expected HOST:PORT, got \"nowhere\""},
      {{"code"}, "usage: kxd code <new|list|pause|resume|revoke> ..."},
      {{"code", "new"}, "usage: kxd code new <http|tcp|udp> [--codes PATH]"},
      {{"code", "new", "ssh"}, "protocol must be http, tcp or udp"},
      {{"code", "new", "tcp", "udp"}, "unexpected argument: udp"},
      {{"code", "delete"}, "unknown code command: delete"},
      {{"code", "list", "extra"}, "unexpected argument: extra"},
      {{"code", "list", "--port", "1"}, "unknown flag: --port"},
      {{"code", "pause"}, "usage: kxd code pause <hash prefix> [--codes PATH]"},
      {{"code", "resume", "--codes", "c"}, "usage: kxd code resume <hash prefix> [--codes PATH]"},
      {{"code", "revoke", "abcd", "ef01"}, "one hash prefix, no more arguments"},
      {{"code", "revoke", "--codes"}, "flag needs a value: -codes"},
      // Not hex, too short, too long, or a code pasted in error: refused without an echo.
      {{"code", "pause", "kxc_pasted-in-place-of-a-hash"}, kNotAPrefix},
      {{"code", "pause", "abc"}, kNotAPrefix},
      {{"code", "pause", "abcg"}, kNotAPrefix},
      {{"code", "pause", ""}, kNotAPrefix},
      {{"code", "pause", too_long}, kNotAPrefix},
      {{"code", "new", "tcp", "--ssh", "x"}, "unknown flag: --ssh"},
      {{"code", "new", "tcp", "--code-ports", "9-8"},
       "invalid port range \"9-8\" (FIRST-LAST, 1-65535)"},
      {{"--anonymous-ports=0-10"},
       "--anonymous-ports: invalid port range \"0-10\" (FIRST-LAST, 1-65535)"},
      // A value is checked as it is read, before later arguments.
      {{"--anonymous-ports=0-10", "--bogus"},
       "--anonymous-ports: invalid port range \"0-10\" (FIRST-LAST, 1-65535)"},
      {{"code", "new", "--code-ports", "9-8", "ssh"},
       "invalid port range \"9-8\" (FIRST-LAST, 1-65535)"},
      // "--" is an argument like any other.
      {{"--"}, "unexpected argument: --"},
      {{"code", "new", "--"}, "protocol must be http, tcp or udp"},
      {{"code", "new", "--bogus"}, "unknown flag: --bogus"},
      {{"---x"}, "unknown flag: ---x"},
      {{"--proxy-protocol", "10.0.0.1/8"},
       "--proxy-protocol: network \"10.0.0.1/8\" has bits set past its prefix"},
      {{"--proxy-protocol=127.0.0.1,"},
       "--proxy-protocol: invalid network \"\" (ADDRESS or ADDRESS/PREFIX)"},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message(), c.message);
  }
}

TEST(OptionsTest, UsageNamesEveryFlag) {
  for (std::string_view flag :
       {"--http", "--ssh", "--public-host", "--host-key", "--codes", "--tls-cert", "--tls-key",
        "--anonymous", "--anonymous-ports", "--config", "--check-config", "--example-config",
        "code new", "--code-ports", "code list", "code pause|resume|revoke"}) {
    EXPECT_NE(Usage().find(flag), std::string_view::npos) << flag;
  }
}

}  // namespace
}  // namespace kx::service
