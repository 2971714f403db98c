/*
 * Publishes whether a device is nearby, connected and cloud connected as bits in the state of a
 * system notify name. Callers either give new values for chosen bits or ask for all three to be
 * read afresh from the delivery controller; both paths end in setStateForPropertyDeviceUniqueID,
 * which merges the bits and posts on a change. Names and tokens sit in two parallel vectors that
 * grow as new devices appear. There is no locking, so calls must not overlap.
 */
#include "HVXAgent/core/HVXDevicePropertiesStateNotifier.h"

#include <optional>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/Logging.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr uint64_t kAllDeviceStateProperties = kHVXDeviceStatePropertiesIsNearby |
                                               kHVXDeviceStatePropertiesIsConnected |
                                               kHVXDeviceStatePropertiesIsCloudConnected;

std::string yesNo(uint64_t state, uint64_t bit) { return (state & bit) ? "YES" : "NO"; }

// Absent both when there is no pairing manager and when the manager has no paired device; callers
// treat the two alike.
std::optional<std::string> activePairedDeviceUniqueID() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
}

// The placeholder stands for the active paired device; absent when there is none.
std::optional<std::string> resolvedUniqueID(const std::string& deviceUniqueID) {
  if (!hvx::asciiEqualIgnoringCase(deviceUniqueID, HVXDeviceDefaultPairedDeviceUniqueID)) return deviceUniqueID;
  return activePairedDeviceUniqueID();
}

}  // namespace

namespace hvx::core {

std::shared_ptr<::HVXDevicePropertiesStateNotifier> HVXDevicePropertiesStateNotifier::create() {
  return std::make_shared<HVXDevicePropertiesStateNotifier>(platform::SystemNotify::shared());
}

HVXDevicePropertiesStateNotifier::HVXDevicePropertiesStateNotifier(std::shared_ptr<platform::SystemNotify> notify)
    : notify_(std::move(notify)) {
  _notifyNames.reserve(_notifyArraySize);
  _notifyTokens.reserve(_notifyArraySize);
}

void HVXDevicePropertiesStateNotifier::setStateForPropertyDeviceUniqueID(uint64_t state, uint64_t property,
                                                                         const std::string& deviceUniqueID) {
  if (deviceUniqueID.empty()) {
    QLWarn("State changed for device with no unique ID, ignoring...");
    return;
  }
  std::optional<std::string> uniqueID = resolvedUniqueID(deviceUniqueID);
  if (!uniqueID || uniqueID->empty()) {
    QLWarn("Couldn't match default uniqueID to real uniqueID, ignoring...");
    return;
  }

  // The name as first registered: a later spelling in other letter case posts the same name.
  const size_t entry = entryForName(std::string(HVXDeviceStateTokenPrefix) + "-" + *uniqueID);
  const std::string name = _notifyNames[entry];
  const platform::SystemNotify::Token token = _notifyTokens[entry];
  // A state that can't be read counts as 0, so no bits are taken as set before.
  const uint64_t oldState = notify_->getState(token).value_or(0);
  // Bits outside property keep their old value, and bits of state outside property are ignored.
  // With old state 0b101, property 0b010 and state 0b010 the result is 0b111; with property 0b100
  // and state 0 it is 0b001.
  const uint64_t newState = (oldState & ~property) | (state & property);
  QLLog("Received device properties state change for device with uniqueID %@ - nearby %@  connected %@  cloud "
        "connected %@",
        name, yesNo(newState, kHVXDeviceStatePropertiesIsNearby), yesNo(newState, kHVXDeviceStatePropertiesIsConnected),
        yesNo(newState, kHVXDeviceStatePropertiesIsCloudConnected));
  // An unchanged state is neither written nor posted, so repeating a call does not wake observers.
  if (newState == oldState) return;

  QLLog("Connectivity state changed (old: 0x%x) (new: 0x%x)", oldState, newState);
  // The state is stored before the post, so an observer that reads it on being notified finds the
  // new value.
  notify_->setState(token, newState);
  notify_->post(name);
}

// The delivery controller describes just its default peer, so its answers are used when the ID
// matches the active paired device. For another device, or with no delivery controller, state
// stays 0 and all three bits are cleared.
void HVXDevicePropertiesStateNotifier::updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) {
  uint64_t state = 0;
  std::optional<std::string> uniqueID = resolvedUniqueID(deviceUniqueID);
  std::optional<std::string> active = activePairedDeviceUniqueID();
  if (uniqueID && active && hvx::asciiEqualIgnoringCase(*uniqueID, *active)) {
    if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
      if (delivery->defaultPeerIsConnected()) state |= kHVXDeviceStatePropertiesIsConnected;
      if (delivery->defaultPeerIsNearby()) state |= kHVXDeviceStatePropertiesIsNearby;
      if (delivery->defaultPeerIsCloudConnected()) state |= kHVXDeviceStatePropertiesIsCloudConnected;
    }
  }
  // The mask covers the three bits, so a property that no longer holds is cleared and not left
  // over from before. The ID is passed as received, since the callee resolves the placeholder
  // itself.
  setStateForPropertyDeviceUniqueID(state, kAllDeviceStateProperties, deviceUniqueID);
}

// A linear search, with the returned index valid for both vectors. Entries are only appended, so
// an index stays correct after later additions.
size_t HVXDevicePropertiesStateNotifier::entryForName(const std::string& name) {
  for (size_t i = 0; i < static_cast<size_t>(_numberOfTokens); ++i) {
    if (hvx::asciiEqualIgnoringCase(_notifyNames[i], name)) {
      QLLog("Found existing notify token %d for name %@", _notifyTokens[i], name);
      return i;
    }
  }
  QLLog("We didn't find a notify token for %@, adding one...", name);
  const platform::SystemNotify::Token token = notify_->registerCheck(name);
  // Capacity starts at 2 and grows by 2 when full: the third name raises it to 4 and the fifth to
  // 6.
  if (static_cast<uint64_t>(_numberOfTokens) == _notifyArraySize) {
    _notifyArraySize += kNotifyArrayGrowth;
    _notifyNames.reserve(_notifyArraySize);
    _notifyTokens.reserve(_notifyArraySize);
  }
  _notifyNames.push_back(name);
  _notifyTokens.push_back(token);
  // Returns the index of the new entry and then raises the count, which keeps it equal to the
  // length of both vectors.
  return static_cast<size_t>(_numberOfTokens++);
}

}  // namespace hvx::core
