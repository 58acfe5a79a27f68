#include "host/load/timing.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vesk::load {
namespace {

std::vector<double> Range(int from, int to) {
  std::vector<double> v(static_cast<std::size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Figures worked by hand (ranks, tie correction) or from Kolmogorov's series.
TEST(CompareSamples, MatchesHandWorkedFigures) {
  const struct {
    const char* name;
    std::vector<double> a, b;
    double u, z, ks_d, ks_p, tolerance_p;
  } cases[] = {
      // Apart: U 0, variance 9/12 * 7.
      {"apart", {1, 2, 3}, {4, 5, 6}, 0, -1.96396, 1, 0.0, 1.0},
      // Ties: ranks 2,2,2 | 4 | 5.5,5.5; U = 8 - 6; variance 9/12 * (7 - 30/30).
      {"ties", {1, 1, 2}, {1, 3, 3}, 2, -1.17851, 2.0 / 3, 0.0, 1.0},
      // One value shared by all: no spread, no evidence either way.
      {"all tied", {5, 5, 5}, {5, 5, 5}, 4.5, 0, 0, 1, 1e-9},
      // A fifth of the mass shifted: D 0.2, lambda 1.4413, p 0.0314.
      {"shifted a fifth", Range(0, 100), Range(20, 120), 3200, -4.39823, 0.2, 0.0314, 0.0005},
      {"the same", Range(0, 100), Range(0, 100), 5000, 0, 0, 1, 1e-9},
  };
  for (const auto& c : cases) {
    const auto t = CompareSamples(c.a, c.b);
    ASSERT_TRUE(t) << c.name;
    EXPECT_NEAR(t->u, c.u, 1e-9) << c.name;
    EXPECT_NEAR(t->z, c.z, 1e-4) << c.name;
    EXPECT_NEAR(t->ks_d, c.ks_d, 1e-9) << c.name;
    EXPECT_NEAR(t->ks_p, c.ks_p, c.tolerance_p) << c.name;
    // The same test with the samples swapped: U from the other side, z negated.
    const auto swapped = CompareSamples(c.b, c.a);
    EXPECT_NEAR(swapped->u, c.a.size() * c.b.size() - c.u, 1e-9) << c.name;
    EXPECT_NEAR(swapped->z, -c.z, 1e-4) << c.name;
  }
  EXPECT_FALSE(CompareSamples({}, {1}));
  EXPECT_FALSE(CompareSamples({1}, {}));
}

TEST(Quantile, InterpolatesBetweenNeighboursOfTheSortedSample) {
  EXPECT_DOUBLE_EQ(Quantile({4, 1, 3, 2}, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(Quantile({4, 1, 3, 2}, 0.1), 1.3);
  EXPECT_DOUBLE_EQ(Quantile({4, 1, 3, 2}, 1.0), 4);
  EXPECT_DOUBLE_EQ(Quantile({7}, 0.9), 7);
  EXPECT_DOUBLE_EQ(Quantile({}, 0.5), 0);
}

}  // namespace
}  // namespace vesk::load
