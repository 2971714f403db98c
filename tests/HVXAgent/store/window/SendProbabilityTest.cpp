/*
 * Checks the probability calculation as a plain function of the window list, the current time and
 * the last roll, with no window object, store or engine. A table of cases is run through one loop,
 * and a second test covers the UTC day arithmetic that the calculation depends on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/window/NonUrgentSendProbability.h"
#include "platform/log/Logger.h"
#include "platform/value/Value.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

constexpr double kDay = 86400;
// 2026-01-01 00:00:00 UTC as seconds since 2001.
constexpr double kMidnight = 788918400;

// Takes ready-made values so that a case can put a string or an integer where a number of another
// kind is usual; the overload below serves the ordinary cases.
Value window(Value start, Value end, Value probability) {
  ValueDictionary w;
  w.set("start-time", std::move(start));
  w.set("end-time", std::move(end));
  w.set("probability", std::move(probability));
  return Value(std::move(w));
}
Value window(int64_t start, int64_t end, double probability) {
  return window(Value(start), Value(end), Value(probability));
}
Value list(std::vector<Value> windows) { return Value(Value::Array(windows.begin(), windows.end())); }

struct Case {
  const char* name;
  std::optional<Value> windows;
  int64_t now;                       // seconds into the day of kMidnight
  std::optional<double> lastAttempt;  // seconds from kMidnight (negative: the day before)
  double expected;
};

TEST(SendProbabilityTest, WindowsClampsAndTheLastRoll) {
  // Has bounds that match but no probability. The search must go on to the next window and return
  // its 0.5, not stop here with the default of 1.
  ValueDictionary partial;
  partial.set("start-time", Value(int64_t{0}));
  partial.set("end-time", Value(int64_t{86399}));
  // Both bounds belong to the window: 3600 and 7200 give 0.25, 7201 gives 1. Windows are tried in
  // list order, so 5000, which lies in both 0 to 9000 and 4000 to 6000, takes the first one's
  // 0.25. A last roll forces 0 only if it fell on the same UTC day and inside the matching window:
  // 4000 does, 100 is outside it, and 4000 a day earlier is on another day.
  const std::vector<Case> cases = {
      {"no list in the bag", std::nullopt, 5000, std::nullopt, 1.0},
      {"a list of another kind", Value(std::string("windows")), 5000, std::nullopt, 1.0},
      {"outside every window", list({window(0, 3600, 0.25)}), 3601, std::nullopt, 1.0},
      {"on the start second", list({window(3600, 7200, 0.25)}), 3600, std::nullopt, 0.25},
      {"on the end second", list({window(3600, 7200, 0.25)}), 7200, std::nullopt, 0.25},
      {"one past the end", list({window(3600, 7200, 0.25)}), 7201, std::nullopt, 1.0},
      {"start after end never matches", list({window(7200, 3600, 0.25)}), 5000, std::nullopt, 1.0},
      {"1.5 counts as 1", list({window(0, 86399, 1.5)}), 5000, std::nullopt, 1.0},
      {"-0.2 counts as 0", list({window(0, 86399, -0.2)}), 5000, std::nullopt, 0.0},
      {"an integer probability", list({window(Value(int64_t{0}), Value(int64_t{86399}), Value(int64_t{0}))}), 5000,
       std::nullopt, 0.0},
      {"the first matching window wins", list({window(0, 9000, 0.25), window(4000, 6000, 0.75)}), 5000,
       std::nullopt, 0.25},
      {"an element that is no dictionary is skipped", list({Value(int64_t{3}), window(0, 9000, 0.25)}), 5000,
       std::nullopt, 0.25},
      {"a window without probability is skipped", list({Value(partial), window(0, 9000, 0.5)}), 5000, std::nullopt,
       0.5},
      {"a start-time of another kind is skipped",
       list({window(Value(std::string("0")), Value(int64_t{9000}), Value(0.1)), window(0, 9000, 0.5)}), 5000,
       std::nullopt, 0.5},
      {"the last roll in this window today forces 0", list({window(3600, 7200, 0.25)}), 5000, 4000.0, 0.0},
      {"the last roll today outside the window", list({window(3600, 7200, 0.25)}), 5000, 100.0, 0.25},
      {"the same seconds the day before do not count", list({window(3600, 7200, 0.25)}), 5000, 4000.0 - kDay, 0.25},
      {"no roll yet is not a roll at midnight", list({window(0, 3600, 0.25)}), 1800, std::nullopt, 0.25},
      {"a roll at midnight today is in a window from 0", list({window(0, 3600, 0.25)}), 1800, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // An absent roll stays absent, while 0.0 becomes a roll at exactly midnight; the last two
    // cases differ only in this and expect 0.25 and 0.
    const std::optional<double> last =
        c.lastAttempt ? std::optional<double>(kMidnight + *c.lastAttempt) : std::nullopt;
    EXPECT_DOUBLE_EQ(hvx::store::nonUrgentInternetSendProbability(c.windows, kMidnight + c.now, last), c.expected)
        << c.name;
  }
}

// Fractions round down, so half a second before midnight is still second 86399, and the day number
// rises exactly at midnight. Rounding down matters for negative dates too: -1 is the last second
// of the day before, 86399, where a plain remainder would give -1.
TEST(SendProbabilityTest, SecondsIntoTheUTCDay) {
  EXPECT_EQ(hvx::store::secondsIntoUTCDay(kMidnight), 0);
  EXPECT_EQ(hvx::store::secondsIntoUTCDay(kMidnight + kDay - 0.5), 86399);
  EXPECT_EQ(hvx::store::secondsIntoUTCDay(kMidnight + kDay), 0);
  EXPECT_EQ(hvx::store::utcDayNumber(kMidnight + kDay) - hvx::store::utcDayNumber(kMidnight + kDay - 1), 1);
  // Before 2001 too: a negative date still falls into its day.
  EXPECT_EQ(hvx::store::secondsIntoUTCDay(-1), 86399);
}

}  // namespace
