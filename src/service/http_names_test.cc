/*
 * Checks the rules of a name, fresh names, the name taken from a host, the in-memory routes and
 * the redirect of plain requests to https. The table-driven tests use an empty string for no name
 * or no redirect. The routing test is one sequence on one table, so its steps depend on their
 * order.
 */
#include "service/http_names.h"

#include "service/https_names.h"

#include <gtest/gtest.h>

#include <set>

namespace kx::service {
namespace {

TEST(HttpNamesTest, NamesAreDnsLabelsInLowerCase) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Lengths 63 and 64 straddle the limit. The last row holds UTF-8 bytes above 0x7F, which fall
  // outside the allowed ranges whether char is signed or not.
  const Case cases[] = {
      {"a", true},
      {"myapp", true},
      {"my-app-2", true},
      {"0", true},
      {std::string(63, 'z'), true},
      {"", false},
      {std::string(64, 'z'), false},
      {"-a", false},
      {"a-", false},
      {"MyApp", false},
      {"my_app", false},
      {"my.app", false},
      {"my app", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckName(c.name).has_value(), c.ok);
  }
}

TEST(HttpNamesTest, FreshNamesAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = FreshName();
    EXPECT_EQ(name.size(), kFreshNameLength);
    EXPECT_TRUE(CheckName(name)) << name;
    // CheckName would let an inner hyphen pass, but the alphabet of fresh names has none.
    EXPECT_EQ(name.find('-'), std::string::npos);
    seen.insert(name);
  }
  // A repeated name would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HttpNamesTest, HostsMatchTheirDomainCaseInsensitively) {
  struct Case {
    std::string host;
    std::string name;
  };
  const Case cases[] = {
      {"myapp.tunnel.test", "myapp"},
      {"MyApp.Tunnel.TEST", "myapp"},
      {"myapp.tunnel.test.", "myapp"},
      {"myapp.tunnel.test:8443", "myapp"},
      {"tunnel.test", ""},
      {".tunnel.test", ""},
      {"a.b.tunnel.test", ""},
      {"myapp.other.test", ""},
      {"myapptunnel.test", ""},
      {"my_app.tunnel.test", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(NameOfHost(c.host, "tunnel.test"), c.name);
  }
  EXPECT_EQ(NameOfHost("myapp.tunnel.test", ""), "") << "no domain, no names";
}

TEST(HttpNamesTest, RoutesLeadToAttachedTunnelsOrCodesNames) {
  struct Peer {};
  // Only "held" counts as a code's name, so unattached names show both states: kUnknown for
  // "nobody" and kNotAttached for "held".
  MemoryNameRoutes<Peer> routes([](std::string_view name) { return name == "held"; });
  auto first = std::make_shared<Peer>();
  auto second = std::make_shared<Peer>();
  EXPECT_EQ(routes.Lookup("nobody").state, RouteState::kUnknown);
  EXPECT_EQ(routes.Lookup("held").state, RouteState::kNotAttached);
  ASSERT_TRUE(routes.Attach("held", first));
  EXPECT_FALSE(routes.Attach("held", second)) << "one tunnel per name";
  auto route = routes.Lookup("held");
  EXPECT_EQ(route.state, RouteState::kAttached);
  EXPECT_EQ(route.peer, first);
  // The second peer never got the name, so its Detach must leave the first peer's route in place.
  routes.Detach("held", second);
  EXPECT_EQ(routes.Lookup("held").peer, first) << "only the holder ends its route";
  routes.Detach("held", first);
  // With the attachment gone, the lookup falls back to the callback, which still claims the name.
  EXPECT_EQ(routes.Lookup("held").state, RouteState::kNotAttached);
}

TEST(HttpNamesTest, PlainRequestsRedirectOnlyWithinTheDomain) {
  struct Case {
    std::string head;
    std::uint16_t port;
    std::string location;
  };
  // Port 443, the https default, is left out of the location, while 8443 is written. A port in the
  // Host field itself is dropped, and "X-Host" must not pass for "Host".
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: shop.tunnel.test\r\n\r\n", 443,
       "https://shop.tunnel.test/a?b=1"},
      {"GET / HTTP/1.1\r\nhOsT:\t Shop.Tunnel.Test:80 \r\n\r\n", 8443,
       "https://shop.tunnel.test:8443/"},
      // A target that is no path (absolute or asterisk form) goes to "/".
      {"OPTIONS * HTTP/1.1\r\nHost: shop.tunnel.test\r\n\r\n", 443, "https://shop.tunnel.test/"},
      {"GET http://evil.example/ HTTP/1.1\r\nHost: shop.tunnel.test\r\n\r\n", 443,
       "https://shop.tunnel.test/"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 443, ""},
      {"GET / HTTP/1.1\r\nX-Host: shop.tunnel.test\r\n\r\n", 443, ""},
      {"GET / HTTP/1.1\r\n\r\n", 443, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(HttpsLocation(c.head, "tunnel.test", c.port), c.location);
  }
}

}  // namespace
}  // namespace kx::service
