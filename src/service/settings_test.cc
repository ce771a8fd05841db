/*
 * Checks how settings are resolved: defaults first, then the file's text, then the flags, with the
 * result read back through FormatEffective, ToServiceConfig or the origins map. Text written out
 * by the service is also fed back in, both one key at a time and as a whole example file, so the
 * printed form and the parser must agree. Mistakes are checked by how their messages begin, since
 * these have to lead a user to the file, line and key or to the flag. The last test covers which
 * values survive when new settings meet a running service. Most cases work on text in memory; only
 * the loading test and the comparison with the packaged example read files.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "relay/visitor_slots.h"

namespace kx::service {
namespace {

// The fixed name "kxd.toml" becomes the prefix of file errors, which the table of mistakes relies
// on; no file of that name is opened.
Result<ResolvedSettings> resolve(std::string_view text, std::vector<SettingFlag> flags = {}) {
  return ResolveSettings("kxd.toml", text, flags);
}

// The file's line for `key` as FormatEffective writes it, without its origin.
std::string effective(const ResolvedSettings& resolved, std::string_view key) {
  std::istringstream lines(FormatEffective(resolved));
  // The " = " belongs to the prefix so that a key does not match a longer one: "tcp_visitors" must
  // not pick up the line of "tcp_visitors_per_source".
  const std::string prefix = std::string(key) + " = ";
  for (std::string line; std::getline(lines, line);) {
    // The cut is at the first "  # ", so "udp_flows = 1024  # default" gives "udp_flows = 1024"; a
    // line without an origin would come back whole.
    if (line.starts_with(prefix)) return line.substr(0, line.find("  # "));
  }
  return "";
}

TEST(SettingsTest, DefaultsAreTheServiceDefaultsAndReadBack) {
  auto defaults = ResolveSettings({}, std::nullopt, {});
  ASSERT_TRUE(defaults) << defaults.error().message();
  // Counts print bare, while durations and sizes print as quoted strings with a unit (131072 bytes
  // as "128KiB"), which is the form the file accepts.
  EXPECT_EQ(effective(*defaults, "tcp_visitors_per_source"), "tcp_visitors_per_source = 64");
  EXPECT_EQ(effective(*defaults, "handshake_timeout"), "handshake_timeout = \"10s\"");
  EXPECT_EQ(effective(*defaults, "tcp_place_wait"), "tcp_place_wait = \"1s\"");
  EXPECT_EQ(effective(*defaults, "visitor_window_initial"), "visitor_window_initial = \"128KiB\"");
  EXPECT_EQ(effective(*defaults, "http"), "http = \"127.0.0.1:8080\"");
  // Each key written at its default, as the file would, gives the same value from the file.
  for (const SettingKey& key : SettingKeys()) {
    // Each line is resolved alone, so a default must also pass the checks that span two keys while
    // the other keys keep their defaults.
    const std::string line = effective(*defaults, key.name);
    auto from_file = resolve(line + "\n");
    ASSERT_TRUE(from_file) << line << ": " << from_file.error().message();
    EXPECT_EQ(effective(*from_file, key.name), line);
    // This also catches a key that FormatEffective leaves out: its line would be empty on both
    // sides and compare equal, but an empty file leaves the origin at kDefault.
    EXPECT_EQ(from_file->origins.at(std::string(key.name)), SettingOrigin::kFile) << key.name;
    EXPECT_EQ(defaults->origins.at(std::string(key.name)), SettingOrigin::kDefault) << key.name;
  }
}

// The defaults serve one busy machine and still bound it: 50 TCP visitors from one address fit,
// yet one address holds fewer than the client's visitor places, even with its waiting visitors
// given places too.
TEST(SettingsTest, DefaultSharesServeABusyMachineWithinTheClientsPlaces) {
  const TcpLimits tcp;
  EXPECT_GE(tcp.visitors_per_source, 50u);
  // Strictly less, so that one address at its limit still leaves at least one place for others.
  EXPECT_LT(tcp.visitors_per_source, relay::VisitorSlots::kDefaultCapacity);
  EXPECT_GT(tcp.place_wait, std::chrono::milliseconds(0));
  EXPECT_LE(tcp.place_wait, std::chrono::seconds(2));
  EXPECT_LE(tcp.visitors, 2 * relay::VisitorSlots::kDefaultCapacity);
  EXPECT_LE(tcp.waiting, tcp.visitors);
  const UdpLimits udp;
  EXPECT_LE(udp.channels, relay::VisitorSlots::kDefaultCapacity);
}

TEST(SettingsTest, FileValuesReachTheServiceAndFlagsWin) {
  // http and anonymous are set in both places with different values, so the checks below can tell
  // whether the flag replaced the file's value.
  auto resolved = resolve(
      "# a comment\n"
      "ssh = \"0.0.0.0:2200\"\n"
      "http = \"127.0.0.1:0\"\n"
      "anonymous = false\n"
      "anonymous_ports = \"30000-30010\"\n"
      "tcp_visitors_per_source = 100\n"
      "handshake_timeout = \"1500ms\"\n"
      "tcp_idle_timeout = \"2h\"\n"
      "visitor_window_max = \"16MiB\"\n"
      "connection_unsent_max = 2097152\n"
      "connections = 50\n"
      "metadata_connections_per_source = 4\n"
      "proxy_protocol = \"10.0.0.0/8, ::1\"\n",
      {{"http", "[::1]:8443"}, {"anonymous", "true"}});
  ASSERT_TRUE(resolved) << resolved.error().message();
  const ServiceConfig config = ToServiceConfig(resolved->settings);
  EXPECT_EQ(config.ssh_host, "0.0.0.0");
  EXPECT_EQ(config.ssh_port, 2200);
  // The brackets of "[::1]:8443" only separate the address from the port and must not reach the
  // host.
  EXPECT_EQ(config.http_host, "::1");
  EXPECT_EQ(config.http_port, 8443);
  EXPECT_TRUE(config.anonymous);
  EXPECT_EQ(config.anonymous_ports, (PortRange{30000, 30010}));
  EXPECT_EQ(config.timing.tcp.visitors_per_source, 100u);
  EXPECT_EQ(config.timing.handshake, std::chrono::milliseconds(1500));
  EXPECT_EQ(config.timing.tcp.idle, std::chrono::hours(2));
  // The two sizes cover both spellings: "16MiB" with a unit, and the bare integer 2097152, which
  // is 2 << 20 bytes.
  EXPECT_EQ(config.visitor_windows.max, 16u << 20);
  EXPECT_EQ(config.connection_unsent, 2u << 20);
  // The single key "connections" sets both begin and full, so 50 must show up in each.
  EXPECT_EQ(config.connections.begin, 50u);
  EXPECT_EQ(config.connections.full, 50u);
  EXPECT_EQ(config.metadata.connections.per_source, 4u);
  // The file's value has a space after the comma, which the list has to tolerate.
  EXPECT_EQ(config.proxy_protocol,
            (std::vector<Network>{*ParseNetwork("10.0.0.0/8"), *ParseNetwork("::1")}));
  EXPECT_EQ(resolved->origins.at("http"), SettingOrigin::kFlag);
  EXPECT_EQ(resolved->origins.at("ssh"), SettingOrigin::kFile);
  EXPECT_EQ(resolved->origins.at("udp_flows"), SettingOrigin::kDefault);
  const std::string shown = FormatEffective(*resolved);
  // Including the newline in the search shows that the origin ends the line, and that "flag"
  // replaced "file" rather than being added to it.
  EXPECT_NE(shown.find("http = \"[::1]:8443\"  # flag\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("tcp_idle_timeout = \"2h\"  # file\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("udp_flows = 1024  # default\n"), std::string::npos) << shown;
}

TEST(SettingsTest, MistakesNameTheFileTheLineAndTheKey) {
  struct Case {
    std::string_view text;
    std::vector<SettingFlag> flags;
    std::string_view message;
  };
  // Expected messages are only beginnings, so a case pins as much wording as it needs. Some limits
  // matter: "2h" parses but is 7200000 ms against a maximum of 3600000, while 99999999999999999999
  // does not fit in 64 bits and must be refused as a duration instead of wrapping into range.
  // Rules between keys apply to the resolved values, so handshakes_early_drop = 200 fails against
  // the default of handshakes although the file sets only one of them. When two lines conflict, as
  // with the visitor windows, the later line is named.
  const Case cases[] = {
      {"\n\ntcp_visitor = 3\n", {}, "kxd.toml:3: unknown setting \"tcp_visitor\""},
      {"tcp_visitors = \"3\"\n", {}, "kxd.toml:1: tcp_visitors: expected an integer"},
      {"tcp_visitors = 0\n", {}, "kxd.toml:1: tcp_visitors: 0 is out of range (1 to 1000000)"},
      {"tcp_visitors = -5\n", {}, "kxd.toml:1: tcp_visitors: -5 is out of range"},
      {"tcp_visitors = 1.5\n", {}, "kxd.toml:1: tcp_visitors: expected an integer"},
      {"handshake_timeout = 10\n", {}, "kxd.toml:1: handshake_timeout: expected a duration"},
      {"handshake_timeout = \"10\"\n", {}, "kxd.toml:1: handshake_timeout: expected a duration"},
      {"handshake_timeout = \"2d\"\n", {}, "kxd.toml:1: handshake_timeout: expected a duration"},
      {"handshake_timeout = \"2h\"\n",
       {},
       "kxd.toml:1: handshake_timeout: \"2h\" is out of range (\"1ms\" to \"1h\")"},
      {"handshake_timeout = \"99999999999999999999s\"\n",
       {},
       "kxd.toml:1: handshake_timeout: expected a duration"},
      {"visitor_window_initial = \"1KiB\"\n",
       {},
       "kxd.toml:1: visitor_window_initial: \"1KiB\" is out of range"},
      {"anonymous = \"yes\"\n", {}, "kxd.toml:1: anonymous: expected true or false"},
      {"ssh = \"nowhere\"\n", {}, "kxd.toml:1: ssh: expected HOST:PORT, got \"nowhere\""},
      {"ssh = \"h:70000\"\n", {}, "kxd.toml:1: ssh: expected HOST:PORT"},
      {"anonymous_ports = \"9-2\"\n", {}, "kxd.toml:1: anonymous_ports:"},
      {"anonymous_ports = \"1-\\t\"\n",
       {},
       "kxd.toml:1: anonymous_ports: invalid port range \"1-\\x09\""},
      {"codes = \"\"\n", {}, "kxd.toml:1: codes: must not be empty"},
      {"proxy_protocol = \"10.0.0.1/8\"\n",
       {},
       "kxd.toml:1: proxy_protocol: network \"10.0.0.1/8\""},
      // Found by fuzzing: an escape makes a character that --check-config could not show.
      {"codes = \"a\\u4fbb\"\n", {}, "kxd.toml:1: codes: must be printable ASCII"},
      {"", {{"codes", "a\tb"}}, "--codes: must be printable ASCII, got \"a\\tb\""},
      {"[tcp]\nvisitors = 3\n", {}, "kxd.toml:1: unknown setting \"tcp\""},
      {"tcp_visitors = 3\ntcp_visitors = 4\n", {}, "kxd.toml:2: malformed TOML:"},
      {"tcp_visitors = \n", {}, "kxd.toml:1: malformed TOML:"},
      {"\"tcp\\u0007\" = 1\n", {}, "kxd.toml:1: unknown setting \"tcp\\a\""},
      // Found by fuzzing: toml++ 3.3 reaches __builtin_unreachable on U+0210 after a table.
      {"[t\xc8\x90]\n \f3<X\n", {}, "kxd.toml:1: a character that is not ASCII"},
      {"# caf\xc3\xa9\ncodes = \"x\"\n", {}, "kxd.toml:1: a character that is not ASCII"},
      {"codes = 1\ncodes = \"\xc3\xa9\"\n", {}, "kxd.toml:2: a character that is not ASCII"},
      {"handshakes_early_drop = 200\n", {}, "kxd.toml:1: handshakes_early_drop, handshakes:"},
      {"visitor_window_initial = \"1MiB\"\nvisitor_window_max = \"512KiB\"\n",
       {},
       "kxd.toml:2: visitor_window_initial, visitor_window_max:"},
      {"tls_cert = \"c.pem\"\n", {}, "kxd.toml:1: tls_cert, tls_key: go together"},
      {"", {{"ssh", "nowhere"}}, "--ssh: expected HOST:PORT"},
      {"", {{"tls_key", "k.pem"}}, "--tls-key: tls_cert, tls_key: go together"},
      {"http_domain = \"tunnel.test\"\n",
       {},
       "kxd.toml:1: http_domain, http_tls_cert: a domain needs a certificate"},
      {"http_tls_key = \"k.pem\"\n", {}, "kxd.toml:1: http_tls_cert, http_tls_key: go together"},
      {"http_domain = \"Tunnel.test\"\n", {}, "kxd.toml:1: http_domain: not a domain"},
      {"", {{"http_domain", "test"}}, "--http-domain: http_domain: not a domain"},
      {"", {{"http_domain", "a..test"}}, "--http-domain: http_domain: not a domain"},
      {"http_listen = \"80\"\n", {}, "kxd.toml:1: http_listen: expected HOST:PORT"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve(c.text, c.flags);
    ASSERT_FALSE(resolved) << c.text;
    // Compares only the first c.message.size() characters; a message shorter than expected still
    // fails, because substr then returns all of it.
    EXPECT_EQ(resolved.error().message().substr(0, c.message.size()), c.message) << c.text;
  }
}

TEST(SettingsTest, LoadReadsTheFileAndNamesAMissingOne) {
  const std::string path = testing::TempDir() + "/kxd_settings_test.toml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before LoadSettings reads it. The second write below truncates, so the old value does not
  // linger.
  std::ofstream(path) << "tcp_visitors = 7\n";
  auto loaded = LoadSettings(path, {});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->settings.service.timing.tcp.visitors, 7u);
  std::ofstream(path) << "tcp_visitors = 0\n";
  auto wrong = LoadSettings(path, {});
  ASSERT_FALSE(wrong);
  // rfind with position 0 can match only at the start, so the message has to begin with the path
  // that was passed in.
  EXPECT_EQ(wrong.error().message().rfind(path + ":1: tcp_visitors:", 0), 0u)
      << wrong.error().message();
  // Removing the file cleans up and also sets up the next case, a path that certainly held a file
  // before but no longer does.
  std::remove(path.c_str());
  auto missing = LoadSettings(path, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot read settings file " + path);
}

// The example file is every key at its default: uncommented, it changes nothing; the packaged
// copy is the same text.
TEST(SettingsTest, ExampleFileHoldsEveryDefault) {
  std::string example = ExampleSettingsFile();
  std::string uncommented;
  std::istringstream lines(example);
  std::size_t keys = 0;
  for (std::string line; std::getline(lines, line);) {
    // A '#' directly followed by text marks a commented-out key, and "# " marks help: "#udp_flows
    // = 1024" is kept as "udp_flows = 1024". The size check guards line[1] on a lone '#'.
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
      uncommented += line.substr(1) + "\n";
      ++keys;
    }
  }
  // Without this count a key missing from the example would go unnoticed, since it would resolve
  // to the same default anyway.
  EXPECT_EQ(keys, SettingKeys().size());
  auto resolved = resolve(uncommented);
  ASSERT_TRUE(resolved) << resolved.error().message();
  std::string from_file = FormatEffective(*resolved);
  // Values must match while origins differ, so "  # file" (8 characters) is rewritten and its
  // newline kept. The replacement does not match the search again, so the loop moves on although
  // `at` is not advanced.
  for (std::size_t at = 0; (at = from_file.find("  # file\n", at)) != std::string::npos;) {
    from_file.replace(at, 8, "  # default");
  }
  EXPECT_EQ(from_file, FormatEffective(*resolve("")));
  std::ifstream packaged(KX_EXAMPLE_SETTINGS);
  std::stringstream text;
  // If the packaged file cannot be opened, nothing is inserted and the comparison below fails
  // against the empty text.
  text << packaged.rdbuf();
  EXPECT_EQ(text.str(), example) << "packaging/kxd.toml differs from ExampleSettingsFile(); "
                                    "write it again from `kxd --example-config`";
}

TEST(SettingsTest, RestartOnlyKeysKeepTheirRunningValue) {
  Settings running;
  Settings next;
  next.ssh = "0.0.0.0:22";
  next.service.codes_path = "/elsewhere";
  next.service.tls_cert = "c.pem";
  next.service.tls_key = "k.pem";
  next.service.timing.tcp.visitors = 9;
  // `next` is changed in place, so the checks below look at the same object after the call.
  const auto kept = KeepRestartOnly(running, next);
  // The order counts here, not just the set of names.
  EXPECT_EQ(kept, (std::vector<std::string_view>{"ssh", "codes", "tls_cert", "tls_key"}));
  EXPECT_EQ(next.ssh, running.ssh);
  EXPECT_EQ(next.service.codes_path, running.service.codes_path);
  EXPECT_TRUE(next.service.tls_cert.empty());
  // This key can change without a restart, so the new value stays and its name is not in the
  // returned list.
  EXPECT_EQ(next.service.timing.tcp.visitors, 9u);
  Settings same;
  // Restart-only keys are reported only when they differ; two default settings give an empty list.
  EXPECT_TRUE(KeepRestartOnly(running, same).empty());
}

}  // namespace
}  // namespace kx::service
