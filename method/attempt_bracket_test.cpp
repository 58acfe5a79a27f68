/*
 * Checks that an AttemptBracket counts one attempt in activeThreadCount only while Entry runs, for
 * both end orders and for an early and a late return.
 */
#include <gtest/gtest.h>

#include "method/lifecycle.h"

namespace {

// An entry's shape: an early return and a late one, both inside the bracket.
std::int32_t Entry(AttemptBracket::EndOrder order, bool early, std::int32_t* countInside) {
  const AttemptBracket bracket(order);
  *countInside = activeThreadCount.load();
  if (early) return -1;
  return 0;
}

TEST(AttemptBracket, CountsTheAttemptOnlyWhileItRunsWhicheverWayItReturns) {
  const std::int32_t before = activeThreadCount.load();
  for (const auto order : {AttemptBracket::EndOrder::kCountThenGroup, AttemptBracket::EndOrder::kGroupThenCount}) {
    for (const bool early : {true, false}) {
      std::int32_t inside = 0;
      Entry(order, early, &inside);
      EXPECT_EQ(inside, before + 1) << (early ? "early return" : "late return");
      // Each of the four cases must leave the count where it began.
      EXPECT_EQ(activeThreadCount.load(), before) << (early ? "early return" : "late return");
    }
  }
}

}  // namespace
