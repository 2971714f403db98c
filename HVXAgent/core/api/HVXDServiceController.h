#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/HVXDService.h"
#include "platform/instances/SharedInstance.h"

// The daemon's catalogue of services: every definition of the platform's service dictionaries,
// indexed by identifier, service name and push topic, and the sub-services a paired device
// reports under one of its super services. Every lookup ignores case (ASCII).
//
// The lookups may run on any queue, the priority queues included, while the catalogue changes
// on the main queue. It posts "_kHVXDServiceControllerServicesRemovedNotification" (with the
// removed names under "RemovedServices") before it unloads sub-services and
// "_kHVXDServiceControllerServicesChangedNotification" after it loads new ones.
class HVXDServiceController : public hvx::SharedInstance<HVXDServiceController> {
 public:
  using ServicePointer = std::shared_ptr<HVXDService>;

  virtual ~HVXDServiceController() = default;

  // The service whose identifier / service name / push topic equals the text ignoring case;
  // null when there is none or no text is given.
  virtual ServicePointer serviceWithIdentifier(std::optional<std::string_view> identifier) const = 0;
  virtual ServicePointer serviceWithName(std::optional<std::string_view> name) const = 0;
  virtual ServicePointer serviceWithPushTopic(std::optional<std::string_view> pushTopic) const = 0;

  // Every loaded service, sub-services included, in no particular order.
  virtual std::vector<ServicePointer> allServices() const = 0;
  // The lower-cased push topics of every loaded service.
  virtual std::vector<std::string> allServicesStrings() const = 0;
  // The services of one ad-hoc type (each once, in no particular order); empty when none.
  virtual std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t adHocServiceType) const = 0;
  // The services of ad-hoc type 0.
  virtual std::vector<ServicePointer> allPrimaryServices() const = 0;

  // A paired device reports the sub-services it runs under the super service (a push topic or
  // identifier, as the device gives it). Main queue.
  virtual void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>& subServices,
                                                         const std::string& superService,
                                                         const std::string& deviceUniqueID) = 0;
};
