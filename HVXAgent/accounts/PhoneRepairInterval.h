#pragma once

#include <cstdint>

namespace hvx::accounts {

// One step of the phone-number repair back-off.
struct PhoneRepairInterval {
  double interval = 0;     // seconds until the next firing
  int64_t multiplier = 0;  // 2^count as a whole number, INT64_MAX once that no longer fits
};

// base x 2^count, or `max` when that is not below `max`. The product is formed in floating
// point, so a count of 63 and above (where 2^count leaves the 64-bit range) gives `max` rather
// than an overflow; a negative count counts as 0. `base` and `max` are expected finite and above
// 0. Any thread.
PhoneRepairInterval phoneRepairIntervalForCount(double base, double max, int64_t count);

}  // namespace hvx::accounts
