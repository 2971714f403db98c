#pragma once

#include <cstdint>

// The process's offset that turns monotonic seconds × 2^32 into 32.32 fixed-point NTP time:
// (wall-clock seconds since 1970 + 2208988800 − monotonic seconds) × 2^32, computed once on
// first use. The wall clock is read twice between three monotonic readings and the reading
// with the shorter bracket is used. Any thread.
uint64_t HVXNTPTimeOffset();

namespace hvx {

// The computation itself, over the readings given in the order they were taken: monotonic m0,
// wall w1, monotonic m1, wall w2, monotonic m2 (seconds). Pure.
uint64_t ntpTimeOffsetFromReadings(double m0, double unixWall1, double m1, double unixWall2, double m2);

}  // namespace hvx
