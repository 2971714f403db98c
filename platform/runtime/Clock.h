#pragma once

namespace platform {

// Every read of the time goes through here, so that the test engine's virtual clock drives
// timers and dates alike. Dates are seconds since 2001-01-01 00:00:00 UTC, as doubles.
class Clock {
 public:
  static constexpr double kUnixTimeOfReferenceDate = 978307200.0;  // 2001-01-01 in Unix time

  // Wall-clock time as a date. Jumps when the calendar is set. Any thread.
  static double now();

  // The wall clock of the installed engine, else the host's calendar. Unlike now() it never
  // creates the default engine, so that a line logged before any engine runs starts no thread;
  // on the test engine it is the test's calendar. Any thread.
  static double nowForLog();

  // Seconds on a clock that only moves forward (its start is arbitrary); it stops while the
  // machine is suspended. Any thread.
  static double monotonicNow();

  static double unixTimeFromDate(double date) { return date + kUnixTimeOfReferenceDate; }
  static double dateFromUnixTime(double unixTime) { return unixTime - kUnixTimeOfReferenceDate; }
};

}  // namespace platform
