/*
 * Keeps the registry of service definitions, indexed by identifier, name and push topic, and grows
 * it with sub-services that paired devices report. Creation loads the built-in dictionaries first
 * and then the stored sub-services, because a sub-service is built from the properties of a super
 * service that must already be found by topic. Later updates record a device's new list, save it,
 * then unload and load the difference, posting notifications along the way. One shared mutex
 * guards the indexes and the per-device map. It is taken for short steps and released before
 * calling methods that lock it again.
 */
#include "HVXAgent/core/HVXDServiceController.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/services/HVXServiceDictionaries.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr hvx::LogHandle kServiceRegistrationLog = OSLogHandleForHVXCategory("Registration");
constexpr hvx::LogHandle kSubServicesLog = OSLogHandleForRegistrationCategory("Sub-services");

constexpr std::string_view kSubServicesDomain = "com.vexlo.hvx.subservices";
constexpr std::string_view kVersionKey = "Version";
constexpr std::string_view kSubServicesMapKey = "SubServicesMap";
// Written with the per-device layout of the map. A stored version of 0, or none, means the older
// layout, which has no device level.
constexpr int64_t kSubServicesVersion = 1;

constexpr std::string_view kServicesRemovedNotification = "_kHVXDServiceControllerServicesRemovedNotification";
constexpr std::string_view kServicesChangedNotification = "_kHVXDServiceControllerServicesChangedNotification";
constexpr std::string_view kRemovedServicesKey = "RemovedServices";

// The mutex and the slot are function-local statics, so they are constructed on first use and one
// poster serves all controllers in the process.
std::mutex& posterMutex() {
  static std::mutex mutex;
  return mutex;
}

hvx::core::HVXDServiceController::NotificationPoster& posterSlot() {
  static hvx::core::HVXDServiceController::NotificationPoster poster;
  return poster;
}

hvx::Value listValue(const std::vector<std::string>& names) { return hvx::Value(hvx::Value::Array(names.begin(), names.end())); }

}  // namespace

namespace hvx::core {

// Loading runs here and not in the constructor because each definition receives weak_from_this(),
// which is empty until a shared_ptr owns the controller.
std::shared_ptr<HVXDServiceController> HVXDServiceController::create() {
  std::shared_ptr<HVXDServiceController> controller(new HVXDServiceController());
  controller->_loadServices();
  controller->_loadSubServices();
  return controller;
}

void HVXDServiceController::setNotificationPoster(NotificationPoster poster) {
  std::lock_guard<std::mutex> lock(posterMutex());
  posterSlot() = std::move(poster);
}

// Copies the poster under the lock and calls it after release, so a poster may itself call
// setNotificationPoster without deadlock. With no poster set, the notification is dropped.
void HVXDServiceController::post(std::string_view name, const std::optional<hvx::ValueDictionary>& userInfo) const {
  NotificationPoster poster;
  {
    std::lock_guard<std::mutex> lock(posterMutex());
    poster = posterSlot();
  }
  if (poster) poster(name, *this, userInfo);
}

// ---- lookups ----

HVXDServiceController::ServicePointer HVXDServiceController::findIn(
    const std::unordered_map<std::string, ServicePointer>& index, std::optional<std::string_view> key) {
  // Takes no lock: the caller must hold mutex_. Keys are stored in lowercase, so the lookup
  // lowercases too and "Com.A" finds "com.a". An absent key gives null.
  if (!key) return nullptr;
  auto found = index.find(hvx::asciiLowercase(*key));
  return found == index.end() ? nullptr : found->second;
}

// The returned shared pointer keeps the service alive even if it is unloaded right after the lock
// is released.
HVXDServiceController::ServicePointer HVXDServiceController::serviceWithIdentifier(
    std::optional<std::string_view> identifier) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return findIn(services, identifier);
}

HVXDServiceController::ServicePointer HVXDServiceController::serviceWithName(std::optional<std::string_view> name) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return findIn(servicesToNameMap, name);
}

HVXDServiceController::ServicePointer HVXDServiceController::serviceWithPushTopic(
    std::optional<std::string_view> pushTopic) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return findIn(servicesToTopicMap, pushTopic);
}

// A snapshot in no particular order. Callers walk it without holding mutex_, so they can call
// service methods that look things up in this controller again.
std::vector<HVXDServiceController::ServicePointer> HVXDServiceController::allServices() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<ServicePointer> all;
  all.reserve(services.size());
  for (const auto& entry : services) all.push_back(entry.second);
  return all;
}

std::vector<std::string> HVXDServiceController::allServicesStrings() const {
  std::vector<std::string> topics;
  for (const auto& service : allServices()) topics.push_back(hvx::asciiLowercase(service->pushTopic()));
  return topics;
}

std::vector<HVXDServiceController::ServicePointer> HVXDServiceController::allServicesWithAdHocServiceType(
    uint32_t adHocServiceType) const {
  std::vector<ServicePointer> matching;
  for (auto& service : allServices()) {
    // Moving the pointer out is fine because the vector is this call's own copy, not the index.
    if (service->adHocServiceType() == adHocServiceType) matching.push_back(std::move(service));
  }
  return matching;
}

std::vector<HVXDServiceController::ServicePointer> HVXDServiceController::allPrimaryServices() const {
  return allServicesWithAdHocServiceType(0);
}

HVXDServiceController::DeviceSubServicesMap HVXDServiceController::deviceIDToSubServicesMap() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return deviceIDToSubServicesMap_;
}

// ---- loading definitions ----

void HVXDServiceController::_loadServices() {
  QLLog(kServiceRegistrationLog, "Loading services...");
  for (const hvx::ValueDictionary& dictionary : HVXServiceDictionaries()) _loadServiceWithDictionary(dictionary);
  QLLog(kServiceRegistrationLog, "... Done!");
}

// Builds the definition before taking the lock, then enters it in the three indexes, skipping the
// name index when it has no name. An existing entry under the same key is replaced. Returns null,
// with nothing registered, for an empty dictionary or one that yields no usable identifier.
HVXDServiceController::ServicePointer HVXDServiceController::_loadServiceWithDictionary(
    const hvx::ValueDictionary& dictionary) {
  if (dictionary.empty()) {
    QLWarn("Skipping load of empty service dictionary");
    return nullptr;
  }
  ServicePointer service = HVXDService::initWithServiceDictionary(dictionary, weak_from_this());
  // The factory already rejects a missing identifier; the second test catches one that is present
  // but an empty string, which would otherwise be filed under an empty key.
  if (!service || service->identifier().empty()) {
    QLWarn("Not loading service, invalid dictionary %@ missing identifier", hvx::Value(dictionary));
    return nullptr;
  }
  QLLog(kServiceRegistrationLog, "Loaded service: %@, registering successfully", *service);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  services[hvx::asciiLowercase(service->identifier())] = service;
  if (auto name = service->serviceName()) servicesToNameMap[hvx::asciiLowercase(*name)] = service;
  servicesToTopicMap[hvx::asciiLowercase(service->pushTopic())] = service;
  return service;
}

// One key serves the three indexes because a sub-service is loaded with the same string as its
// identifier, name and push topic.
void HVXDServiceController::_unloadServiceWithName(const std::string& name) {
  if (name.empty()) {
    QLWarn("Skipping unload of service %@", name);
    return;
  }
  const std::string key = hvx::asciiLowercase(name);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Only a sub-service is ever removed: a built-in definition under the same key stays.
  std::vector<const ::HVXDService*> unloaded;
  for (auto* index : {&services, &servicesToNameMap, &servicesToTopicMap}) {
    auto found = index->find(key);
    if (found == index->end() || !subServices_.count(found->second.get())) continue;
    // Membership in subServices_ is left alone until the loop ends, since the test above must
    // still succeed for the next index. Erasing it here would leave the service in the remaining
    // ones.
    unloaded.push_back(found->second.get());
    index->erase(found);
  }
  // The service may already be destroyed by now, so these pointers serve only as keys and must not
  // be dereferenced. Repeats are harmless: erasing an absent key does nothing.
  for (const ::HVXDService* service : unloaded) subServices_.erase(service);
}

// Derives a sub-service from its super service and registers it. The completion runs before this
// returns, and reports true only when a new service was registered; a name that is already a
// loaded topic reports false. It is not called when the super service is missing.
void HVXDServiceController::_loadSubServiceWithNameUsingServiceCompletionBlock(
    const std::string& name, const std::string& superTopic, const std::function<void(bool)>& completion) {
  ServicePointer superService = serviceWithPushTopic(superTopic);
  if (!superService) {
    QLWarn("Sub-services - Couldn't find service %@ to load subService %@ with", superTopic, name);
    return;
  }
  bool loaded = false;
  if (serviceWithPushTopic(name)) {
    loaded = false;  // already loaded (by another super service or another device)
  } else if (serviceWithIdentifier(name) || serviceWithName(name)) {
    // A reported name must not shadow a loaded definition's identifier or name.
    QLWarn("Sub-services - %@ would replace a loaded service, not loading it", name);
  } else {
    // Starts from a copy of the super service's properties, so whatever is not overridden below is
    // inherited. The four keys all get the reported name, which _unloadServiceWithName relies on
    // to find the service in each index.
    hvx::ValueDictionary definition = superService->properties();
    for (std::string_view key : {HVXServicePropertyServiceName, HVXServicePropertyIdentifier,
                                 HVXServicePropertyPushTopic, HVXServicePropertyDisplayName}) {
      definition.set(std::string(key), hvx::Value(name));
    }
    definition.set(std::string(HVXServicePropertySuperService), hvx::Value(superTopic));
    if (ServicePointer service = _loadServiceWithDictionary(definition)) {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      // Marks the service as removable; without this entry _unloadServiceWithName would treat it
      // as built in and keep it.
      subServices_.insert(service.get());
      loaded = true;
    }
    if (loaded) QLLog(kSubServicesLog, "   %@", name);
  }
  if (completion) completion(loaded);
}

// ---- the stored sub-services ----

void HVXDServiceController::_loadSubServices() {
  QLLog(kSubServicesLog, "Loading sub-services...");
  std::optional<hvx::Value> version = QLGetDomainValueForKey(kSubServicesDomain, kVersionKey);
  std::optional<hvx::Value> storedMap = QLGetDomainValueForKey(kSubServicesDomain, kSubServicesMapKey);
  hvx::ValueDictionary stored;
  if (version) stored.set(std::string(kVersionKey), *version);
  if (storedMap) stored.set(std::string(kSubServicesMapKey), *storedMap);
  QLLog(kSubServicesLog, "Loaded preferences from disk: %@", hvx::Value(stored));

  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  const std::optional<std::string> activeDevice = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;

  // A version of another kind than an integer counts as absent: the older layout.
  const int64_t storedVersion = version ? version->as<int64_t>().value_or(0) : 0;
  size_t dropped = 0;
  DeviceSubServicesMap map;
  // Any non-zero version is read as device, then topic, then names. The older layout holds only
  // topic and names, so its lists are credited to the active device; with no active device the map
  // stays empty.
  if (storedVersion != 0) {
    if (storedMap) map = hvx::readDeviceSubServicesMap(*storedMap, &dropped);
  } else {
    if (activeDevice && storedMap) map[*activeDevice] = hvx::readSubServicesByTopic(*storedMap, &dropped);
  }
  if (dropped) QLWarn("Sub-services - dropped %@ stored entries of the wrong kind", static_cast<uint64_t>(dropped));
  {
    // The scope ends before the save below, which locks mutex_ again through
    // deviceIDToSubServicesMap(). Holding it across that call would deadlock, as the mutex is not
    // recursive.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    deviceIDToSubServicesMap_ = map;
  }
  if (storedVersion == 0) _saveSubServices();
  QLLog(kSubServicesLog, "Loaded sub services from disk: %@", hvx::valueOfDeviceSubServicesMap(map));

  // Without a pairing manager nobody can say which devices are gone: keep every entry.
  if (pairing) {
    const std::set<std::string> paired = pairing->allPairedUniqueIDs();
    // Collected first and erased afterwards, since erasing inside the loop over the map would
    // invalidate its iterator. With entries for A and B and only B paired, stale is [A] and the
    // map keeps B.
    std::vector<std::string> stale;
    for (const auto& entry : map) {
      if (!paired.count(entry.first)) stale.push_back(entry.first);
    }
    QLLog(kSubServicesLog, "Stale entries: %@", listValue(stale));
    if (!stale.empty()) {
      for (const auto& device : stale) map.erase(device);
      {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        deviceIDToSubServicesMap_ = map;
      }
      QLLog(kSubServicesLog, "Cleaned up map: %@", hvx::valueOfDeviceSubServicesMap(map));
      _saveSubServices();
    }
  }

  // Gives the active device an empty entry so that the map counts as non-empty and the save writes
  // the version too. The next load then takes the per-device branch. This also covers a map that
  // the stale clean-up has just emptied.
  if (map.empty() && activeDevice) {
    map[*activeDevice] = {};
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      deviceIDToSubServicesMap_ = map;
    }
    QLLog(kSubServicesLog, "Fixed empty map %@", hvx::valueOfDeviceSubServicesMap(map));
    _saveSubServices();
  }

  const SubServicesByTopic combined = _combinedServicesForAllDevices();
  QLLog(kSubServicesLog, "Combined services %@", hvx::valueOfSubServicesByTopic(combined));
  for (const auto& [superTopic, names] : combined) {
    // Skipping here avoids a warning for each name when the super service is not loaded; the
    // stored entry itself is kept.
    if (!serviceWithPushTopic(superTopic)) continue;
    for (const auto& name : names) _loadSubServiceWithNameUsingServiceCompletionBlock(name, superTopic, nullptr);
  }
  QLLog(kSubServicesLog, "... Done!");
}

// Works on a copy of the map, so mutex_ is not held while preferences are written. Callers must
// not hold it either. An empty map removes the stored map key instead of writing an empty value.
void HVXDServiceController::_saveSubServices() {
  const DeviceSubServicesMap map = deviceIDToSubServicesMap();
  if (!map.empty()) {
    hvx::ValueDictionary toSet;
    toSet.set(std::string(kSubServicesMapKey), hvx::valueOfDeviceSubServicesMap(map));
    toSet.set(std::string(kVersionKey), hvx::Value(kSubServicesVersion));
    QLSetDomainValues(kSubServicesDomain, toSet, {});
    QLLog(kSubServicesLog, "Top level map %@", hvx::valueOfDeviceSubServicesMap(map));
  } else {
    QLSetDomainValues(kSubServicesDomain, {}, {std::string(kSubServicesMapKey)});
  }
  QLSyncronizeDomainPreferences(kSubServicesDomain);
}

// Merges the lists of all devices per topic through sets, which sorts the names and drops
// duplicates: {t: [y, x]} on one device and {t: [z, y]} on another give {t: [x, y, z]}. Topics are
// merged by exact spelling.
HVXDServiceController::SubServicesByTopic HVXDServiceController::_combinedServicesForAllDevices() const {
  std::map<std::string, std::set<std::string>> unions;
  for (const auto& device : deviceIDToSubServicesMap()) {
    for (const auto& [topic, names] : device.second) unions[topic].insert(names.begin(), names.end());
  }
  SubServicesByTopic combined;
  for (const auto& [topic, names] : unions) combined[topic].assign(names.begin(), names.end());
  return combined;
}

// Answers from the recorded map, not from the loaded services, so a caller dropping a name must
// record the device's new list first; otherwise the old list would still count as a user.
bool HVXDServiceController::_anyDeviceUsingSubServiceSuperService(const std::string& name,
                                                                   const std::string& superTopic) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& device : deviceIDToSubServicesMap_) {
    for (const auto& [topic, names] : device.second) {
      if (!hvx::asciiEqualIgnoringCase(topic, superTopic)) continue;
      if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    }
  }
  return false;
}

void HVXDServiceController::_updateSubServicesForDeviceSuperServiceNewSubservices(
    const std::string& deviceID, const std::string& superTopic, const std::vector<std::string>& newSubServices) {
  if (superTopic.empty()) {
    QLWarn("No super service provided when updating service list, ignoring update...");
    return;
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Edits a copy and stores it back under the same lock. An empty list removes the topic, but the
  // device's entry stays, even with no topics left.
  SubServicesByTopic entry = deviceIDToSubServicesMap_[deviceID];
  if (newSubServices.empty()) {
    entry.erase(superTopic);
  } else {
    entry[superTopic] = newSubServices;
  }
  deviceIDToSubServicesMap_[deviceID] = std::move(entry);
}

// No value means that the device or the topic has no recorded list, which differs from a recorded
// empty list.
std::optional<std::vector<std::string>> HVXDServiceController::_currentSubServicesForDeviceSuperService(
    const std::string& deviceID, const std::string& superTopic) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto device = deviceIDToSubServicesMap_.find(deviceID);
  if (device == deviceIDToSubServicesMap_.end()) return std::nullopt;
  auto list = device->second.find(superTopic);
  if (list == device->second.end()) return std::nullopt;
  return list->second;
}

// Replaces one device's list for one super service. Nothing changes unless the super service is
// loaded and the device is paired. With [a, b] recorded, [b, c] reported and no other device using
// a, it announces and unloads a, finds b already loaded, loads c, refreshes the ad-hoc lists and
// announces the change.
void HVXDServiceController::updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>& subServices,
                                                                      const std::string& superTopic,
                                                                      const std::string& deviceUniqueID) {
  if (!serviceWithPushTopic(superTopic)) {
    QLWarn("Did not find service with serviceName %@, can't update sub-services", superTopic);
    return;
  }
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  if (!pairing || !pairing->allPairedUniqueIDs().count(deviceUniqueID)) {
    QLWarn("Did not find a paired device uniqueID matching %@, can't update sub-services", deviceUniqueID);
    return;
  }
  const std::optional<std::vector<std::string>> current =
      _currentSubServicesForDeviceSuperService(deviceUniqueID, superTopic);
  QLLog(kSubServicesLog, "Current sub-services for device %@: %@", deviceUniqueID,
        current ? listValue(*current) : hvx::Value());
  // The comparison includes order: going from [a, b] to [b, a] is recorded and saved, but removes
  // nothing.
  if (current && *current == subServices) {
    QLLog(kSubServicesLog, "New set of subservices are the same, ignoring update");
    return;
  }

  // Must come before the removal check below, which asks the updated map whether a name is still
  // in use.
  _updateSubServicesForDeviceSuperServiceNewSubservices(deviceUniqueID, superTopic, subServices);
  QLLog(kSubServicesLog, "Updated sub-services map %@", hvx::valueOfDeviceSubServicesMap(deviceIDToSubServicesMap()));
  _saveSubServices();

  std::vector<std::string> removed;
  if (current) {
    for (const auto& name : *current) {
      if (std::find(subServices.begin(), subServices.end(), name) != subServices.end()) continue;
      // A name listed twice in the old list is announced and unloaded once.
      if (std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
      if (_anyDeviceUsingSubServiceSuperService(name, superTopic)) {
        QLLog(kSubServicesLog, "Told to remove %@ but another device still needs it", name);
        continue;
      }
      removed.push_back(name);
    }
  }
  if (!removed.empty()) {
    hvx::ValueDictionary userInfo;
    userInfo.set(std::string(kRemovedServicesKey), listValue(removed));
    QLLog(kSubServicesLog, "Posting notification with userInfo %@", hvx::Value(userInfo));
    // Posted before the unloading, so a receiver can still look up the services about to go.
    post(kServicesRemovedNotification, userInfo);
  }
  for (const auto& name : removed) {
    QLLog(kSubServicesLog, "Unloading   %@", name);
    _unloadServiceWithName(name);
  }

  QLLog(kSubServicesLog, "Loaded sub-services:");
  bool anyLoaded = false;
  for (const auto& name : subServices) {
    // Capturing by reference is sound because the completion is called during this call and not
    // kept. One successful load is enough to set the flag, and later failures do not clear it.
    _loadSubServiceWithNameUsingServiceCompletionBlock(name, superTopic, [&anyLoaded](bool loaded) {
      anyLoaded = anyLoaded || loaded;
    });
  }
  // Services cache their ad-hoc lists, so these are rebuilt once the indexes are final and before
  // the change is announced.
  if (!removed.empty() || anyLoaded) {
    for (const auto& service : allServices()) service->reloadAdHocServices();
  }
  // A pure removal does not reach this notification; it is announced only by the removal one
  // above.
  if (anyLoaded) post(kServicesChangedNotification, std::nullopt);
}

}  // namespace hvx::core
