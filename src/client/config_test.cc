#include "client/config.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <optional>

#include "client/url.h"
#include "tests/support/async.h"
#include "tunnel/code.h"

namespace kx::client {
namespace {

// Codes are built at run time from fixed bytes and never printed; cases name their kind.
enum class CodeKind { kNone, kValid, kInvalid };

std::string makeCode(CodeKind kind) {
  if (kind == CodeKind::kNone) return {};
  std::array<std::uint8_t, tunnel::kCodeSecretBytes> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 13);
  std::string code = tunnel::CodeFromSecret(secret);
  if (kind == CodeKind::kInvalid) code.pop_back();
  return code;
}

struct ValidateCase {
  const char* protocol;
  const char* target;
  CodeKind code;
  const char* server;
  std::string_view want;  // empty: accepted
};

void checkValidate(const ValidateCase& c, std::string_view label) {
  Config config{c.server, makeCode(c.code), c.protocol, c.target};
  auto result = Validate(config);
  if (c.want.empty()) {
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().message(), c.want) << label;
    EXPECT_FALSE(result.error().permanent()) << label;
  }
  EXPECT_EQ(Validate(config).has_value(), result.has_value()) << label << ": same answer twice";
}

TEST(Validate, RulesAndTheirOrder) {
  constexpr auto kV = CodeKind::kValid, kN = CodeKind::kNone, kI = CodeKind::kInvalid;
  const char* https = "https://example.com";
  const ValidateCase cases[] = {
      {"http", "localhost:3000", kN, https, ""},
      {"tcp", "127.0.0.1:1", kV, https, ""},
      {"udp", "[::1]:65535", kN, https, ""},
      {"tcp", "localhost:+80", kN, https, ""},
      {"tcp", "localhost:0080", kN, https, ""},
      // Protocol first.
      {"HTTP", "nocolon", kI, "", kProtocolMessage},
      {"", "localhost:3000", kN, https, kProtocolMessage},
      {"https", "localhost:3000", kN, https, kProtocolMessage},
      {"tcp ", "localhost:3000", kN, https, kProtocolMessage},
      // Form of the target.
      {"tcp", ":3000", kI, "", kTargetFormMessage},
      {"tcp", "localhost", kN, https, kTargetFormMessage},
      {"tcp", "::1:80", kN, https, kTargetFormMessage},
      {"tcp", "[::1]", kN, https, kTargetFormMessage},
      {"tcp", "[]:80", kN, https, kTargetFormMessage},
      {"tcp", "", kN, https, kTargetFormMessage},
      // Details of the target.
      {"tcp", "localhost:", kI, "", kTargetMessage},
      {"tcp", "localhost:0", kN, https, kTargetMessage},
      {"tcp", "localhost:65536", kN, https, kTargetMessage},
      {"tcp", "localhost:http", kN, https, kTargetMessage},
      {"tcp", "localhost:-1", kN, https, kTargetMessage},
      {"tcp", "localhost: 80", kN, https, kTargetMessage},
      {"tcp", "localhost:8_0", kN, https, kTargetMessage},
      {"tcp", "my host:80", kN, https, kTargetMessage},
      {"tcp", "a/b:80", kN, https, kTargetMessage},
      {"tcp", "a\\b:80", kN, https, kTargetMessage},
      {"tcp", "a\rb:80", kN, https, kTargetMessage},
      {"tcp", "a\nb:80", kN, https, kTargetMessage},
      {"tcp", "a\tb:80", kN, https, kTargetMessage},
      // Code, before the server.
      {"tcp", "localhost:3000", kI, "", kCodeMessage},
      {"tcp", "localhost:3000", kV, "", kServerMessage},
  };
  for (const auto& c : cases) {
    checkValidate(c, std::string(c.protocol) + " " + c.target + " " + c.server);
  }
}

TEST(Validate, Servers) {
  struct Case {
    const char* server;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.com:8443", true},
      {"HTTPS://example.com", true},
      {"HtTpS://Example.COM:443", true},
      {"https://example.com:", true},
      {"https://[2001:db8::1]:443", true},
      {"https://203.0.113.7", true},
      {"https://b\xc3\xbc"
       "cher.example",
       true},
      {"http://localhost:8080", true},
      {"http://localhost", true},
      {"http://127.0.0.1", true},
      {"http://127.5.6.7:80", true},
      {"http://127.255.255.255:1", true},
      {"HTTP://127.0.0.1:9", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"", false},
      {"http://example.com", false},
      {"http://LOCALHOST", false},
      {"http://Localhost:80", false},
      {"http://localhost.", false},
      {"http://127.1", false},
      {"http://127.0.0.01", false},
      {"http://128.0.0.1", false},
      {"http://0.0.0.0", false},
      {"http://[::2]", false},
      {"http://[fe80::1]", false},
      {"http://[::1%25lo]", false},
      {"http://[::127.0.0.1]", false},
      {"http://::1", false},
      {"ftp://example.com", false},
      {"example.com", false},
      {"//example.com", false},
      {"https://user@example.com", false},
      {"https://@example.com", false},
      {"https://user:pass@example.com", false},
      {"https://example.com/", false},
      {"https://example.com/api", false},
      {"https://example.com?x=1", false},
      {"https://example.com#top", false},
      {"https://example.com?", false},
      {"https://example.com#", false},
      {"https:example.com", false},
      {"https:/example.com", false},
      {"https://", false},
      {"https://:443", false},
      {"https://example.com:abc", false},
      {"https://example.com:44a", false},
      {"https://example.com:-1", false},
      {"https://exa mple.com", false},
      {"https://example.com\n", false},
      {"https://exam\x7fple.com", false},
      {"https://ex%zzample.com", false},
      {"https://[::1", false},
      {"https://[example.com]", false},
      {"https://[::1]x", false},
      {"https://exa<mple.com", false},
      {"1https://example.com", false},
  };
  for (const auto& c : cases) {
    checkValidate({"tcp", "localhost:3000", CodeKind::kNone, c.server,
                   c.ok ? std::string_view() : kServerMessage},
                  c.server);
  }
}

TEST(ParseUrl, Parts) {
  auto url = ParseUrl("HTTPS://u@[fe80::1%25en0]:8443/a/b?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->has_userinfo);
  EXPECT_EQ(url->host, "fe80::1%25en0");
  EXPECT_TRUE(url->ip_literal);
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  auto bare = ParseUrl("https://Example.com?#");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, "Example.com");
  EXPECT_TRUE(bare->has_query);
  EXPECT_TRUE(bare->query.empty());
  EXPECT_TRUE(bare->has_fragment);
  EXPECT_TRUE(bare->fragment.empty());
}

// --- Preflight ---

struct PreflightCase {
  const char* name;
  const char* protocol;
  bool listening;  // a TCP listener on the target port; otherwise the port is closed
  const char* host;
  const char* port_prefix;
  bool cancelled;
  bool ok;
};

TEST(Preflight, DialsTheTargetOnce) {
  const PreflightCase cases[] = {
      {"tcp listener", "tcp", true, "127.0.0.1", "", false, true},
      {"http listener by name", "http", true, "localhost", "", false, true},
      {"port with sign and zeros", "tcp", true, "127.0.0.1", "+0", false, true},
      {"tcp closed port", "tcp", false, "127.0.0.1", "", false, false},
      {"udp closed port", "udp", false, "127.0.0.1", "", false, true},
      {"tcp listener, cancelled context", "tcp", true, "127.0.0.1", "", true, false},
      {"udp, cancelled context", "udp", false, "127.0.0.1", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    std::string port = std::to_string(acceptor.local_endpoint().port());
    if (!c.listening) acceptor.close();
    Config config{"https://example.com", "", c.protocol,
                  std::string(c.host) + ":" + c.port_prefix + port};
    ASSERT_TRUE(Validate(config).has_value());
    auto ctx = net::Context::Make(io.get_executor());
    if (c.cancelled) ctx->Cancel();
    const Result<void> result = kx::testing::RunToEnd(io, Preflight(config, ctx));
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), kLocalServiceMessage);
    }
    if (c.ok && c.listening) {
      // The check connected and closed without sending: the peer sees the end at once.
      asio::ip::tcp::socket peer(io);
      acceptor.accept(peer);
      char byte;
      std::error_code ec;
      EXPECT_EQ(peer.read_some(asio::buffer(&byte, 1), ec), 0u);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

}  // namespace
}  // namespace kx::client
