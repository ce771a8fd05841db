#include "service/log_budget.h"

#include <gtest/gtest.h>

namespace kx::service {
namespace {

using std::chrono::milliseconds;

TEST(LogBudgetTest, BurstThenOneLinePerIntervalAndTheSuppressedCount) {
  const auto start = LogBudget::Clock::time_point{} + std::chrono::hours(1);
  LogBudget budget(3, milliseconds(1000), start);
  struct Step {
    milliseconds at;  // since start
    bool allowed;
  };
  const Step steps[] = {
      {milliseconds(0), true},     {milliseconds(0), true},    {milliseconds(1), true},
      {milliseconds(2), false},    {milliseconds(999), false}, {milliseconds(1000), true},
      {milliseconds(1500), false}, {milliseconds(2000), true}, {milliseconds(2001), false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(budget.Take(start + step.at), step.allowed) << step.at.count() << " ms";
  }
  EXPECT_EQ(budget.TakeSuppressed(), 4u);
  EXPECT_EQ(budget.TakeSuppressed(), 0u);

  // A long quiet time refills the burst, never more.
  const auto later = start + std::chrono::hours(5);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(later));
  EXPECT_FALSE(budget.Take(later));
  EXPECT_EQ(budget.TakeSuppressed(), 1u);
}

}  // namespace
}  // namespace kx::service
