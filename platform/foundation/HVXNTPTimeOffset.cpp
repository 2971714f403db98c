/*
 * Samples the wall and monotonic clocks alternately, once per process, and converts the
 * better-matched pair into a fixed-point offset.
 */
#include "platform/foundation/HVXNTPTimeOffset.h"

#include "platform/runtime/Clock.h"

namespace hvx {
namespace {

constexpr double kNTPSecondsBefore1970 = 2208988800.0;
constexpr double kNTPFractionUnit = 4294967296.0;  // 2^32

}  // namespace

uint64_t ntpTimeOffsetFromReadings(double m0, double unixWall1, double m1, double unixWall2, double m2) {
  // Each wall reading is paired with the middle of its bracket; the narrower bracket is closer.
  const bool firstIsCloser = (m1 - m0) <= (m2 - m1);
  // With m0 = 10, m1 = 12 and m2 = 13 the brackets are 2 and 1, so unixWall2 is paired with 12.5;
  // a tie takes the first reading.
  const double wall = firstIsCloser ? unixWall1 : unixWall2;
  const double monotonic = firstIsCloser ? (m0 + m1) / 2 : (m1 + m2) / 2;
  const double offset = (wall + kNTPSecondsBefore1970 - monotonic) * kNTPFractionUnit;
  // Converting a negative double to an unsigned integer is undefined, so such offsets become 0.
  return offset <= 0 ? 0 : static_cast<uint64_t>(offset);
}

}  // namespace hvx

uint64_t HVXNTPTimeOffset() {
  // The static's initialiser runs once even under concurrent first calls; later wall-clock changes
  // leave the offset as it is.
  static const uint64_t offset = [] {
    const double m0 = platform::Clock::monotonicNow();
    const double w1 = platform::Clock::unixTimeFromDate(platform::Clock::now());
    const double m1 = platform::Clock::monotonicNow();
    const double w2 = platform::Clock::unixTimeFromDate(platform::Clock::now());
    const double m2 = platform::Clock::monotonicNow();
    return hvx::ntpTimeOffsetFromReadings(m0, w1, m1, w2, m2);
  }();
  return offset;
}
