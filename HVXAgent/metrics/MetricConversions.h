#pragma once

#include <cstdint>

namespace hvx::metrics {

// The conversions metric fields apply to durations and numbers. A double never reaches an
// integer type out of its range: not-a-number reads as 0 and values beyond a type's range take
// its nearest end, so a negative duration reports 0 rather than undefined behaviour.
class MetricConversions {
 public:
  // Truncated towards zero, then clamped to the type's range (NaN: 0).
  static uint64_t unsigned64FromDouble(double value);
  static uint32_t unsigned32FromDouble(double value);
  static int32_t signed32FromDouble(double value);

  // The value as a float; beyond the float range it becomes an infinity of its sign.
  static float floatFromDouble(double value);

  // The ceiling of value/10, times 10: 0.1 gives 10, 20 stays 20, 31.2 gives 40.
  static double roundedUpToTen(double value);

  // Seconds held as a float, times 1000 in float arithmetic, rounded to the nearest integer
  // (halves away from zero) and clamped to unsigned: 0.25 gives 250, 0.1234 gives 123.
  static uint64_t millisecondsFromSeconds(float seconds);
};

}  // namespace hvx::metrics
