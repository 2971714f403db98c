#include "HVXAgent/regcontroller/center/CoalescingDelays.h"

#include <cmath>
#include <optional>

#include "platform/prefs/TrustedOverrides.h"
#include "platform/value/Value.h"

namespace hvx::regcontroller {

double coalescingDelay(double productionSeconds) {
  const std::optional<Value> value = trustedDomainValueForKey(kCoalescingDelayScaleDomain, kCoalescingDelayScaleKey);
  if (!value) return productionSeconds;
  std::optional<double> scale;
  if (const std::optional<double> real = value->doubleValue()) {
    scale = real;
  } else if (const std::optional<int64_t> integer = value->int64Value()) {
    scale = static_cast<double>(*integer);
  }
  if (!scale || !std::isfinite(*scale) || *scale <= 0 || *scale > 1) return productionSeconds;
  return productionSeconds * *scale;
}

}  // namespace hvx::regcontroller
