/*
 * Passes a resource-availability report on to the shared ResourceAvailability, narrowing the
 * 64-bit classes to the 32-bit ones it takes; without such an instance the report is logged and
 * dropped, not kept for later.
 */
#include "HVXAgent/store/availability/ResourceAvailabilityForwarding.h"

#include <memory>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/store/api/ResourceAvailability.h"

namespace hvx::store {

void forwardResourceAvailabilityChanged(const std::vector<std::string>& identifiers,
                                        const std::optional<std::vector<int64_t>>& priorities,
                                        const std::optional<std::vector<uint64_t>>& dataProtectionClasses) {
  std::shared_ptr<ResourceAvailability> availability = ResourceAvailability::sharedInstance();
  if (!availability) {
    logNotYetAvailable("HVXDaemon", "_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses");
    return;
  }
  // Stays nullopt when the caller gave no list, so absent is not turned into empty. {1,
  // 4294967296} becomes {1}, the second value being one past UINT32_MAX.
  std::optional<ResourceAvailability::Classes> classes;
  if (dataProtectionClasses) {
    classes.emplace();
    for (uint64_t value : *dataProtectionClasses) {
      // Classes are 32-bit; anything larger names no class.
      if (value <= UINT32_MAX) classes->push_back(static_cast<uint32_t>(value));
    }
  }
  availability->_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(identifiers, priorities,
                                                                                           classes);
}

}  // namespace hvx::store
