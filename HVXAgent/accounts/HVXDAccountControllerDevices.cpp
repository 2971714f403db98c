// What the registry knows about the user's other devices: the push-token map that other threads
// read, the walking lookups, the persisted device properties and the connectivity callbacks.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/DevicePropertiesNames.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDevicePropertiesStateNotifier.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {
namespace {

constexpr LogHandle kDeviceIDMapLog = OSLogHandleForHVXCategory("DeviceIDMap");
constexpr std::string_view kCloudPairingServiceIdentifier = "com.vexlo.private.ferrix.nimbropairing";

// Reads accept only values of the expected kind.
std::optional<Data> pushTokenOf(const Value& registration) {
  const Value* token = registration.find(HVXDevicePropertyPushToken);
  const Data* bytes = token ? token->dataValue() : nullptr;
  return bytes ? std::optional<Data>(*bytes) : std::nullopt;
}

const ValueDictionary* privateDataOf(const Value& registration) {
  const Value* data = registration.find(HVXDevicePropertyPrivateDeviceData);
  return data ? data->dictionaryValue() : nullptr;
}

std::optional<std::string> uniqueIDOf(const Value& registration) {
  const ValueDictionary* data = privateDataOf(registration);
  const Value* id = data ? data->find(HVXPrivateDeviceDataUniqueID) : nullptr;
  const std::string* text = id ? id->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::string yesNo(bool flag) { return flag ? "YES" : "NO"; }

}  // namespace

// ---- the push-token map ----

void HVXDAccountController::updateDeviceIDMap() {
  platform::assertMainQueue();
  std::lock_guard<std::mutex> lock(_pushTokenToDeviceIDMapLock);
  QLLog(kDeviceIDMapLog, "Updating push token to device ID map");
  pushTokenToDeviceIDMap_.clear();
  for (const std::shared_ptr<HVXDAccount>& account : indexes_.accounts()) {
    if (account->isAdHocAccount()) continue;
    const std::optional<Value::Array> registrations = account->dependentRegistrations();
    if (!registrations) continue;
    for (const Value& registration : *registrations) {
      const std::optional<std::string> uniqueID = uniqueIDOf(registration);
      const std::optional<Data> token = pushTokenOf(registration);
      if (uniqueID && !uniqueID->empty() && token && !token->empty()) {
        pushTokenToDeviceIDMap_[std::string(token->begin(), token->end())] = *uniqueID;
      } else {
        QLLog(kDeviceIDMapLog, "Missing push token or device ID for registration %@",
              redactedDescription(registration));
      }
    }
  }
  Value::Array described;
  for (const auto& [token, uniqueID] : pushTokenToDeviceIDMap_) {
    described.emplace_back(
        ValueDictionary{{std::string(HVXDevicePropertyPushToken), Value(Data(token.begin(), token.end()))},
                        {std::string(HVXPrivateDeviceDataUniqueID), Value(uniqueID)}});
  }
  QLLog(kDeviceIDMapLog, "New push token to device ID map: %@", redactedDescription(Value(std::move(described))));
}

std::optional<std::string> HVXDAccountController::threadSafeDeviceIDForPushToken(const Data& pushToken) const {
  std::lock_guard<std::mutex> lock(_pushTokenToDeviceIDMapLock);
  auto it = pushTokenToDeviceIDMap_.find(std::string(pushToken.begin(), pushToken.end()));
  if (it == pushTokenToDeviceIDMap_.end()) return std::nullopt;
  return it->second;
}

// ---- lookups by walking the accounts ----

std::optional<std::string> HVXDAccountController::deviceIDForPushToken(const Data& pushToken) const {
  platform::assertMainQueue();
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    const std::optional<Value::Array> registrations = account->dependentRegistrations();
    if (!registrations) continue;
    for (const Value& registration : *registrations) {
      if (pushTokenOf(registration) != pushToken) continue;
      const ValueDictionary* data = privateDataOf(registration);
      QLLog(kAccountControllerLog, "       found push token in: %@",
            redactedDescription(data ? Value(*data) : Value()));
      return uniqueIDOf(registration);
    }
  }
  return std::nullopt;
}

std::optional<Data> HVXDAccountController::pushTokenForDeviceID(const std::string& deviceID) const {
  platform::assertMainQueue();
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    const std::optional<Value::Array> registrations = account->dependentRegistrations();
    if (!registrations) continue;
    for (const Value& registration : *registrations) {
      const std::optional<std::string> uniqueID = uniqueIDOf(registration);
      if (uniqueID && asciiEqualIgnoringCase(*uniqueID, deviceID)) return pushTokenOf(registration);
    }
  }
  return std::nullopt;
}

std::optional<std::string> HVXDAccountController::deviceNameForDeviceID(const std::string& deviceID) const {
  platform::assertMainQueue();
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    const std::optional<Value::Array> registrations = account->dependentRegistrations();
    if (!registrations) continue;
    for (const Value& registration : *registrations) {
      const std::optional<std::string> uniqueID = uniqueIDOf(registration);
      if (uniqueID && asciiEqualIgnoringCase(*uniqueID, deviceID)) {
        return registration.get<std::string>(HVXDevicePropertyName);
      }
    }
  }
  return std::nullopt;
}

// ---- connectivity ----

void HVXDAccountController::deliveryControllerUniqueIDIsNearby(HVXUTunDeliveryController&, const std::string& uniqueID,
                                                               bool isNearby) {
  platform::assertMainQueue();
  QLLog(kAccountControllerLog, "Received nearby change to %@ for device with uniqueID %@", yesNo(isNearby), uniqueID);
  if (auto notifier = HVXDevicePropertiesStateNotifier::sharedInstance()) {
    notifier->setStateForPropertyDeviceUniqueID(isNearby ? kHVXDeviceStatePropertiesIsNearby : 0,
                                                kHVXDeviceStatePropertiesIsNearby, uniqueID);
  }
}

void HVXDAccountController::deliveryControllerUniqueIDIsConnected(HVXUTunDeliveryController&,
                                                                  const std::string& uniqueID, bool isConnected) {
  platform::assertMainQueue();
  QLLog(kAccountControllerLog, "Received connected change to %@ for device with uniqueID %@", yesNo(isConnected),
        uniqueID);
  if (auto notifier = HVXDevicePropertiesStateNotifier::sharedInstance()) {
    notifier->setStateForPropertyDeviceUniqueID(isConnected ? kHVXDeviceStatePropertiesIsConnected : 0,
                                                kHVXDeviceStatePropertiesIsConnected, uniqueID);
  }
}

void HVXDAccountController::deliveryControllerUniqueIDIsCloudConnected(HVXUTunDeliveryController&,
                                                                       const std::string& uniqueID,
                                                                       bool isCloudConnected) {
  platform::assertMainQueue();
  QLLog(kAccountControllerLog, "Received cloud connected change to %@ for device with uniqueID %@",
        yesNo(isCloudConnected), uniqueID);
  if (auto notifier = HVXDevicePropertiesStateNotifier::sharedInstance()) {
    notifier->setStateForPropertyDeviceUniqueID(isCloudConnected ? kHVXDeviceStatePropertiesIsCloudConnected : 0,
                                                kHVXDeviceStatePropertiesIsCloudConnected, uniqueID);
  }
}

// ---- the device properties ----

std::optional<ValueDictionary> HVXDAccountController::propertiesForDeviceWithUniqueID(
    const std::optional<std::string>& uniqueID) const {
  platform::assertMainQueue();
  if (!uniqueID || uniqueID->empty() || !deviceProperties_) return std::nullopt;
  const Value* entry = deviceProperties_->find(*uniqueID);
  const ValueDictionary* properties = entry ? entry->dictionaryValue() : nullptr;
  return properties ? std::optional<ValueDictionary>(*properties) : std::nullopt;
}

std::optional<std::string> HVXDAccountController::cloudPairedIDForDeviceID(
    const std::optional<std::string>& uniqueID) const {
  platform::assertMainQueue();
  std::optional<ValueDictionary> properties = propertiesForDeviceWithUniqueID(uniqueID);
  if (!properties) return std::nullopt;
  return Value(std::move(*properties)).get<std::string>("btuuid");
}

void HVXDAccountController::setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>& btUUID,
                                                          const std::optional<std::string>& uniqueID) {
  platform::assertMainQueue();
  if (!uniqueID || uniqueID->empty()) {
    QLWarn(kAccountControllerLog, "No uniqueID provided, can't save uuid %@", btUUID.value_or("(null)"));
    return;
  }
  // A client names the device: bound what it can make the store hold.
  if (uniqueID->size() > kMaxDevicePropertiesUniqueIDLength || (btUUID && btUUID->size() > kMaxBTUUIDLength)) {
    QLWarn(kAccountControllerLog, "Device unique ID or uuid too long, can't save uuid %@", btUUID.value_or("(null)"));
    return;
  }
  if (!deviceProperties_) deviceProperties_ = ValueDictionary();
  if (!deviceProperties_->contains(*uniqueID) && deviceProperties_->size() >= kMaxDevicePropertiesEntries) {
    QLWarn(kAccountControllerLog, "Too many devices with properties, can't save uuid %@ for %@",
           btUUID.value_or("(null)"), *uniqueID);
    return;
  }

  ValueDictionary properties = propertiesForDeviceWithUniqueID(uniqueID).value_or(ValueDictionary());
  if (btUUID) {
    properties.set(std::string(HVXDevicePropertyBTUUID), Value(*btUUID));
  } else {
    properties.erase(HVXDevicePropertyBTUUID);
  }
  deviceProperties_->set(*uniqueID, Value(std::move(properties)));
  QLLog(kAccountControllerLog, "New properties after set %@", Value(*deviceProperties_));

  saveDevicePropertiesWithOldKeys(std::nullopt);
  if (btUUID) {
    if (auto delivery = HVXUTunDeliveryController::sharedInstance())
      delivery->deviceWithUniqueIDUpdatedUUID(uniqueID, *btUUID);
  }
  const std::shared_ptr<::HVXDaemon> daemon = this->daemon();
  if (!daemon) return;
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    QLLog(kAccountControllerLog, "Broadcasting btuuid %@ to service %@", btUUID.value_or("(null)"),
          service->pushTopic());
    if (auto proxy = daemon->broadcasterForTopicMessageContext(service->pushTopic(), nullptr)) {
      proxy->deviceBtuuidChanged(*uniqueID, btUUID);
    }
  }
}

void HVXDAccountController::saveDevicePropertiesWithOldKeys(const std::optional<std::vector<std::string>>& oldKeys) {
  platform::assertMainQueue();
  const std::vector<std::string> removed = oldKeys.value_or(std::vector<std::string>());
  const ValueDictionary toSet = deviceProperties_.value_or(ValueDictionary());
  if (!removed.empty() || !toSet.empty()) {
    // The result is not examined: the store in memory stays the truth until the next save.
    QLSetDomainValues(kDevicePropertiesDomain, toSet, removed);
  }
  QLLog(kAccountControllerLog, "Saving device properties settings: %@   (domain: %@)", Value(toSet),
        kDevicePropertiesDomain);
  QLSyncronizeDomainPreferences(kDevicePropertiesDomain);

  if (removed.empty()) return;
  const std::shared_ptr<::HVXDaemon> daemon = this->daemon();
  if (!daemon) return;
  for (const std::string& uniqueID : removed) {
    for (const std::shared_ptr<HVXDService>& service : allServices()) {
      if (auto proxy = daemon->broadcasterForTopicMessageContext(service->pushTopic(), nullptr)) {
        proxy->deviceBtuuidChanged(uniqueID, std::nullopt);
      }
    }
  }
}

void HVXDAccountController::updateDevicePropertiesWithDevices(const std::optional<Value::Array>& devices) {
  platform::assertMainQueue();
  std::set<std::string> newIDs;
  if (devices) {
    for (const Value& device : *devices) {
      if (std::optional<std::string> uniqueID = uniqueIDOf(device)) newIDs.insert(*uniqueID);
    }
  }
  ValueDictionary store = deviceProperties_.value_or(ValueDictionary());
  std::vector<std::string> currentIDs;
  for (const auto& [uniqueID, properties] : store) currentIDs.push_back(uniqueID);
  auto describe = [](const auto& ids) {
    Value::Array list;
    for (const std::string& id : ids) list.emplace_back(id);
    return Value(std::move(list));
  };
  QLLog(kAccountControllerLog, "Device Properties - Current UniqueIDs: %@", describe(currentIDs));
  QLLog(kAccountControllerLog, "Device Properties - New Unique IDs: %@", describe(newIDs));
  std::vector<std::string> oldIDs;
  for (const std::string& uniqueID : currentIDs) {
    if (!newIDs.count(uniqueID)) oldIDs.push_back(uniqueID);
  }
  QLLog(kAccountControllerLog, "Device Properties - Old Unique IDs: %@", describe(oldIDs));
  for (const std::string& uniqueID : oldIDs) store.erase(uniqueID);
  deviceProperties_ = std::move(store);
  saveDevicePropertiesWithOldKeys(oldIDs);
}

void HVXDAccountController::_updateDeviceProperties() {
  platform::assertMainQueue();
  std::shared_ptr<HVXDService> cloudPairing;
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (asciiEqualIgnoringCase(service->identifier(), kCloudPairingServiceIdentifier)) {
      cloudPairing = service;
      break;
    }
  }
  if (!cloudPairing || !accountsOnService(cloudPairing).empty()) return;
  std::vector<std::string> keys;
  if (deviceProperties_) {
    for (const auto& [uniqueID, properties] : *deviceProperties_) keys.push_back(uniqueID);
  }
  deviceProperties_.reset();
  saveDevicePropertiesWithOldKeys(keys);
}

void HVXDAccountController::loadDeviceProperties() {
  platform::assertMainQueue();
  QLLog(kAccountControllerLog, "Loading device properties");
  const std::vector<std::string> keys = QLCopyDomainKeyList(kDevicePropertiesDomain);
  deviceProperties_.reset();
  if (!keys.empty()) {
    const ValueDictionary values = QLCopyDomainValuesForKeys(kDevicePropertiesDomain, keys);
    ValueDictionary store;
    for (const auto& [uniqueID, properties] : values) {
      // Only a device's properties dictionary belongs here; anything else in the file is left out.
      if (properties.dictionaryValue()) {
        store.set(uniqueID, properties);
      } else {
        QLWarn(kAccountControllerLog, "Ignoring device properties of %@ that are not a dictionary", uniqueID);
      }
    }
    deviceProperties_ = std::move(store);
    QLLog(kAccountControllerLog, " => Loaded device properties %@", Value(*deviceProperties_));
  } else {
    QLLog(kAccountControllerLog, " => No device properties loaded");
  }
  if (!deviceProperties_) deviceProperties_ = ValueDictionary();

  std::map<std::string, std::string> uniqueIDToCBUUID;
  for (const auto& [uniqueID, properties] : *deviceProperties_) {
    if (std::optional<std::string> btUUID = properties.get<std::string>(HVXDevicePropertyBTUUID)) {
      uniqueIDToCBUUID.emplace(uniqueID, *btUUID);
    }
  }
  if (uniqueIDToCBUUID.empty()) return;
  if (auto delivery = HVXUTunDeliveryController::sharedInstance())
    delivery->setDeviceUniqueIDToCBUUID(uniqueIDToCBUUID);
}

}  // namespace hvx::accounts
