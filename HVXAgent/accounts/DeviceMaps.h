#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::accounts {

// What the registry keeps about the user's other devices: the push-token-to-device map that
// other threads read, and the device properties (device unique ID -> properties, the
// cloud-pairing identifier among them) persisted in the device-properties domain. Telling the
// clients and the paired-device delivery is the registry's. Main queue, except
// threadSafeDeviceIDForPushToken.
class DeviceMaps {
 public:
  using AccountList = std::vector<std::shared_ptr<::HVXDAccount>>;

  // ---- the push-token map ----
  // Rebuilds the map from the device lists of the accounts that are not ad hoc; an entry
  // without a unique ID or a push token is left out (logged).
  void rebuildPushTokenMap(const AccountList& accounts);
  // The device unique ID of the push token; none when the map has no entry. Any thread.
  std::optional<std::string> threadSafeDeviceIDForPushToken(const Data& pushToken) const;

  // ---- the device properties ----
  // Reads the store from the domain, leaving out entries that are not dictionaries; an empty
  // store when the domain has none. Gives the cloud-pairing identifier of each device that has one.
  std::map<std::string, std::string> loadProperties();
  // The store as it is now; none after dropProperties.
  const std::optional<ValueDictionary>& properties() const { return properties_; }
  // The stored properties of the device; none for an empty or unknown unique ID.
  std::optional<ValueDictionary> propertiesForDevice(const std::optional<std::string>& uniqueID) const;
  // Sets (or, with none, removes) the device's cloud-pairing identifier and saves the store.
  // Refused with a warning, nothing changed, for an empty or overlong device unique ID, an
  // overlong identifier or a new device past the entry cap; false then.
  bool setBTUUID(const std::optional<std::string>& btUUID, const std::optional<std::string>& uniqueID);
  // Writes every entry of the store to the domain, removes `removed` from it and synchronises
  // it. The store in memory stays the truth when the write fails.
  void saveProperties(const std::vector<std::string>& removed);
  // Keeps only the entries of the devices' unique IDs (none: no entry), saves, and gives the
  // unique IDs removed.
  std::vector<std::string> keepPropertiesOfDevices(const std::optional<Value::Array>& devices);
  // Drops the whole store, saves, and gives the unique IDs removed.
  std::vector<std::string> dropProperties();

 private:
  mutable std::mutex pushTokenMapLock_;
  std::map<std::string, std::string> pushTokenToDeviceID_;  // keyed by the token's bytes
  std::optional<ValueDictionary> properties_;
};

// A device list entry's unique ID and push token, read only when of the expected kind.
std::optional<std::string> deviceUniqueIDOf(const Value& registration);
std::optional<Data> devicePushTokenOf(const Value& registration);

}  // namespace hvx::accounts
