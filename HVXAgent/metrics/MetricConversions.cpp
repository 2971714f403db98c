/*
 * Turns doubles and floats into the integer and float types of metric fields, testing the range
 * before each cast because an out-of-range cast is undefined in C++. The functions hold no state;
 * the milliseconds conversion ends in the unsigned 64-bit one and so shares its clamping.
 */
#include "HVXAgent/metrics/MetricConversions.h"

#include <cmath>
#include <limits>

namespace hvx::metrics {

namespace {

// Exact powers of two, so the comparisons below are exact.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoTo31 = 2147483648.0;

}  // namespace

uint64_t MetricConversions::unsigned64FromDouble(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The test is >= because 2^64 itself no longer fits, and the largest uint64_t has no exact
  // double to compare with.
  if (value >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

uint32_t MetricConversions::unsigned32FromDouble(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= kTwoTo32) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

int32_t MetricConversions::signed32FromDouble(double value) {
  if (std::isnan(value)) return 0;
  // 3e9 gives 2147483647; -2.9 passes both tests and is cut to -2.
  if (value >= kTwoTo31) return std::numeric_limits<int32_t>::max();
  if (value <= -kTwoTo31) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

float MetricConversions::floatFromDouble(double value) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (value > kFloatMax) return std::numeric_limits<float>::infinity();
  if (value < -kFloatMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN stays NaN
}

// Negative values also move upwards: -31.2 gives -30.
double MetricConversions::roundedUpToTen(double value) { return std::ceil(value / 10.0) * 10.0; }

uint64_t MetricConversions::millisecondsFromSeconds(float seconds) {
  const float milliseconds = seconds * 1000.0f;
  return unsigned64FromDouble(static_cast<double>(std::round(milliseconds)));
}

}  // namespace hvx::metrics
