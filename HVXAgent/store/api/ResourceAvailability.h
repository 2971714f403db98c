#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

namespace hvx::store {

// Turns "messages can move again" into work for the stored deliveries of the paired device:
// the room reports of the paired-device delivery controller and the usage-budget service's
// reports of available resources. halvixd installs it; the daemon's delivery-controller delegate
// callbacks and the message pipeline's re-scan reach it. Main queue, every operation.
class ResourceAvailability : public hvx::SharedInstance<ResourceAvailability> {
 public:
  using Strings = std::vector<std::string>;
  using Numbers = std::vector<int64_t>;
  using Classes = std::vector<uint32_t>;

  virtual ~ResourceAvailability() = default;

  // The re-scan over lists: for each priority (none or empty: 200, 100), and within it each
  // class (none or empty: 1, 0, 2), the single form with the same identifiers and types.
  virtual void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const Strings& identifiers, const std::optional<Numbers>& priorities,
      const std::optional<Classes>& dataProtectionClasses) = 0;
  virtual void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClassesMessageTypes(
      const Strings& identifiers, const std::optional<Numbers>& priorities,
      const std::optional<Classes>& dataProtectionClasses, const std::optional<Numbers>& messageTypes) = 0;

  // One priority and class: the accounts of the services listing any of the identifiers, and
  // the accounts the stores name as having waiting non-urgent messages, go through the stored
  // deliveries' account loop, when the paired device has room (its local connection; with
  // message types, its cloud connection).
  virtual void _resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass(const Strings& identifiers,
                                                                                     int64_t priority,
                                                                                     uint32_t dataProtectionClass) = 0;
  virtual void _resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClassMessageTypes(
      const Strings& identifiers, int64_t priority, uint32_t dataProtectionClass,
      const std::optional<Numbers>& messageTypes) = 0;

  // The room reports of the paired-device delivery controller, for the default paired device.
  virtual void deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
      uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes) = 0;
  virtual void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(
      int64_t priority, uint32_t dataProtectionClass) = 0;
  virtual void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
      int64_t priority, uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes) = 0;
};

}  // namespace hvx::store
