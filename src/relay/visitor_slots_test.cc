#include "relay/visitor_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::relay {
namespace {

TEST(VisitorSlotsTest, TurnsAwayBeyondCapacityAndServesAgainOnceOneLeaves) {
  VisitorSlots slots(2);
  EXPECT_TRUE(slots.TryTake());
  EXPECT_TRUE(slots.TryTake());
  EXPECT_FALSE(slots.TryTake());
  EXPECT_EQ(slots.taken(), 2u);
  (void)slots.Release();
  EXPECT_TRUE(slots.TryTake());
  EXPECT_FALSE(slots.TryTake());
}

// A script of takes ('t', 'T' when the slots are full and turn the visitor away) and releases
// ('r'); `ends` tells, per release in order, whether it ended a burst. A burst is 3 visitors.
TEST(VisitorSlotsTest, ABurstEndsWhenTheLastOfEnoughVisitorsLeaves) {
  struct Case {
    std::size_t capacity;
    std::string script;
    std::vector<bool> ends;
  };
  const Case cases[] = {
      {4, "trtrtr", {false, false, true}},                            // one after another
      {4, "tttrrr", {false, false, true}},                            // at once
      {4, "ttrtrr", {false, false, true}},                            // overlapping
      {4, "ttttrrrr", {false, false, false, true}},                   // more ends once, at the end
      {4, "trtrtrtrtrtr", {false, false, true, false, false, true}},  // the count starts again
      {4, "ttrr", {false, false}},                                    // too few
      {4, "tttrrtrr", {false, false, false, true}},                   // the last leaves later
      {2, "ttTrr", {false, false}},                                   // turned away: no visitor
  };
  for (const Case& c : cases) {
    VisitorSlots slots(c.capacity, 3);
    std::vector<bool> ends;
    for (char step : c.script) {
      if (step == 'r') {
        ends.push_back(slots.Release());
      } else {
        EXPECT_EQ(slots.TryTake(), step == 't') << c.script;
      }
    }
    EXPECT_EQ(slots.taken(), 0u) << c.script;
    EXPECT_EQ(ends, c.ends) << c.script;
  }
}

}  // namespace
}  // namespace kx::relay
