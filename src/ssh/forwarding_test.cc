#include "ssh/forwarding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kx::ssh {
namespace {

// The request a tunnel client sends to attach, byte for byte: string "0.0.0.0", uint32 0.
TEST(ForwardingTest, BindAnyRequestBytes) {
  Bytes data;
  EncodeForwardRequest(data, kBindAnyAddress, 0);
  const Bytes expected = {0, 0, 0, 7, '0', '.', '0', '.', '0', '.', '0', 0, 0, 0, 0};
  EXPECT_EQ(data, expected);
}

// Each decoder takes exactly its layout; the forward request may leave trailing bytes unread
// when asked to, and nothing else does.
TEST(ForwardingTest, DecodersTakeTheirLayout) {
  Bytes request;
  EncodeForwardRequest(request, "127.0.0.1", 8080);
  Bytes request_trailing = request;
  request_trailing.push_back(0);
  Bytes short_request(request.begin(), request.end() - 1);

  struct Case {
    std::string name;
    Bytes data;
    Trailing trailing;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"exact", request, Trailing::kRefused, true},
      {"exact, trailing ignored", request, Trailing::kIgnored, true},
      {"trailing byte", request_trailing, Trailing::kRefused, false},
      {"trailing byte ignored", request_trailing, Trailing::kIgnored, true},
      {"short", short_request, Trailing::kIgnored, false},
      {"empty", {}, Trailing::kIgnored, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeForwardRequest(c.data, c.trailing);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (!decoded) continue;
    EXPECT_EQ(decoded->address, "127.0.0.1");
    EXPECT_EQ(decoded->port, 8080u);
  }

  Bytes port;
  EncodeBoundPort(port, 40000);
  EXPECT_EQ(port, (Bytes{0, 0, 0x9c, 0x40}));
  EXPECT_EQ(DecodeBoundPort(port), 40000u);
  EXPECT_FALSE(DecodeBoundPort({}));
  EXPECT_FALSE(DecodeBoundPort(Bytes{0, 0, 0x9c, 0x40, 0}));

  Bytes forwarded;
  EncodeForwardedTcpip(forwarded, {"0.0.0.0", 80, "192.0.2.7", 40000});
  auto tcpip = DecodeForwardedTcpip(forwarded);
  ASSERT_TRUE(tcpip);
  EXPECT_EQ(tcpip->connected_address, "0.0.0.0");
  EXPECT_EQ(tcpip->originator_port, 40000u);
  // The originator alone is the tail of the forwarded-tcpip data.
  Bytes originator;
  EncodeOriginator(originator, {"192.0.2.7", 40000});
  ASSERT_LE(originator.size(), forwarded.size());
  EXPECT_TRUE(std::equal(originator.begin(), originator.end(),
                         forwarded.end() - static_cast<std::ptrdiff_t>(originator.size())));
  auto alone = DecodeOriginator(originator);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->address, "192.0.2.7");
  EXPECT_FALSE(DecodeOriginator(forwarded));
}

}  // namespace
}  // namespace kx::ssh
