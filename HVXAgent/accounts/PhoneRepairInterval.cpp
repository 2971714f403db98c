#include "HVXAgent/accounts/PhoneRepairInterval.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hvx::accounts {

PhoneRepairInterval phoneRepairIntervalForCount(double base, double max, int64_t count) {
  const int64_t exponent = std::max<int64_t>(count, 0);
  PhoneRepairInterval result;
  // 2^exponent itself as a whole number only while it fits in a signed 64-bit integer.
  result.multiplier = exponent < 63 ? (int64_t{1} << exponent) : std::numeric_limits<int64_t>::max();
  // ldexp saturates to infinity for large exponents; the exponent is bounded first so that it
  // fits the int parameter.
  const double product = base * std::ldexp(1.0, static_cast<int>(std::min<int64_t>(exponent, 4096)));
  result.interval = product < max ? product : max;
  return result;
}

}  // namespace hvx::accounts
