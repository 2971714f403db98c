// What the registry knows about the user's other devices: the push-token map that other threads
// read, the walking lookups, the persisted device properties and the connectivity callbacks.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/DeviceMaps.h"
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

// Answers questions about the user's other devices and passes changes in their state on to
// clients. The walking lookups read the accounts' dependent registrations and stop at the first
// match, while the push-token map and the device properties are kept in deviceMaps_. Connectivity
// callbacks turn a flag into a state for the properties notifier. Property changes go to
// deviceMaps_ first, and the device IDs that come back as removed are then broadcast to every
// service's topic. The walking lookups assert the main queue; threadSafeDeviceIDForPushToken does
// not, and reads only deviceMaps_.
constexpr std::string_view kCloudPairingServiceIdentifier = "com.vexlo.private.ferrix.nimbropairing";

// The result points into the registration passed in, so it must not be used after that value is
// gone. It is null when the key is missing or its value is not a dictionary.
const ValueDictionary* privateDataOf(const Value& registration) {
  const Value* data = registration.find(HVXDevicePropertyPrivateDeviceData);
  return data ? data->dictionaryValue() : nullptr;
}

std::string yesNo(bool flag) { return flag ? "YES" : "NO"; }

}  // namespace

// ---- the push-token map ----

void HVXDAccountController::updateDeviceIDMap() {
  platform::assertMainQueue();
  // Hands over the whole current account list rather than a single change, so the map is rebuilt
  // from all accounts at once. The registry is read here, on the main queue, and not by the
  // threads that query the map.
  deviceMaps_.rebuildPushTokenMap(indexes_.accounts());
}

std::optional<std::string> HVXDAccountController::threadSafeDeviceIDForPushToken(const Data& pushToken) const {
  // Must not touch indexes_ or the accounts, because callers may be off the main queue.
  return deviceMaps_.threadSafeDeviceIDForPushToken(pushToken);
}

// ---- lookups by walking the accounts ----

std::optional<std::string> HVXDAccountController::deviceIDForPushToken(const Data& pushToken) const {
  platform::assertMainQueue();
  // Walks the accounts' own registrations instead of the map, so the answer does not depend on
  // when updateDeviceIDMap last ran.
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    const std::optional<Value::Array> registrations = account->dependentRegistrations();
    if (!registrations) continue;
    for (const Value& registration : *registrations) {
      if (devicePushTokenOf(registration) != pushToken) continue;
      const ValueDictionary* data = privateDataOf(registration);
      // Only the private device data is logged, and only after redaction. A registration without
      // that dictionary logs an empty value.
      QLLog(kAccountControllerLog, "       found push token in: %@",
            redactedDescription(data ? Value(*data) : Value()));
      // The first registration with this token settles the answer, whatever deviceUniqueIDOf gives
      // for it; later accounts are not tried.
      return deviceUniqueIDOf(registration);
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
      const std::optional<std::string> uniqueID = deviceUniqueIDOf(registration);
      // ASCII case is ignored, so "ab-1f" finds "AB-1F". A registration without a unique ID is
      // passed over, and the first match ends the walk.
      if (uniqueID && asciiEqualIgnoringCase(*uniqueID, deviceID)) return devicePushTokenOf(registration);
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
      const std::optional<std::string> uniqueID = deviceUniqueIDOf(registration);
      if (uniqueID && asciiEqualIgnoringCase(*uniqueID, deviceID)) {
        // The walk ends at the matching device even if it carries no name, so an empty result can
        // mean either an unknown device or an unnamed one.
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
    // The constant is passed twice: first as the new state, or 0 when the device is no longer
    // nearby, then as the property being changed. Passing 0 alone would not tell which property
    // was cleared.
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
    // Cloud connectivity is a property of its own, reported separately from the plain connected
    // one.
    notifier->setStateForPropertyDeviceUniqueID(isCloudConnected ? kHVXDeviceStatePropertiesIsCloudConnected : 0,
                                                kHVXDeviceStatePropertiesIsCloudConnected, uniqueID);
  }
}

// ---- the device properties ----

std::optional<ValueDictionary> HVXDAccountController::propertiesForDeviceWithUniqueID(
    const std::optional<std::string>& uniqueID) const {
  platform::assertMainQueue();
  return deviceMaps_.propertiesForDevice(uniqueID);
}

std::optional<std::string> HVXDAccountController::cloudPairedIDForDeviceID(
    const std::optional<std::string>& uniqueID) const {
  platform::assertMainQueue();
  std::optional<ValueDictionary> properties = propertiesForDeviceWithUniqueID(uniqueID);
  if (!properties) return std::nullopt;
  // The dictionary is wrapped in a Value to use its typed lookup, so a "btuuid" that is missing or
  // not a string gives no result.
  return Value(std::move(*properties)).get<std::string>("btuuid");
}

// Stores the new identifier, then tells the delivery controller, then the clients of every
// service. An absent btUUID clears the identifier.
void HVXDAccountController::setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>& btUUID,
                                                          const std::optional<std::string>& uniqueID) {
  platform::assertMainQueue();
  // A false result ends the call before anyone is told. The broadcast below dereferences uniqueID,
  // so it relies on a true result meaning that an ID was given.
  if (!deviceMaps_.setBTUUID(btUUID, uniqueID)) return;
  // The delivery controller hears of a new identifier but not of a cleared one; clients are told
  // of both.
  if (btUUID) {
    if (auto delivery = HVXUTunDeliveryController::sharedInstance())
      delivery->deviceWithUniqueIDUpdatedUUID(uniqueID, *btUUID);
  }
  const std::shared_ptr<::HVXDaemon> daemon = this->daemon();
  // Without a daemon there is nobody to broadcast to, but the stored value and the delivery
  // controller have already been updated.
  if (!daemon) return;
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    QLLog(kAccountControllerLog, "Broadcasting btuuid %@ to service %@", btUUID.value_or("(null)"),
          service->pushTopic());
    if (auto proxy = daemon->broadcasterForTopicMessageContext(service->pushTopic(), nullptr)) {
      proxy->deviceBtuuidChanged(*uniqueID, btUUID);
    }
  }
}

// An absent key list is treated as an empty one: the properties are still saved, and no client is
// told anything. Saving comes first, so the broadcast follows the stored change.
void HVXDAccountController::saveDevicePropertiesWithOldKeys(const std::optional<std::vector<std::string>>& oldKeys) {
  platform::assertMainQueue();
  const std::vector<std::string> removed = oldKeys.value_or(std::vector<std::string>());
  deviceMaps_.saveProperties(removed);
  tellClientsDevicesLostTheirIdentifier(removed);
}

// Sends one message per removed device and service, with no identifier as the new value: two
// devices and three services make up to six messages. A service without a broadcaster is skipped.
void HVXDAccountController::tellClientsDevicesLostTheirIdentifier(const std::vector<std::string>& removed) const {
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
  // The inner call runs first and returns the IDs whose properties were not kept, which become the
  // list to broadcast.
  tellClientsDevicesLostTheirIdentifier(deviceMaps_.keepPropertiesOfDevices(devices));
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
  // Properties are dropped only when the pairing service is found and has no accounts. If the
  // service is not in the list, they are kept, since its absence says nothing about its accounts.
  if (!cloudPairing || !accountsOnService(cloudPairing).empty()) return;
  tellClientsDevicesLostTheirIdentifier(deviceMaps_.dropProperties());
}

// Hands the loaded identifiers to the delivery controller in one map and broadcasts nothing to
// clients. An empty map returns early, leaving whatever the controller already holds untouched.
void HVXDAccountController::loadDeviceProperties() {
  platform::assertMainQueue();
  const std::map<std::string, std::string> uniqueIDToCBUUID = deviceMaps_.loadProperties();
  if (uniqueIDToCBUUID.empty()) return;
  if (auto delivery = HVXUTunDeliveryController::sharedInstance())
    delivery->setDeviceUniqueIDToCBUUID(uniqueIDToCBUUID);
}

}  // namespace hvx::accounts
