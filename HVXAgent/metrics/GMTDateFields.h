#pragma once

#include <optional>

namespace hvx::metrics {

// The Gregorian day of the month, hour and minute of a date in the GMT time zone.
struct GMTDateFields {
  int dayOfMonth = 1;  // 1..31
  int hour = 0;        // 0..23
  int minute = 0;      // 0..59

  // The fields of a date (seconds since 2001-01-01 00:00:00 GMT); absent for a date that is not
  // finite or lies more than a million years away.
  static std::optional<GMTDateFields> fromDate(double date);
};

}  // namespace hvx::metrics
