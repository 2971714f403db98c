#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/SubServicesMapCoding.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "platform/value/Value.h"

namespace hvx::core {

// The daemon's catalogue of services (::HVXDServiceController gives the lookups). At creation it
// loads every definition of HVXServiceDictionaries() and indexes it by identifier, service name
// and push topic, each folded to lower case (ASCII). It also keeps sub-services: the names a
// paired device reports under one of its super services, loaded as copies of the super
// service's definition, persisted per device in the preference domain
// "com.vexlo.hvx.subservices" and loaded again at the next start.
//
// Threads: the catalogue changes only on the main queue (creation, updateSubServices...). The
// lookups may run on any queue, the priority queues included, while a change runs: the indexes
// are guarded by one reader-writer lock, and no lock is held while a service or a notification
// poster is called.
class HVXDServiceController final : public ::HVXDServiceController,
                                    public std::enable_shared_from_this<HVXDServiceController> {
 public:
  using SubServicesByTopic = hvx::SubServicesByTopic;      // super-service push topic -> names
  using DeviceSubServicesMap = hvx::DeviceSubServicesMap;  // device unique ID -> its topics

  // Posts a process-wide notification with the catalogue as object and an optional user
  // information dictionary. The daemon points it at the notification centre; until then the
  // notifications go nowhere. Called on the queue of the change (main), with no lock held.
  using NotificationPoster = std::function<void(std::string_view name, const HVXDServiceController& object,
                                                const std::optional<hvx::ValueDictionary>& userInfo)>;

  // Makes a registry and loads the definitions and the stored sub-services (the factory the
  // daemon installs for sharedInstance). Never null. Main queue (the daemon's start-up); asks the
  // pairing manager for the paired devices on the way.
  static std::shared_ptr<HVXDServiceController> create();

  // Sets the process's notification poster (empty: post nowhere). Any thread.
  static void setNotificationPoster(NotificationPoster poster);

  // ---- ::HVXDServiceController: lookups, any queue ----
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> identifier) const override;
  ServicePointer serviceWithName(std::optional<std::string_view> name) const override;
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> pushTopic) const override;
  std::vector<ServicePointer> allServices() const override;
  std::vector<std::string> allServicesStrings() const override;
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t adHocServiceType) const override;
  std::vector<ServicePointer> allPrimaryServices() const override;

  // ---- changes: main queue ----

  // A paired device reports the sub-services it has under the super service with this push
  // topic: records them for the device, persists the map, unloads the names no device uses any
  // more and loads the new ones, posting "_kHVXDServiceControllerServicesRemovedNotification"
  // before unloading and "_kHVXDServiceControllerServicesChangedNotification" after loading. An
  // unknown super topic or a device that is not paired is logged and ignored; nothing is
  // reported to the caller.
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>& subServices,
                                                 const std::string& superTopic,
                                                 const std::string& deviceUniqueID) override;

  // The sub-services recorded per paired device (a copy). Any queue.
  DeviceSubServicesMap deviceIDToSubServicesMap() const;

  HVXDServiceController(const HVXDServiceController&) = delete;
  HVXDServiceController& operator=(const HVXDServiceController&) = delete;

 private:
  HVXDServiceController() = default;

  void _loadServices();
  ServicePointer _loadServiceWithDictionary(const hvx::ValueDictionary& dictionary);
  void _unloadServiceWithName(const std::string& name);
  // True when the sub-service was newly loaded; the completion is not called when the super
  // service is missing.
  void _loadSubServiceWithNameUsingServiceCompletionBlock(const std::string& name, const std::string& superTopic,
                                                          const std::function<void(bool)>& completion);
  void _loadSubServices();
  void _saveSubServices();
  SubServicesByTopic _combinedServicesForAllDevices() const;
  bool _anyDeviceUsingSubServiceSuperService(const std::string& name, const std::string& superTopic) const;
  void _updateSubServicesForDeviceSuperServiceNewSubservices(const std::string& deviceID,
                                                              const std::string& superTopic,
                                                              const std::vector<std::string>& newSubServices);
  std::optional<std::vector<std::string>> _currentSubServicesForDeviceSuperService(
      const std::string& deviceID, const std::string& superTopic) const;

  static ServicePointer findIn(const std::unordered_map<std::string, ServicePointer>& index,
                               std::optional<std::string_view> key);
  void post(std::string_view name, const std::optional<hvx::ValueDictionary>& userInfo) const;

  mutable std::shared_mutex mutex_;  // guards everything below
  std::unordered_map<std::string, ServicePointer> services;           // lower-cased identifier
  std::unordered_map<std::string, ServicePointer> servicesToNameMap;  // lower-cased service name
  std::unordered_map<std::string, ServicePointer> servicesToTopicMap; // lower-cased push topic
  DeviceSubServicesMap deviceIDToSubServicesMap_;
  // The loaded sub-services: only these are ever unloaded.
  std::unordered_set<const ::HVXDService*> subServices_;
};

}  // namespace hvx::core
