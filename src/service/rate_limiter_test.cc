/*
 * Drives the limiter with made-up time points instead of sleeping, through a burst, paced takes,
 * refusals and a long pause.
 */
#include "service/rate_limiter.h"

#include <gtest/gtest.h>

namespace kx::service {
namespace {

using std::chrono::milliseconds;

TEST(RateLimiterTest, BurstThenOnePerIntervalAndTheRefusedCount) {
  const auto start = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  RateLimiter limiter(3, milliseconds(1000), start);
  struct Step {
    milliseconds at;  // since start
    bool allowed;
  };
  // The takes at 0, 0 and 1 ms empty the burst. At 1000 ms one token is earned and the refill mark
  // moves there, so 1500 earns nothing and 2000 earns the next.
  const Step steps[] = {
      {milliseconds(0), true},     {milliseconds(0), true},    {milliseconds(1), true},
      {milliseconds(2), false},    {milliseconds(999), false}, {milliseconds(1000), true},
      {milliseconds(1500), false}, {milliseconds(2000), true}, {milliseconds(2001), false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(limiter.Take(start + step.at), step.allowed) << step.at.count() << " ms";
  }
  // The refusals at 2, 999, 1500 and 2001 ms.
  EXPECT_EQ(limiter.TakeRefused(), 4u);
  EXPECT_EQ(limiter.TakeRefused(), 0u);

  // A long quiet time refills the burst, never more.
  const auto later = start + std::chrono::hours(5);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take(later));
  EXPECT_FALSE(limiter.Take(later));
  EXPECT_EQ(limiter.TakeRefused(), 1u);
}

}  // namespace
}  // namespace kx::service
