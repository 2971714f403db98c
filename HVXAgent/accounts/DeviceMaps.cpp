/*
 * Maintains two lookups about devices. The push-token map is rebuilt as a whole from the accounts'
 * dependent registrations and read under a lock. The device properties are a dictionary per unique
 * ID, held in memory and written to their own preference domain after each change: loadProperties
 * fills them, setBTUUID edits one device, and keepPropertiesOfDevices and dropProperties prune
 * them. The lock covers only the token map, not the properties.
 */
#include "HVXAgent/accounts/DeviceMaps.h"

#include <utility>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/DevicePropertiesNames.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"

namespace hvx::accounts {
namespace {

constexpr LogHandle kDeviceIDMapLog = OSLogHandleForHVXCategory("DeviceIDMap");

// The pointer leads into `registration`, so it must not outlive that value.
const ValueDictionary* privateDataOf(const Value& registration) {
  const Value* data = registration.find(HVXDevicePropertyPrivateDeviceData);
  return data ? data->dictionaryValue() : nullptr;
}

Value describe(const auto& ids) {
  Value::Array list;
  for (const std::string& id : ids) list.emplace_back(id);
  return Value(std::move(list));
}

}  // namespace

// An absent token and one that is not data both give nullopt, but an empty token is returned as it
// is, so callers test for that themselves.
std::optional<Data> devicePushTokenOf(const Value& registration) {
  const Value* token = registration.find(HVXDevicePropertyPushToken);
  const Data* bytes = token ? token->dataValue() : nullptr;
  return bytes ? std::optional<Data>(*bytes) : std::nullopt;
}

// The ID sits one level down, in the private device data. A missing or wrongly typed step on the
// way gives nullopt.
std::optional<std::string> deviceUniqueIDOf(const Value& registration) {
  const ValueDictionary* data = privateDataOf(registration);
  const Value* id = data ? data->find(HVXPrivateDeviceDataUniqueID) : nullptr;
  const std::string* text = id ? id->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// ---- the push-token map ----

void DeviceMaps::rebuildPushTokenMap(const AccountList& accounts) {
  // Held for the whole rebuild, so a reader on another thread waits and then sees the finished
  // map, not the cleared or half-filled one.
  std::lock_guard<std::mutex> lock(pushTokenMapLock_);
  QLLog(kDeviceIDMapLog, "Updating push token to device ID map");
  pushTokenToDeviceID_.clear();
  for (const std::shared_ptr<::HVXDAccount>& account : accounts) {
    if (account->isAdHocAccount()) continue;
    const std::optional<Value::Array> registrations = account->dependentRegistrations();
    if (!registrations) continue;
    for (const Value& registration : *registrations) {
      const std::optional<std::string> uniqueID = deviceUniqueIDOf(registration);
      const std::optional<Data> token = devicePushTokenOf(registration);
      if (uniqueID && !uniqueID->empty() && token && !token->empty()) {
        // The raw bytes serve as the map key, zero bytes included, because the string is built
        // from a range. If two registrations carry the same token, the later one wins.
        pushTokenToDeviceID_[std::string(token->begin(), token->end())] = *uniqueID;
      } else {
        QLLog(kDeviceIDMapLog, "Missing push token or device ID for registration %@",
              redactedDescription(registration));
      }
    }
  }
  Value::Array described;
  for (const auto& [token, uniqueID] : pushTokenToDeviceID_) {
    // redactedDescription chooses what to truncate by key name, so each pair is laid out under the
    // property names instead of using the token itself as a key.
    described.emplace_back(
        ValueDictionary{{std::string(HVXDevicePropertyPushToken), Value(Data(token.begin(), token.end()))},
                        {std::string(HVXPrivateDeviceDataUniqueID), Value(uniqueID)}});
  }
  QLLog(kDeviceIDMapLog, "New push token to device ID map: %@", redactedDescription(Value(std::move(described))));
}

std::optional<std::string> DeviceMaps::threadSafeDeviceIDForPushToken(const Data& pushToken) const {
  std::lock_guard<std::mutex> lock(pushTokenMapLock_);
  auto it = pushTokenToDeviceID_.find(std::string(pushToken.begin(), pushToken.end()));
  if (it == pushTokenToDeviceID_.end()) return std::nullopt;
  return it->second;
}

// ---- the device properties ----

std::optional<ValueDictionary> DeviceMaps::propertiesForDevice(const std::optional<std::string>& uniqueID) const {
  // An entry that is not a dictionary is treated like a missing one, and the result is a copy, so
  // changing it does not touch the store.
  if (!uniqueID || uniqueID->empty() || !properties_) return std::nullopt;
  const Value* entry = properties_->find(*uniqueID);
  const ValueDictionary* properties = entry ? entry->dictionaryValue() : nullptr;
  return properties ? std::optional<ValueDictionary>(*properties) : std::nullopt;
}

// Sets the device's uuid, or removes it when `btUUID` is nullopt, then saves the whole store.
// False means the request was refused and no entry changed. True means the store in memory was
// updated; it says nothing about the write to preferences.
bool DeviceMaps::setBTUUID(const std::optional<std::string>& btUUID, const std::optional<std::string>& uniqueID) {
  if (!uniqueID || uniqueID->empty()) {
    QLWarn(kAccountControllerLog, "No uniqueID provided, can't save uuid %@", btUUID.value_or("(null)"));
    return false;
  }
  // A client names the device: bound what it can make the store hold.
  if (uniqueID->size() > kMaxDevicePropertiesUniqueIDLength || (btUUID && btUUID->size() > kMaxBTUUIDLength)) {
    QLWarn(kAccountControllerLog, "Device unique ID or uuid too long, can't save uuid %@", btUUID.value_or("(null)"));
    return false;
  }
  if (!properties_) properties_ = ValueDictionary();
  // The limit applies only to devices not yet in the store. When it is full, a known device can
  // still be updated, while a new one is refused.
  if (!properties_->contains(*uniqueID) && properties_->size() >= kMaxDevicePropertiesEntries) {
    QLWarn(kAccountControllerLog, "Too many devices with properties, can't save uuid %@ for %@",
           btUUID.value_or("(null)"), *uniqueID);
    return false;
  }

  // Starts from the existing entry so that the device's other properties survive the change.
  ValueDictionary properties = propertiesForDevice(uniqueID).value_or(ValueDictionary());
  if (btUUID) {
    properties.set(std::string(HVXDevicePropertyBTUUID), Value(*btUUID));
  } else {
    // Only this property goes. The device's entry stays, even if it is now an empty dictionary,
    // and still counts towards the limit.
    properties.erase(HVXDevicePropertyBTUUID);
  }
  properties_->set(*uniqueID, Value(std::move(properties)));
  QLLog(kAccountControllerLog, "New properties after set %@", Value(*properties_));
  saveProperties({});
  return true;
}

// Erasing an entry from memory does not by itself remove its key from the domain, so callers must
// name in `removed` each ID they took out. Update `properties_` before calling, because its
// current content is what gets written.
void DeviceMaps::saveProperties(const std::vector<std::string>& removed) {
  const ValueDictionary toSet = properties_.value_or(ValueDictionary());
  if (!removed.empty() || !toSet.empty()) {
    // The result is not examined: the store in memory stays the truth until the next save.
    QLSetDomainValues(kDevicePropertiesDomain, toSet, removed);
  }
  QLLog(kAccountControllerLog, "Saving device properties settings: %@   (domain: %@)", Value(toSet),
        kDevicePropertiesDomain);
  QLSyncronizeDomainPreferences(kDevicePropertiesDomain);
}

// Drops the properties of devices that are not in `devices` and returns their IDs. With A, B and C
// stored and B and D given, A and C go, B stays and D gets no entry. A nullopt list names no
// device, so it empties the store just as an empty list does.
std::vector<std::string> DeviceMaps::keepPropertiesOfDevices(const std::optional<Value::Array>& devices) {
  std::set<std::string> newIDs;
  if (devices) {
    for (const Value& device : *devices) {
      if (std::optional<std::string> uniqueID = deviceUniqueIDOf(device)) newIDs.insert(*uniqueID);
    }
  }
  ValueDictionary store = properties_.value_or(ValueDictionary());
  std::vector<std::string> currentIDs;
  for (const auto& [uniqueID, properties] : store) currentIDs.push_back(uniqueID);
  QLLog(kAccountControllerLog, "Device Properties - Current UniqueIDs: %@", describe(currentIDs));
  QLLog(kAccountControllerLog, "Device Properties - New Unique IDs: %@", describe(newIDs));
  std::vector<std::string> oldIDs;
  for (const std::string& uniqueID : currentIDs) {
    if (!newIDs.count(uniqueID)) oldIDs.push_back(uniqueID);
  }
  QLLog(kAccountControllerLog, "Device Properties - Old Unique IDs: %@", describe(oldIDs));
  for (const std::string& uniqueID : oldIDs) store.erase(uniqueID);
  properties_ = std::move(store);
  // The removed IDs go along so that their keys leave the domain too.
  saveProperties(oldIDs);
  return oldIDs;
}

std::vector<std::string> DeviceMaps::dropProperties() {
  // The IDs are gathered before the reset, since afterwards nothing would be left to tell
  // saveProperties which keys to remove.
  std::vector<std::string> keys;
  if (properties_) {
    for (const auto& [uniqueID, properties] : *properties_) keys.push_back(uniqueID);
  }
  properties_.reset();
  saveProperties(keys);
  return keys;
}

// Replaces the properties in memory with those in the domain and returns the uuid of each device
// that has one, by unique ID. Changes that exist only in memory are lost.
std::map<std::string, std::string> DeviceMaps::loadProperties() {
  QLLog(kAccountControllerLog, "Loading device properties");
  const std::vector<std::string> keys = QLCopyDomainKeyList(kDevicePropertiesDomain);
  properties_.reset();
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
    properties_ = std::move(store);
    QLLog(kAccountControllerLog, " => Loaded device properties %@", Value(*properties_));
  } else {
    QLLog(kAccountControllerLog, " => No device properties loaded");
  }
  // After loading, the store is present even when the domain was empty, which the loop below
  // relies on when it dereferences it.
  if (!properties_) properties_ = ValueDictionary();

  std::map<std::string, std::string> uniqueIDToCBUUID;
  for (const auto& [uniqueID, properties] : *properties_) {
    // Devices without a uuid are left out of the result but stay in the store.
    if (std::optional<std::string> btUUID = properties.get<std::string>(HVXDevicePropertyBTUUID)) {
      uniqueIDToCBUUID.emplace(uniqueID, *btUUID);
    }
  }
  return uniqueIDToCBUUID;
}

}  // namespace hvx::accounts
