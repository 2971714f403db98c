// Which relay events are reported, by GMT calendar, initiator flag and build, and how their
// duration is rounded.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HVXAgent/metrics/GMTDateFields.h"
#include "tests/HVXAgent/metrics/QMTLoggingFixture.h"

namespace hvxtest {
namespace {

// Wraps the long relay operation so that a test varies just the initiator flag and the duration.
class RelayEventTest : public QMTLoggingFixture {
 protected:
  // Reports one relay event and gives the records the metrics service received for it.
  std::vector<platform::RecordedMetric> report(const hvx::Value& isInitiator, const hvx::Value& duration = {}) {
    // Removes the records and container requests of earlier reports, so the result belongs to this
    // event alone.
    library_->clear();
    // Event type 1 is given because an event without one is dropped. The other arguments stay
    // empty, and empty ones leave no field in the record.
    logging_
        ->HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
            1, {}, duration, {}, {}, {}, {}, isInitiator, {}, {}, std::nullopt, std::nullopt);
    return drain();
  }
};

struct SamplingCase {
  const char* what;
  double date;
  // A Value and not a bool, because the flag may be missing or arrive as a number. A missing flag
  // switches the sampling off: the event at 23:57 is still reported.
  hvx::Value isInitiator;
  // An internal install reports regardless of day and time, as with the initiator on an odd day at
  // 00:01.
  bool internalInstall;
  bool reported;
};

TEST_F(RelayEventTest, SamplingByGMTDayParityAndTheWindowAroundMidnight) {
  // Outside internal installs an initiator reports on even days of the month and a responder on
  // odd ones, and neither from 23:55:00 to 00:05:59. Parity follows the day of the month, not a
  // running count of days: 29 February and 1 March are both odd, so a responder reports on two
  // days in a row.
  const SamplingCase cases[] = {
      {"initiator, even day, noon", gmtDate(2024, 3, 14, 12, 0), true, false, true},
      {"responder, even day, noon", gmtDate(2024, 3, 14, 12, 0), false, false, false},
      {"initiator, odd day, noon", gmtDate(2024, 3, 15, 12, 0), true, false, false},
      {"responder, odd day, noon", gmtDate(2024, 3, 15, 12, 0), false, false, true},
      {"initiator, even day, 23:55", gmtDate(2024, 3, 14, 23, 55), true, false, false},
      {"responder, odd day, 23:59:59", gmtDate(2024, 3, 15, 23, 59, 59), false, false, false},
      {"initiator, even day, 00:00", gmtDate(2024, 3, 14, 0, 0), true, false, false},
      {"initiator, even day, 00:05", gmtDate(2024, 3, 14, 0, 5), true, false, false},
      {"initiator, even day, 00:05:59", gmtDate(2024, 3, 14, 0, 5, 59), true, false, false},
      {"initiator, even day, 23:54:59", gmtDate(2024, 3, 14, 23, 54, 59), true, false, true},
      {"initiator, even day, 00:06", gmtDate(2024, 3, 14, 0, 6), true, false, true},
      {"responder, odd day, 00:06", gmtDate(2024, 3, 15, 0, 6), false, false, true},
      {"responder, even day, 23:54", gmtDate(2024, 3, 14, 23, 54), false, false, false},
      {"no initiator flag, at 23:57", gmtDate(2024, 3, 15, 23, 57), {}, false, true},
      {"internal build, initiator, odd day, at 00:01", gmtDate(2024, 3, 15, 0, 1), true, true, true},
      {"internal build, responder, even day", gmtDate(2024, 3, 14, 12, 0), false, true, true},
      {"initiator as the number 1, even day", gmtDate(2024, 3, 14, 12, 0), 1, false, true},
      {"initiator as the number 0 (responder), odd day", gmtDate(2024, 3, 15, 12, 0), 0, false, true},
      {"responder, 29 February, odd", gmtDate(2024, 2, 29, 12, 0), false, false, true},
      {"responder, 1 March, odd as well", gmtDate(2024, 3, 1, 12, 0), false, false, true},
      {"initiator, 31 December 2000 (before the reference date)", gmtDate(2000, 12, 31, 12, 0), true, false, false},
      {"initiator, 30 December 2000", gmtDate(2000, 12, 30, 12, 0), true, false, true},
  };
  for (const SamplingCase& sample : cases) {
    // The same logging object serves all samples, so it has to read the clock and the install kind
    // anew for each event.
    engine_.setWallClock(sample.date);
    internalInstall_ = sample.internalInstall;
    EXPECT_EQ(report(sample.isInitiator).size(), sample.reported ? 1u : 0u) << sample.what;
  }
}

TEST_F(RelayEventTest, ADroppedSampleQueuesNothing) {
  // The 15th is odd, so an initiator is sampled out. No container may be requested, unlike for a
  // missing event type, which is noticed only after the container was obtained.
  engine_.setWallClock(gmtDate(2024, 3, 15, 12, 0));
  report(true);
  EXPECT_TRUE(library_->containerRequests().empty());
}

// The duration is a Value so that integers and doubles can both be tried, and the result is the
// unsigned 64-bit number found in the record.
struct DurationCase {
  const char* what;
  hvx::Value duration;
  bool internalInstall;
  uint64_t reported;
};

TEST_F(RelayEventTest, DurationIsRoundedUpToTenOutsideInternalBuildsAndClamped) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A customer build rounds up to the next multiple of ten: 31.2 gives 40, 0.01 gives 10, and 30
  // stays 30. An internal build reports 31.2 as 31. Negative values and NaN become 0 and too large
  // ones the 64-bit maximum, since converting such doubles directly to an integer is undefined in
  // C++.
  const DurationCase cases[] = {
      {"31.2 on a customer build", 31.2, false, 40},
      {"31.2 on an internal build", 31.2, true, 31},
      {"exactly 30", 30.0, false, 30},
      {"the integer 31", 31, false, 40},
      {"0", 0, false, 0},
      {"0.01", 0.01, false, 10},
      {"negative, customer", -15.0, false, 0},
      {"negative, internal", -0.5, true, 0},
      {"not a number", std::nan(""), false, 0},
      {"infinity", std::numeric_limits<double>::infinity(), false, kMax},
      {"beyond 64 bits", 1e30, true, kMax},
  };
  for (const DurationCase& sample : cases) {
    internalInstall_ = sample.internalInstall;
    // The empty initiator flag keeps the sampling out of the way, so a record arrives whatever the
    // clock says.
    const auto submitted = report({}, sample.duration);
    ASSERT_EQ(submitted.size(), 1u) << sample.what;
    // Lists the whole record: only the two values that were given appear as fields.
    const platform::RecordedMetric expected{
        0x15000d, "QMTHVXTrexa", {{"eventType", 1}, {"duration", sample.reported}}};
    EXPECT_EQ(submitted[0], expected) << sample.what;
  }
}

struct CalendarCase {
  // Seconds from the reference date: 0 reads as day 1 at 00:00 and -0.5 as day 31 at 23:59.
  double date;
  int dayOfMonth;
  int hour;
  int minute;
};

TEST(GMTDateFieldsTest, ReadsTheGregorianDayHourAndMinute) {
  // Fractions must round down on both sides of zero. Adding 0.999 to 23:59:59 may not reach the
  // next day, and -0.5 cut towards zero would wrongly give day 1.
  const CalendarCase cases[] = {
      {0, 1, 0, 0},
      {gmtDate(2024, 2, 29, 23, 59, 59), 29, 23, 59},
      {gmtDate(2024, 2, 29, 23, 59, 59) + 0.999, 29, 23, 59},
      {gmtDate(2000, 2, 29, 0, 0), 29, 0, 0},
      {-0.5, 31, 23, 59},
      {gmtDate(1900, 3, 1, 6, 7), 1, 6, 7},
      {gmtDate(2100, 12, 31, 13, 14), 31, 13, 14},
  };
  for (const CalendarCase& sample : cases) {
    const auto fields = hvx::metrics::GMTDateFields::fromDate(sample.date);
    // The result is empty for dates that can't be read, so it is checked before the fields are
    // used.
    ASSERT_TRUE(fields) << sample.date;
    EXPECT_EQ(fields->dayOfMonth, sample.dayOfMonth) << sample.date;
    EXPECT_EQ(fields->hour, sample.hour) << sample.date;
    EXPECT_EQ(fields->minute, sample.minute) << sample.date;
  }
  // NaN, infinity and numbers far beyond any calendar must give an empty result instead of made-up
  // fields.
  for (double unreadable : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_FALSE(hvx::metrics::GMTDateFields::fromDate(unreadable)) << unreadable;
  }
}

}  // namespace
}  // namespace hvxtest
