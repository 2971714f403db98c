/*
 * Turns seconds since 2001 into a GMT day of month, hour and minute by integer arithmetic alone,
 * with no time zone database or shared state.
 */
#include "HVXAgent/metrics/GMTDateFields.h"

#include <cmath>
#include <cstdint>

namespace hvx::metrics {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr double kMillionYears = 1e6 * 365.25 * 86400;
constexpr int64_t kDaysFrom1970To2001 = 11323;

// The day of the month of a count of days since 1970-01-01 (proleptic Gregorian calendar).
int dayOfMonthFromDays(int64_t days) {
  // Counts from a 1 March, so a leap day ends its year. Day 11323 becomes 730791: era 5, day of
  // era 306, month 10, result 1.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  return static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
}

}  // namespace

std::optional<GMTDateFields> GMTDateFields::fromDate(double date) {
  // Must precede the cast, which is undefined for NaN or values beyond int64_t.
  if (!std::isfinite(date) || std::fabs(date) > kMillionYears) return std::nullopt;
  const int64_t seconds = static_cast<int64_t>(std::floor(date));
  int64_t days = seconds / kSecondsPerDay;
  int64_t secondOfDay = seconds % kSecondsPerDay;
  // Division truncates toward zero: -1 gives second 86399 of day -1, 23:59 on the 31st.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    days -= 1;
  }
  GMTDateFields fields;
  fields.dayOfMonth = dayOfMonthFromDays(days + kDaysFrom1970To2001);
  fields.hour = static_cast<int>(secondOfDay / 3600);
  fields.minute = static_cast<int>(secondOfDay % 3600 / 60);
  return fields;
}

}  // namespace hvx::metrics
