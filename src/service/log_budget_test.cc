#include "service/log_budget.h"

#include <gtest/gtest.h>

namespace kx::service {
namespace {

using std::chrono::milliseconds;

// Lines are paced per source network: one network's loop spends its own budget and leaves
// others theirs, until the overall budget, which no crowd of networks can pass, runs out.
TEST(LogPacerTest, PerNetworkBudgetsUnderOneOverallBudget) {
  const auto start = LogPacer::Clock::time_point{} + std::chrono::hours(1);
  LogPacer pacer({.source_burst = 2,
                  .source_refill = milliseconds(1000),
                  .overall_burst = 5,
                  .overall_refill = milliseconds(100),
                  .sources = 3},
                 start);
  const auto net = [](int i) { return asio::ip::make_address("192.0.2." + std::to_string(i)); };
  struct Step {
    int network;
    milliseconds at;
    bool allowed;
  };
  const Step steps[] = {
      {1, milliseconds(0), true},
      {1, milliseconds(0), true},
      {1, milliseconds(0), false},  // network 1's burst is spent
      {2, milliseconds(0), true},
      {2, milliseconds(0), true},
      {3, milliseconds(0), true},     // five lines: the overall burst is spent
      {3, milliseconds(0), false},    // refused overall; network 3 keeps its line
      {4, milliseconds(0), false},    // a fourth network is not remembered while all are owed
      {3, milliseconds(100), true},   // one overall line back, and network 3 still had one
      {1, milliseconds(200), false},  // overall line back, network 1 still empty
      {1, milliseconds(1000), true},  // network 1 refilled
      // Network 2 is whole again by now, so it is forgotten to make room for network 4.
      {4, milliseconds(2500), true},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(pacer.Take(net(step.network), start + step.at), step.allowed)
        << "network " << step.network << " at " << step.at.count() << " ms";
  }
  EXPECT_EQ(pacer.TakeSuppressed(), 4u);
  EXPECT_EQ(pacer.TakeSuppressed(), 0u);
  EXPECT_LE(pacer.sources(), 3u);

  // A count line spends its network's budget, and is not itself counted when refused.
  EXPECT_TRUE(pacer.TakeForCount(net(4), start + milliseconds(2500)));
  EXPECT_FALSE(pacer.TakeForCount(net(4), start + milliseconds(2500)));
  EXPECT_EQ(pacer.TakeSuppressed(), 0u);
}

// However many networks take part, the overall budget bounds the lines written.
TEST(LogPacerTest, ACrowdOfNetworksGetsTheOverallBudgetOnly) {
  const auto start = LogPacer::Clock::time_point{} + std::chrono::hours(1);
  LogPacer pacer({.source_burst = 10,
                  .source_refill = milliseconds(30'000),
                  .overall_burst = 20,
                  .overall_refill = milliseconds(1000)},
                 start);
  std::size_t written = 0;
  for (int second = 0; second < 60; ++second) {
    for (int i = 0; i < 1000; ++i) {
      const auto network = asio::ip::make_address_v4(0x0a000000u + second * 1000 + i);
      written += pacer.Take(network, start + std::chrono::seconds(second)) ? 1 : 0;
    }
  }
  EXPECT_EQ(written, 20u + 59u);
}

}  // namespace
}  // namespace kx::service
