/*
 * Holds no state: each call hands the production delay, domain and key to the trusted override
 * helper.
 */
#include "HVXAgent/regcontroller/center/CoalescingDelays.h"

#include "platform/prefs/TrustedOverrides.h"

namespace hvx::regcontroller {

double coalescingDelay(double productionSeconds) {
  return trustedDomainShortenedSeconds(kCoalescingDelayScaleDomain, kCoalescingDelayScaleKey, productionSeconds);
}

}  // namespace hvx::regcontroller
