#pragma once

namespace platform {

// Every read of the time goes through here, so that the test engine's virtual clock drives
// timers and dates alike. Dates are seconds since 2001-01-01 00:00:00 UTC, as doubles.
class Clock {
 public:
  static constexpr double kUnixTimeOfReferenceDate = 978307200.0;  // 2001-01-01 in Unix time

  // Wall-clock time as a date. Jumps when the calendar is set. Any thread.
  static double now();

  // Seconds on a clock that only moves forward (its start is arbitrary); it stops while the
  // machine is suspended. Any thread.
  static double monotonicNow();

  static double unixTimeFromDate(double date) { return date + kUnixTimeOfReferenceDate; }
  static double dateFromUnixTime(double unixTime) { return unixTime - kUnixTimeOfReferenceDate; }
};

}  // namespace platform
