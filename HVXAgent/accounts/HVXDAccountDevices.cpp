// The account's other devices: the list built from the server's dependent registrations, the
// pairing manager and the registry's stored device properties, its lookups, and the paired-device
// events told to the service's clients.
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::accounts {
namespace {

constexpr LogHandle kDevicesLog = OSLogHandleForHVXCategory("HVXDAccount");
constexpr LogHandle kHealthDebuggingLog = OSLogHandleForHVXCategory("HealthDebugging");

// Compared with the service's push topic in didUpdateProtocolForPairedDevice, while the list below
// is compared with the service's identifier.
constexpr std::string_view kBluetoothRegistryTopics[] = {"com.vexlo.private.ferrix.bluetoothregistry",
                                                         "com.vexlo.private.ferrix.bluetoothregistryclassc"};
constexpr std::string_view kHealthDebuggedServices[] = {"com.vexlo.private.ferrix.health.sync.classc",
                                                        "com.vexlo.private.ferrix.stridemates.nimbro",
                                                        "com.vexlo.private.ferrix.stridemates.qalmo"};

// Tries the candidates in turn and stops at the first match. Only ASCII letter case is ignored,
// and an empty list matches nothing.
bool equalsAnyIgnoringCase(std::string_view text, std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    if (asciiEqualIgnoringCase(text, candidate)) return true;
  }
  return false;
}

// Hands back a borrowed pointer into the entry, so use it only while the entry lives and stays
// unchanged. An absent key and a value that is not a dictionary both give null.
const ValueDictionary* privateDataOf(const Value& entry) {
  const Value* privateData = entry.find(HVXDevicePropertyPrivateDeviceData);
  return privateData ? privateData->dictionaryValue() : nullptr;
}

// Returns a copy, so the result may outlive the entry. A gap at any level gives nullopt, but an
// empty string is returned as it is; deviceIDOfEntry, by contrast, skips an empty override.
std::optional<std::string> privateUniqueIDOf(const Value& entry) {
  const ValueDictionary* privateData = privateDataOf(entry);
  if (!privateData) return std::nullopt;
  const Value* uniqueID = privateData->find(HVXPrivateDeviceDataUniqueID);
  const std::string* text = uniqueID ? uniqueID->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A missing or non-numeric registration date reads as 0.
double registrationDateOf(const Value& entry) {
  const ValueDictionary* privateData = privateDataOf(entry);
  const Value* date = privateData ? privateData->find(HVXPrivateDeviceDataRegistrationDate) : nullptr;
  return date ? date->doubleValue().value_or(0.0) : 0.0;
}

// On a shared key the source wins; keys found only in the target stay. The merge is one level
// deep: a nested dictionary, such as the private device data, is replaced whole rather than
// combined.
void mergeInto(ValueDictionary& target, const ValueDictionary& source) {
  for (const auto& [key, value] : source) target.set(key, value);
}

// The name must match exactly, letter case included. An entry with no sub-service list counts as
// not listing the service, so the caller drops it when this check is on.
bool listsSubService(const ValueDictionary& entry, const std::string& serviceIdentifier) {
  const Value* subServices = entry.find(HVXDevicePropertySubServices);
  const Value::Array* list = subServices ? subServices->arrayValue() : nullptr;
  if (!list) return false;
  for (const Value& name : *list) {
    const std::string* text = name.stringValue();
    if (text && *text == serviceIdentifier) return true;
  }
  return false;
}

// Keeps the first entry of each device ID unless a later one registered strictly later.
Value::Array withoutDuplicateDevices(Value::Array entries) {
  // Entries without a device ID cannot be compared with one another, so they are all kept, and
  // they end up ahead of the others in the result.
  Value::Array withoutID;
  Value::Array withID;
  // Maps a device ID to its position in withID, not in entries. The positions stay valid because
  // withID only grows and a replacement is made in place.
  std::map<std::string, size_t> indexOfID;
  for (Value& entry : entries) {
    std::optional<std::string> deviceID = HVXDAccount::deviceIDOfEntry(entry);
    if (!deviceID) {
      withoutID.push_back(std::move(entry));
      continue;
    }
    // The size before the push is the index the new entry will get. For an ID already present,
    // emplace changes nothing and yields the position of the kept entry.
    auto [it, added] = indexOfID.emplace(*deviceID, withID.size());
    if (added) {
      withID.push_back(std::move(entry));
      continue;
    }
    Value& kept = withID[it->second];
    // With dates 100, 200 and 200 for one device, the second entry replaces the first and the
    // third is ignored, because 200 > 200 is false. On a tie the earlier entry therefore stays,
    // which makes the order of the incoming list matter.
    if (registrationDateOf(entry) > registrationDateOf(kept)) {
      // Logged before the move below, which overwrites the kept entry and empties the new one.
      logDebug(kDevicesLog, "Found duplicate device %@, replaced with newer device %@", redactedDescription(kept),
               redactedDescription(entry));
      kept = std::move(entry);
    } else {
      QLLog(kDevicesLog, "Duplicated device %@, ignoring...", redactedDescription(entry));
    }
  }
  for (Value& entry : withID) withoutID.push_back(std::move(entry));
  return withoutID;
}

}  // namespace

std::optional<std::string> HVXDAccount::deviceIDOfEntry(const Value& entry) {
  // An override that is missing, not a string or empty falls through to the unique ID in the
  // private data. Duplicate removal and dependentRegistrationMatchingUUID both identify devices
  // this way, so a change here affects both.
  const Value* override = entry.find(HVXDevicePropertyIdentifierOverride);
  const std::string* text = override ? override->stringValue() : nullptr;
  if (text && !text->empty()) return *text;
  return privateUniqueIDOf(entry);
}

// Builds the list in three passes: the server's entries, filtered and completed with local data;
// then the active paired device if no server entry was it; then the other paired devices the
// server pass did not match. Duplicates are removed last. With onlyDefault, server entries other
// than the active device are skipped and the third pass does not run. Nothing is cached, so each
// call repeats the work.
Value::Array HVXDAccount::_dependentRegistrationsForDefaultPairedDevice(bool onlyDefault) const {
  platform::assertMainQueue();
  const std::shared_ptr<HVXVexloRegistration> primary = primaryRegistration();
  // Without a primary registration, or without a list in it, the server pass has nothing to do,
  // but the pairing passes below still run.
  const Value::Array serverEntries =
      primary ? primary->dependantRegistrations().value_or(Value::Array()) : Value::Array();
  // This device's own token; held as plain bytes and a flag, which every compiler reads as set.
  const bool hasOwnToken = primary && primary->pushToken().has_value();
  const Data ownToken = hasOwnToken ? *primary->pushToken() : Data();
  const std::string& serviceIdentifier = service_->identifier();
  const std::string primaryService = primaryServiceName();
  const uint32_t adHocType = service_->adHocServiceType();
  // For types 0 and 5 the sub-service filter is off. For any other type an entry must list this
  // service among its sub-services to be taken from the server's list.
  const bool checkSubServices = adHocType != 0 && adHocType != 5;

  const std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  const std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  // With no pairing manager both values stay empty, so no server entry can be marked as the
  // default.
  const std::optional<std::string> activeID = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
  const std::set<std::string> allPaired = pairing ? pairing->allPairedUniqueIDs() : std::set<std::string>();
  // Starts as every paired ID. The server pass strikes out those it meets, and what is left is
  // fetched from the pairing manager at the end.
  std::set<std::string> unmatched = allPaired;

  Value::Array result;
  bool foundDefault = false;
  for (const Value& serverEntry : serverEntries) {
    const ValueDictionary* entry = serverEntry.dictionaryValue();
    if (!entry) continue;
    const std::optional<std::string> service = serverEntry.get<std::string>(HVXDevicePropertyService);
    // The server's entries are matched by the primary account's service name, not by this
    // account's own. The name is replaced with this service's identifier further down.
    if (!service || !asciiEqualIgnoringCase(*service, primaryService)) continue;
    const Value* token = entry->find(HVXDevicePropertyPushToken);
    // Leaves out this device's own registration. Where either side has no token there is nothing
    // to compare, and the entry goes on.
    if (hasOwnToken && token && token->dataValue() && *token->dataValue() == ownToken) continue;
    if (checkSubServices && !listsSubService(*entry, serviceIdentifier)) continue;

    const std::optional<std::string> uniqueID = privateUniqueIDOf(serverEntry);
    // Struck out only after the filters above: a paired device whose server entry was skipped
    // there stays in the set and can still be added from the pairing manager's data.
    if (uniqueID) unmatched.erase(*uniqueID);
    const bool isDefault = uniqueID && activeID && asciiEqualIgnoringCase(*uniqueID, *activeID);
    if (onlyDefault && !isDefault) continue;

    // The edits go into a copy; serverEntry stays as received and is read again below for its
    // private data.
    ValueDictionary device = *entry;
    device.set(std::string(HVXDevicePropertyService), Value(serviceIdentifier));
    device.set(std::string(HVXDevicePropertyDefaultPairedDevice), Value(isDefault));
    device.set(std::string(HVXDevicePropertyIsActivePairedDevice), Value(isDefault));
    // deviceIDOfEntry reads the override first, so from here on the device is identified by its
    // unique ID. An entry without one keeps whatever override the server sent.
    if (uniqueID) device.set(std::string(HVXDevicePropertyIdentifierOverride), Value(*uniqueID));
    // True for every paired device, whereas the two flags above are true only for the active one.
    device.set(std::string(HVXDevicePropertyDefaultLocalDevice), Value(uniqueID && allPaired.count(*uniqueID) > 0));
    // isDefault requires activeID, which is set only when there is a pairing manager, so pairing
    // can be dereferenced in this block without another check.
    if (isDefault) {
      const std::pair<std::string_view, uint64_t> versions[] = {
          {HVXDevicePropertyPairingProtocolVersion, pairing->pairedDevicePairingProtocolVersion()},
          {HVXDevicePropertyMinCompatibilityVersion, pairing->pairedDeviceMinCompatibilityVersion()},
          {HVXDevicePropertyMaxCompatibilityVersion, pairing->pairedDeviceMaxCompatibilityVersion()},
          {HVXDeviceServicePropertyMinCompatibilityVersion, pairing->pairedDeviceServiceMinCompatibilityVersion()},
      };
      for (const auto& [key, version] : versions) {
        // A version of 0 is not written, so a value from the server survives: if the server says 3
        // and the pairing manager 0, the entry keeps 3.
        if (version != 0) device.set(std::string(key), Value(version));
      }
      if (std::optional<std::string> btUUID = pairing->pairedDeviceUUIDString()) {
        device.set(std::string(HVXDevicePropertyBTUUID), Value(*btUUID));
      }
      // Starts from the server's private data and lays the pairing manager's over it, so the local
      // value wins on a shared key and the server's other keys remain.
      const ValueDictionary* current = privateDataOf(serverEntry);
      ValueDictionary privateData = current ? *current : ValueDictionary();
      if (std::optional<ValueDictionary> pairedData = pairing->pairedDevicePrivateData()) {
        mergeInto(privateData, *pairedData);
      }
      device.set(std::string(HVXDevicePropertyPrivateDeviceData), Value(std::move(privateData)));
      foundDefault = true;
    }
    device.set(std::string(HVXDevicePropertyLocallyPresent), Value(isDefault));
    // Merged last, so on a shared key the registry's stored value replaces even the fields set
    // above, the service name and the flags included.
    if (registry && uniqueID) {
      if (std::optional<ValueDictionary> stored = registry->propertiesForDeviceWithUniqueID(*uniqueID)) {
        mergeInto(device, *stored);
      }
    }
    result.emplace_back(std::move(device));
    if (onlyDefault && isDefault) break;
  }

  // Covers an active device that the server does not list, or whose entry was filtered out. Only
  // the service name is set here; other fields, the default flag among them, are as the pairing
  // manager gives them.
  if (!foundDefault && pairing && pairing->isPaired()) {
    if (std::optional<ValueDictionary> paired = pairing->pairedDevice()) {
      paired->set(std::string(HVXDevicePropertyService), Value(serviceIdentifier));
      result.emplace_back(std::move(*paired));
    }
    // Struck out even when pairedDevice() returned nothing, so that the last pass does not add the
    // active device a second time.
    if (activeID) unmatched.erase(*activeID);
  }

  if (!onlyDefault && pairing) {
    // These devices come in the set's sorted order of IDs. An ID for which the pairing manager has
    // no data is passed over.
    for (const std::string& uniqueID : unmatched) {
      std::optional<ValueDictionary> device = pairing->pairedDeviceForUniqueID(uniqueID);
      if (!device) continue;
      device->set(std::string(HVXDevicePropertyService), Value(serviceIdentifier));
      result.emplace_back(std::move(*device));
    }
  }
  // Server entries stand ahead of those from the pairing manager, so when both describe one device
  // with equal registration dates, the server's is kept.
  return withoutDuplicateDevices(std::move(result));
}

std::optional<Value::Array> HVXDAccount::dependentRegistrations() const {
  platform::assertMainQueue();
  // The result always holds a list, possibly an empty one. findDeviceUniqueIDBtIDForURIToken
  // relies on this when it dereferences the list for its log line.
  return _dependentRegistrationsForDefaultPairedDevice(false);
}

std::optional<ValueDictionary> HVXDAccount::defaultPairedDependentRegistration() const {
  platform::assertMainQueue();
  const Value::Array list = _dependentRegistrationsForDefaultPairedDevice(true);
  // The list's description is built only when the line is written: senders ask on every message.
  if (QLWillLog(kDevicesLog, LogLevel::Debug)) {
    logDebug(kDevicesLog, "%@ Asked to look up default paired device dependent registration in %@", smallDescription(),
             redactedDescription(Value(list)));
  }
  // The flag is tested again although only the default was asked for: the list may hold the
  // pairing manager's own entry for the active device, which is returned only if it carries the
  // flag as true.
  for (const Value& entry : list) {
    if (entry.get<bool>(HVXDevicePropertyDefaultPairedDevice).value_or(false) && entry.dictionaryValue()) {
      QLLog(kDevicesLog, "%@ found default paired device dependent registration %@", smallDescription(),
            redactedDescription(entry));
      return *entry.dictionaryValue();
    }
  }
  return std::nullopt;
}

std::optional<ValueDictionary> HVXDAccount::dependentRegistrationMatchingUUID(const std::string& uniqueID) const {
  platform::assertMainQueue();
  // Compares the ID from deviceIDOfEntry, so an override takes precedence over the private unique
  // ID. Letter case is ignored and the first match is returned as a copy.
  for (const Value& entry : _dependentRegistrationsForDefaultPairedDevice(false)) {
    std::optional<std::string> deviceID = deviceIDOfEntry(entry);
    if (deviceID && asciiEqualIgnoringCase(*deviceID, uniqueID) && entry.dictionaryValue()) {
      return *entry.dictionaryValue();
    }
  }
  return std::nullopt;
}

bool HVXDAccount::hasDependentRegistrationWithURIToken(const std::optional<std::string>& uri,
                                                       const std::optional<Data>& token) const {
  platform::assertMainQueue();
  // With either value missing the list is not built; the shared helper gets none and decides the
  // answer.
  if (!uri || !token) return dependentRegistrationHasDependentRegistrationWithURIToken(std::nullopt, uri, token);
  return dependentRegistrationHasDependentRegistrationWithURIToken(dependentRegistrations(), uri, token);
}

void HVXDAccount::findDeviceUniqueIDBtIDForURIToken(std::optional<std::string>& deviceUniqueID,
                                                    std::optional<std::string>& btID,
                                                    const std::optional<std::string>& uri,
                                                    const std::optional<Data>& token) const {
  platform::assertMainQueue();
  // On this path both output parameters keep the values the caller passed in, so a caller must not
  // take a leftover value for a result.
  if (!uri || !token) {
    QLLog(kDevicesLog, "%@ Asked to look up device unique id for uri %@ and token %@ - failing", smallDescription(),
          uri.value_or("(null)"), token ? truncatedLoggingStringForBytes(*token) : std::string("(null)"));
    return;
  }
  const std::optional<Value::Array> list = dependentRegistrations();
  if (QLWillLog(kDevicesLog, LogLevel::Debug)) {
    logDebug(kDevicesLog,
             "%@ Asked to look up device unique id for uri %@ and token %@ in our dependent registrations %@",
             smallDescription(), *uri, truncatedLoggingStringForBytes(*token), redactedDescription(Value(*list)));
  }
  dependentRegistrationFindDeviceUniqueIDBtIDForURIToken(list, deviceUniqueID, btID, uri, token);
}

// Works in two steps. The delivery controller turns the CBUUID into the ID of a locked peer; then
// an entry must have that ID as its private unique ID, and the registry's stored Bluetooth UUID
// for it must equal the CBUUID.
std::optional<std::string> HVXDAccount::fromIDForCBUUID(const std::optional<std::string>& cbUUID) const {
  platform::assertMainQueue();
  if (!cbUUID) return std::nullopt;
  const Value::Array list = _dependentRegistrationsForDefaultPairedDevice(false);
  QLLog(kDevicesLog, "%@ Asked to look up fromID for CBUUID %@ in %@", smallDescription(), *cbUUID,
        redactedDescription(Value(list)));

  std::optional<std::string> lockedPeer;
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    lockedPeer = delivery->lockedVelithPeerID(*cbUUID);
    QLLog(kDevicesLog, "Found locked peer %@ for cbUUID %@", lockedPeer.value_or("(null)"), *cbUUID);
    // The peer may be locked under its session ID instead, so a second lookup goes through the
    // session when the direct one finds nothing.
    if (!lockedPeer) {
      if (std::optional<std::string> sessionID = delivery->sessionIDforPeer(*cbUUID)) {
        lockedPeer = delivery->lockedVelithPeerID(*sessionID);
        QLLog(kDevicesLog, "Found locked peer %@ for sessionID %@", lockedPeer.value_or("(null)"), *sessionID);
      } else {
        QLLog(kDevicesLog, "Couldn't find locked peer %@ for cbUUID %@", "(null)", *cbUUID);
      }
    }
  }
  if (!lockedPeer) return std::nullopt;

  const std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  for (const Value& entry : list) {
    const std::optional<std::string> uniqueID = privateUniqueIDOf(entry);
    if (!uniqueID || *uniqueID != *lockedPeer || !registry) continue;
    const std::optional<ValueDictionary> stored = registry->propertiesForDeviceWithUniqueID(*uniqueID);
    const std::optional<std::string> storedBTUUID =
        stored ? Value(*stored).get<std::string>(HVXDevicePropertyBTUUID) : std::nullopt;
    // cbUUID is known to hold a value here, so a device with no stored UUID never matches. The
    // comparison is exact, letter case included.
    if (storedBTUUID != cbUUID) continue;
    const std::optional<std::string> override = entry.get<std::string>(HVXDevicePropertyIdentifierOverride);
    // The first entry to pass both tests ends the search, even when it has no override and the
    // answer is nullopt.
    return override ? HVXCopyIDForDeviceUniqueID(*override) : std::nullopt;
  }
  return std::nullopt;
}

// Calls the block at most once and before returning, without storing it. The callers' lambdas
// capture locals by reference and depend on that; deferring the call would leave those references
// dangling.
void HVXDAccount::_notifyClientDelegatesWithBlock(const std::function<void(HVXDaemonListenerProtocol&)>& block) const {
  platform::assertMainQueue();
  if (!block) return;
  const std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  if (!daemon) return;
  ::HVXDaemon::EventProxy proxy = daemon->broadcasterForTopicIgnoreServiceListenerMessageContext(
      service_->pushTopic(), true, std::make_shared<QLMessageContext>());
  if (proxy) block(*proxy);
}

namespace {

bool logsForHealthDebugging(const HVXDService& service) {
  return equalsAnyIgnoringCase(service.identifier(), kHealthDebuggedServices);
}

}  // namespace

void HVXDAccount::_notifyDelegatesAddedLocalDevice(const std::optional<ValueDictionary>& device) const {
  platform::assertMainQueue();
  if (!device) return;
  ValueDictionary added = *device;
  // Clients get a copy labelled with this service's identifier; the caller's dictionary is not
  // changed.
  added.set(std::string(HVXDevicePropertyService), Value(service_->identifier()));
  _notifyClientDelegatesWithBlock([&](HVXDaemonListenerProtocol& proxy) {
    if (logsForHealthDebugging(*service_)) {
      QLLog(kHealthDebuggingLog, "Broadcaster for localDeviceAdded %@ on account %@", "proxy", smallDescription());
    }
    proxy.accountLocalDeviceAdded(uniqueID_, added);
  });
}

void HVXDAccount::didAddPairedDevice(const std::optional<ValueDictionary>& device) {
  platform::assertMainQueue();
  _notifyDelegatesAddedLocalDevice(device);
}

void HVXDAccount::didRemovePairedDevice(const std::optional<ValueDictionary>& device) {
  platform::assertMainQueue();
  // Unlike the added and updated events, a removal is announced even when no device is given, and
  // the dictionary is passed on without the service name being set.
  _notifyClientDelegatesWithBlock([&](HVXDaemonListenerProtocol& proxy) {
    if (logsForHealthDebugging(*service_)) {
      QLLog(kHealthDebuggingLog, "Broadcaster for localDeviceRemoved %@ on account %@", "proxy", smallDescription());
    }
    proxy.accountLocalDeviceRemoved(uniqueID_, device);
  });
}

void HVXDAccount::didUpdatePairedDevice(const std::optional<ValueDictionary>& device) {
  platform::assertMainQueue();
  // The device only decides whether an event is sent; its contents are not used. Clients receive
  // the whole list instead.
  if (!device) return;
  _notifyClientDelegatesWithBlock([&](HVXDaemonListenerProtocol& proxy) {
    if (logsForHealthDebugging(*service_)) {
      QLLog(kHealthDebuggingLog, "Broadcaster for didUpdatePairedDevice %@ on account %@", "proxy", smallDescription());
    }
    // Built inside the block, so the list is put together only when there is a broadcaster to send
    // it to.
    proxy.accountDependentDevicesUpdated(uniqueID_, dependentRegistrations());
  });
}

void HVXDAccount::didUpdateProtocolForPairedDevice(const std::optional<ValueDictionary>& device) {
  platform::assertMainQueue();
  // Services with any other push topic send nothing. The two that pass use the same client call as
  // didUpdatePairedDevice, again with the full list.
  if (!device || !equalsAnyIgnoringCase(service_->pushTopic(), kBluetoothRegistryTopics)) return;
  _notifyClientDelegatesWithBlock([&](HVXDaemonListenerProtocol& proxy) {
    QLLog(kDevicesLog, "Notifying %@ delegate of protocol changes to device", service_->pushTopic());
    proxy.accountDependentDevicesUpdated(uniqueID_, dependentRegistrations());
  });
}

}  // namespace hvx::accounts
