#include <gtest/gtest.h>

#include <string>

#include "platform/https_transfer.h"

namespace kx::platform::https {
namespace {

// NO_PROXY is read the same way on every platform, as libcurl reads it: a domain covers its
// subdomains, on Windows too (where WinHTTP's bypass list would not).
TEST(NoProxyCovers, ReadsEntriesAsLibcurlDoes) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool covered;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"other.org, example.com", "api.example.com", true},
      {"other.org,example.com", "example.org", false},
      {" other.org ,\texample.com ", "example.com", true},
      {"*", "anything.example", true},
      {"*.example.com", "api.example.com", false},  // no wildcards besides "*" alone
      {"", "example.com", false},
      {",,", "example.com", false},
      {"203.0.113.5", "203.0.113.5", true},
      {"203.0.113.5", "203.0.113.50", false},
      {"::1,2001:db8::1", "[2001:db8::1]", true},
      {"[2001:db8::1]", "2001:db8::1", true},
      {"example.com", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyCovers(c.no_proxy, c.host), c.covered)
        << "'" << c.no_proxy << "' for '" << c.host << "'";
  }
}

// WinHTTP's proxy string takes no credentials: they are taken out of the setting, decoded.
TEST(SplitProxySetting, TakesOutTheCredentials) {
  struct Case {
    std::string setting;
    std::string server;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128", "", ""},
      {"proxy.example:3128", "proxy.example:3128", "", ""},
      {"http://alice:s3cret@proxy.example:3128", "http://proxy.example:3128", "alice", "s3cret"},
      {"alice:s3cret@proxy.example:3128", "proxy.example:3128", "alice", "s3cret"},
      {"http://al%40ice:p%3Ass%25w@proxy.example:3128/", "http://proxy.example:3128/", "al@ice",
       "p:ss%w"},
      {"http://alice@proxy.example", "http://proxy.example", "alice", ""},
      {"http://a:b@c@proxy.example", "http://proxy.example", "a", "b@c"},
      {"http://alice:%zz@proxy.example", "http://proxy.example", "alice", "%zz"},
  };
  for (const Case& c : cases) {
    const ProxySetting got = SplitProxySetting(c.setting);
    EXPECT_EQ(got.server, c.server) << c.setting;
    EXPECT_EQ(got.user, c.user) << c.setting;
    EXPECT_EQ(got.password, c.password) << c.setting;
  }
}

}  // namespace
}  // namespace kx::platform::https
