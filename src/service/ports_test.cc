/*
 * Checks the text form of port ranges and the search for a free port. Since PickPort starts at a
 * random port, its results are compared as sets, counts and bounds, not as an order of tries.
 * Callbacks that refuse every port drive the search through the whole range and record it.
 */
#include "service/ports.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::service {
namespace {

TEST(PortsTest, ParsePortRange) {
  struct Case {
    std::string_view text;
    std::optional<PortRange> want;
  };
  const Case cases[] = {
      {"20000-24999", PortRange{20000, 24999}},
      {"1-65535", PortRange{1, 65535}},
      {"7000", PortRange{7000, 7000}},
      {"8-8", PortRange{8, 8}},
      {"9-8", std::nullopt},
      {"0-10", std::nullopt},
      {"1-65536", std::nullopt},
      {"1-", std::nullopt},
      {"-5", std::nullopt},
      {"1 - 5", std::nullopt},
      {"a-b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto range = ParsePortRange(c.text);
    EXPECT_EQ(range.has_value(), c.want.has_value()) << c.text;
    // Reads the values only if both exist; a mismatch was reported above, and EXPECT_EQ went on.
    if (range && c.want) {
      EXPECT_EQ(*range, *c.want) << c.text;
    }
  }
  EXPECT_EQ(FormatPortRange({20000, 24999}), "20000-24999");
}

TEST(PortsTest, PickPortTriesEachFreePortOnceAndSkipsTakenOnes) {
  const PortRange range{100, 109};
  // 200 lies outside the range and must change nothing; 101 and 105 leave 8 of the 10 ports.
  const std::set<std::uint16_t> taken{101, 105, 200};
  // Twenty rounds, as each may start at another port.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint16_t> tried;
    const auto none = PickPort(range, taken, [&](std::uint16_t port) {
      tried.push_back(port);
      return false;
    });
    EXPECT_FALSE(none);
    std::set<std::uint16_t> distinct(tried.begin(), tried.end());
    EXPECT_EQ(tried.size(), 8u);
    EXPECT_EQ(distinct, (std::set<std::uint16_t>{100, 102, 103, 104, 106, 107, 108, 109}));
  }
  // The first port that the callback accepts is the answer.
  const auto picked = PickPort(range, taken, [](std::uint16_t port) { return port >= 107; });
  ASSERT_TRUE(picked);
  // 107, 108 or 109, depending on the random start.
  EXPECT_GE(*picked, 107);
  // A range that ends at 65535 does not wrap past it.
  std::set<std::uint16_t> seen;
  (void)PickPort({65534, 65535}, {}, [&](std::uint16_t port) {
    seen.insert(port);
    return false;
  });
  EXPECT_EQ(seen, (std::set<std::uint16_t>{65534, 65535}));
}

}  // namespace
}  // namespace kx::service
