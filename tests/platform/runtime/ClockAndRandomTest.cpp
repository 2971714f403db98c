/*
 * Checks the clock and random facades, whose results depend on process-wide state: the engine a
 * test constructs decides what the clock reads, and the seed decides the draws. Tests that seed
 * the generator reseed it from entropy at the end, so later tests do not inherit a fixed sequence.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"

namespace {

using platform::Clock;
using platform::Random;

TEST(Clock, DatesCountFromTwoThousandOne) {
  // From 1970 to 2001 there are 11323 days of 86400 seconds, which makes 978307200.
  EXPECT_EQ(Clock::unixTimeFromDate(0), 978307200.0);
  EXPECT_EQ(Clock::dateFromUnixTime(978307200.0 + 60), 60.0);
  // Constructed before the clock is read; its fixed start is 725760000 seconds after the 2001
  // reference date.
  platform::TestEngine engine;
  // 2024-01-01 00:00:00 UTC is Unix time 1704067200.
  EXPECT_EQ(Clock::unixTimeFromDate(Clock::now()), 1704067200.0);
}

TEST(Clock, TheProductionWallClockIsTheSystemsCalendar) {
  // A conversion check only: the reference date must not be off by an epoch.
  platform::ProductionEngine engine;
  const double system = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(Clock::unixTimeFromDate(Clock::now()), system, 5.0);
  const double a = Clock::monotonicNow();
  const double b = Clock::monotonicNow();
  EXPECT_LE(a, b);
}

TEST(Random, TheSameSeedGivesTheSameDraws) {
  auto draw = [] {
    std::vector<uint64_t> values;
    for (int i = 0; i < 8; ++i) values.push_back(Random::below(2592000));
    return values;
  };
  Random::seed(42);
  std::vector<uint64_t> first = draw();
  Random::seed(42);
  EXPECT_EQ(draw(), first);
  Random::seed(43);
  EXPECT_NE(draw(), first);
  Random::reseedFromEntropy();
}

struct RangeCase {
  const char* name;
  int64_t low;
  int64_t high;
};

class RandomRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RandomRange, DrawsStayInTheHalfOpenRange) {
  const RangeCase c = GetParam();
  Random::seed(7);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = Random::inRange(c.low, c.high);
    // An empty or reversed range yields its low end: 5 for (5, 5), 9 for (9, 3).
    if (c.high <= c.low) {
      ASSERT_EQ(v, c.low);
    } else {
      ASSERT_GE(v, c.low);
      ASSERT_LT(v, c.high);
    }
    seen.insert(v);
  }
  // Converted before subtracting, because the whole int64 range would overflow a signed
  // difference; unsigned wrapping still gives 4 for -2 to 2.
  const uint64_t span = c.high > c.low ? static_cast<uint64_t>(c.high) - static_cast<uint64_t>(c.low) : 0;
  if (span > 0 && span <= 4) {
    EXPECT_EQ(seen.size(), span) << "every value of a small range shows up";
  }
  Random::reseedFromEntropy();
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomRange,
                         ::testing::Values(RangeCase{"single", 0, 1}, RangeCase{"four", 0, 4},
                                           RangeCase{"around_zero", -2, 2}, RangeCase{"empty", 5, 5},
                                           RangeCase{"reversed", 9, 3}, RangeCase{"whole", INT64_MIN, INT64_MAX},
                                           RangeCase{"thirty_days", 0, 2592000}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Random, UnitAndBelowEdges) {
  // No value lies below 0, yet the call must return 0.
  EXPECT_EQ(Random::below(0), 0u);
  EXPECT_EQ(Random::below(1), 0u);
  for (int i = 0; i < 1000; ++i) {
    double u = Random::unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
