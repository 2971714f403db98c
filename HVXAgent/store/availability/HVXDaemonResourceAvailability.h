#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/ResourceAvailability.h"

namespace hvx::store {

// The daemon's resource-availability re-scan and the delivery-space callbacks: every report ends
// in one run of the stored deliveries' account loop per priority and class, with the accounts
// that have messages waiting for the paired device. Stateless; main queue for the entries, the
// room check and store query on the serial queue of the priority, the account loop back on the
// main queue.
class HVXDaemonResourceAvailability final : public ResourceAvailability {
 public:
  // The account loop and the urgent-space handling are the stored local deliveries'
  // (HVXAgent/store/handoff).
  static std::shared_ptr<HVXDaemonResourceAvailability> create();

  static const Numbers& defaultPriorities();  // 200, 100
  static const Classes& defaultClasses();     // 1, 0, 2

  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const Strings& identifiers, const std::optional<Numbers>& priorities,
      const std::optional<Classes>& dataProtectionClasses) override;
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClassesMessageTypes(
      const Strings& identifiers, const std::optional<Numbers>& priorities,
      const std::optional<Classes>& dataProtectionClasses, const std::optional<Numbers>& messageTypes) override;
  void _resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass(const Strings& identifiers,
                                                                             int64_t priority,
                                                                             uint32_t dataProtectionClass) override;
  void _resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClassMessageTypes(
      const Strings& identifiers, int64_t priority, uint32_t dataProtectionClass,
      const std::optional<Numbers>& messageTypes) override;

  void deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
      uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes) override;
  void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(
      int64_t priority, uint32_t dataProtectionClass) override;
  void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
      int64_t priority, uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes) override;

 private:
  // `overCloud`: the message-types form, which asks for room on the cloud connection.
  void rescanLists(const Strings& identifiers, const std::optional<Numbers>& priorities,
                   const std::optional<Classes>& dataProtectionClasses, const std::optional<Numbers>& messageTypes,
                   bool overCloud);
  void rescanOne(const Strings& identifiers, int64_t priority, uint32_t dataProtectionClass,
                 const std::optional<Numbers>& messageTypes, bool overCloud);
};

// Installs it as the process's ResourceAvailability (hvx::Instances).
void installResourceAvailabilityFactory();

}  // namespace hvx::store
