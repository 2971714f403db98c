// The client half of the proximity link manager: advertising and scanning that Velith clients
// ask for, the radio's answers relayed to them, the state told to a new client and the reset.
#include <utility>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/links/proximity/HVXRZLinkManager.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::links {
namespace {

// Requests run on the main queue: each start or stop narrows the type, passes it to the radio
// client held in `velith_` if there is one, and updates a set of requested types. Those sets
// follow the requests, not the radio's answers: the callbacks that report a start, stop or failure
// leave them alone. The answers travel the other way, from the radio callbacks to a daemon
// broadcaster picked by entitlement. When the clients are gone, the sets are what tells the
// manager which types to stop.
constexpr hvx::LogHandle kRZVelithClientsLog = OSLogHandleForTransportCategory("RZLinkManager");

// The proxy is null when the daemon has no shared instance, so callers test it before sending. A
// null context is what the relays and the reset pass to address the clients as a group, while a
// new client's own context is passed when it is greeted.
HVXDaemon::EventProxy RZVelithClientsProxy(const std::shared_ptr<QLMessageContext>& context) {
  const std::shared_ptr<HVXDaemon> daemon = HVXDaemon::sharedInstance();
  return daemon ? daemon->broadcasterForEntitlementMessageContext(std::string(kHVXVelithEntitlement), context)
                : nullptr;
}

const char* RZVelithYesNo(bool value) { return value ? "YES" : "NO"; }

// This only logs. The caller carries on, so a request made while the radio is off is still handed
// to the radio client and recorded.
void RZVelithNotPoweredOn(int64_t state) {
  if (state != RZVelithStatePoweredOn) QLLog(kRZVelithClientsLog, "  => Device not powered on");
}

}  // namespace

// The log lines pass the type as it was received, before narrowing, so 3 and 7 both print as
// "UnexpectedType".
const char* HVXRZLinkManagerTypeName(int64_t type) {
  switch (type) {
    case 0: return "Activity";
    case 1: return "TetheringTargetPresence";
    case 2: return "TetheringSourcePresence";
    default: return "UnexpectedType";
  }
}

// Negative values fall to 3 as well: -1 and 7 both give 3. Applying it twice changes nothing,
// since 3 maps to 3, so the relays can pass a type through it again whether or not the radio
// already reports a narrowed one.
int64_t HVXRZLinkManagerRadioType(int64_t type) { return type >= 0 && type <= 2 ? type : 3; }

// The set holds types as the client gave them, not narrowed, so a later stop with the same number
// finds its entry. Starts are not counted: starting type 1 twice leaves one entry, and a single
// stop removes it.
void HVXRZLinkManager::recordType(std::optional<std::set<int64_t>>& types, int64_t type) {
  if (!types) types.emplace();
  types->insert(type);
}

void HVXRZLinkManager::forgetType(std::optional<std::set<int64_t>>& types, int64_t type) {
  // A type that was never recorded erases nothing, and the set is left as it was.
  if (!types || !types->erase(type)) return;
  // An absent set stands for "nothing requested", so an emptied one is dropped rather than kept.
  // From {0, 2}, forgetting 0 leaves {2}, and forgetting 2 then leaves no set.
  if (types->empty()) types.reset();
}

std::optional<std::vector<platform::RadioUUID>> HVXRZLinkManager::peerIdentifiers(
    const std::optional<hvx::Value::Array>& peers) {
  // No list and an empty list stay distinct: an absent argument gives nullopt, while a list whose
  // entries are all unusable gives an empty vector.
  if (!peers) return std::nullopt;
  std::vector<platform::RadioUUID> identifiers;
  for (const hvx::Value& peer : *peers) {
    const std::string* text = peer.stringValue();
    // A value that is not a string has null text and is treated like a string that does not parse.
    // Of three entries, a UUID string, a number and "abc", only the first is kept.
    const std::optional<platform::RadioUUID> uuid = text ? platform::RadioUUID::fromString(*text) : std::nullopt;
    if (uuid) {
      identifiers.push_back(*uuid);
    } else {
      QLLog(kRZVelithClientsLog, "  => peer %@ is not a Bluetooth identifier: left out", peer);
    }
  }
  return identifiers;
}

// ---- advertising ----

void HVXRZLinkManager::startAdvertisingOfTypeWithDataWithOptions(int64_t type, const std::optional<hvx::Data>& data,
                                                                 const std::optional<hvx::ValueDictionary>& options) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "startAdvertisingOfType:%s withData:%@ withOptions:%@", HVXRZLinkManagerTypeName(type),
        data, options ? hvx::Value(*options) : hvx::Value());
  RZVelithNotPoweredOn(state_.load());
  // The loaded pointer holds its own reference for the length of the call, so swapping the slot
  // meanwhile cannot free the client in use. Absent data is sent as empty data.
  if (const auto velith = velith_.load()) {
    velith->startAdvertisingOfTypeWithData(HVXRZLinkManagerRadioType(type), data.value_or(hvx::Data{}));
  }
  // Recorded even when there was no radio client to ask, so the set shows what clients requested
  // rather than what is on the air.
  recordType(advertisingTypes_, type);
}

void HVXRZLinkManager::stopAdvertisingOfType(int64_t type) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "stopAdvertisingOfType:%s", HVXRZLinkManagerTypeName(type));
  if (const auto velith = velith_.load()) velith->stopAdvertisingOfType(HVXRZLinkManagerRadioType(type));
  // Forgotten at once, without waiting for the radio to confirm the stop. The clean-up after the
  // last client relies on this entry going away here.
  forgetType(advertisingTypes_, type);
}

// ---- scanning ----

void HVXRZLinkManager::startScanning(int64_t type, const std::optional<hvx::Data>& data,
                                     const std::optional<hvx::Data>& mask,
                                     const std::optional<std::vector<platform::RadioUUID>>& peers) {
  RZVelithNotPoweredOn(state_.load());
  if (const auto velith = velith_.load()) {
    const int64_t radioType = HVXRZLinkManagerRadioType(type);
    // The radio client has separate calls with and without a mask, so an absent mask selects the
    // shorter call instead of being turned into an empty one.
    if (mask) {
      velith->startScanningForTypeWithDataMaskPeers(radioType, data.value_or(hvx::Data{}), *mask, peers);
    } else {
      velith->startScanningForTypeWithDataPeers(radioType, data.value_or(hvx::Data{}), peers);
    }
  }
  recordType(scanningTypes_, type);
}

void HVXRZLinkManager::startScanningForTypeWithDataMaskPeers(int64_t type, const std::optional<hvx::Data>& data,
                                                             const std::optional<hvx::Data>& mask,
                                                             const std::optional<hvx::Value::Array>& peers) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "startScanningForType:%s withData:%@ mask:%@ peers: %@", HVXRZLinkManagerTypeName(type),
        data, mask, peers ? hvx::Value(*peers) : hvx::Value());
  // The peers are converted before the radio client is looked up, so entries that are not
  // identifiers are logged even when no client exists.
  startScanning(type, data, mask, peerIdentifiers(peers));
}

void HVXRZLinkManager::startScanningForTypeWithDataMask(int64_t type, const std::optional<hvx::Data>& data,
                                                        const std::optional<hvx::Data>& mask) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "startScanningForType:%s withData:%@ mask:%@", HVXRZLinkManagerTypeName(type), data,
        mask);
  startScanning(type, data, mask, std::nullopt);
}

// This does not go through `startScanning`, which has no way to carry the two flags. The optional
// mask is passed on as it is, so no choice between calls is needed, and the type lands in the same
// set, so the ordinary stop ends this scan too.
void HVXRZLinkManager::startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
    int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::Data>& mask,
    const std::optional<hvx::Value::Array>& peers, bool boostedScan, bool duplicates) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "startScanningForType:%s withData:%@ mask:%@ peers:%@ boostedScan:%@ duplicates:%@",
        HVXRZLinkManagerTypeName(type), data, mask, peers ? hvx::Value(*peers) : hvx::Value(),
        RZVelithYesNo(boostedScan), RZVelithYesNo(duplicates));
  RZVelithNotPoweredOn(state_.load());
  if (const auto velith = velith_.load()) {
    velith->startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
        HVXRZLinkManagerRadioType(type), data.value_or(hvx::Data{}), mask, peerIdentifiers(peers), boostedScan,
        duplicates);
  }
  recordType(scanningTypes_, type);
}

void HVXRZLinkManager::startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t type,
                                                                             const std::optional<hvx::Data>& data,
                                                                             const std::optional<hvx::Data>& mask,
                                                                             bool boostedScan, bool duplicates) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "startScanningForType:%s withData:%@ mask:%@ boostedScan:%@ duplicates:%@",
        HVXRZLinkManagerTypeName(type), data, mask, RZVelithYesNo(boostedScan), RZVelithYesNo(duplicates));
  RZVelithNotPoweredOn(state_.load());
  if (const auto velith = velith_.load()) {
    // The nullopt takes the place of the peer list, as this variant has none to offer.
    velith->startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
        HVXRZLinkManagerRadioType(type), data.value_or(hvx::Data{}), mask, std::nullopt, boostedScan, duplicates);
  }
  recordType(scanningTypes_, type);
}

void HVXRZLinkManager::stopScanningForType(int64_t type) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "stopScanningForType:%s", HVXRZLinkManagerTypeName(type));
  if (const auto velith = velith_.load()) velith->stopScanningForType(HVXRZLinkManagerRadioType(type));
  forgetType(scanningTypes_, type);
}

// ---- clients coming and going ----

void HVXRZLinkManager::clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>& context) {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "client instance created");
  const HVXDaemon::EventProxy proxy = RZVelithClientsProxy(context);
  // Read once, so that the state logged and the state sent are the same even if the atomic changes
  // in between.
  const int64_t state = state_.load();
  QLLog(kRZVelithClientsLog, "calling velithDidUpdateState:%s", HVXRZLinkManagerStateName(state));
  if (proxy) proxy->velithDidUpdateState(state);
}

void HVXRZLinkManager::clientInstancesRemoved() {
  platform::assertMainQueue();
  QLLog(kRZVelithClientsLog, "all client instances removed, currently scanning: %@   currently advertising: %@",
        scanningTypes_, advertisingTypes_);
  // Every recorded type stops, whichever client started it: the records do not say whose it is.
  if (const std::optional<std::set<int64_t>> advertising = advertisingTypes_) {
    for (const int64_t type : *advertising) {
      QLLog(kRZVelithClientsLog, "  => Stopping advertisement for type: %s", HVXRZLinkManagerTypeName(type));
      stopAdvertisingOfType(type);
    }
  }
  // Copied for the same reason: `stopScanningForType` changes `scanningTypes_` while the loop
  // runs.
  if (const std::optional<std::set<int64_t>> scanning = scanningTypes_) {
    for (const int64_t type : *scanning) {
      QLLog(kRZVelithClientsLog, "  => Stopping scanning for type: %s", HVXRZLinkManagerTypeName(type));
      stopScanningForType(type);
    }
  }
}

void HVXRZLinkManager::sendReset() {
  platform::assertMainQueue();
  const HVXDaemon::EventProxy proxy = RZVelithClientsProxy(nullptr);
  QLLog(kRZVelithClientsLog, "Reseting client states");
  QLLog(kRZVelithClientsLog, "   calling velithDidUpdateState:%s", "Resetting");
  // Resetting is sent first and the current state second, so clients see a change of state even
  // when the radio's own state has not moved. `state_` itself is not altered.
  if (proxy) proxy->velithDidUpdateState(RZVelithStateResetting);
  const int64_t state = state_.load();
  QLLog(kRZVelithClientsLog, "   calling velithDidUpdateState:%s", HVXRZLinkManagerStateName(state));
  if (proxy) proxy->velithDidUpdateState(state);
}

// ---- the radio's answers, relayed to every Velith client ----

void HVXRZLinkManager::velithDidStartAdvertisingOfTypeAdvertisingType(RZVelith&, int64_t type) {
  QLLog(kRZVelithClientsLog, "calling velithDidStartAdvertisingOfType:%s", HVXRZLinkManagerTypeName(type));
  // The proxy is looked up afresh for each event rather than kept, and with no daemon the event is
  // logged and then dropped.
  if (const auto proxy = RZVelithClientsProxy(nullptr)) proxy->velithDidStartAdvertisingOfType(HVXRZLinkManagerRadioType(type));
}

void HVXRZLinkManager::velithDidStopAdvertisingOfTypeAdvertisingType(RZVelith&, int64_t type) {
  QLLog(kRZVelithClientsLog, "calling velithDidStopAdvertisingOfType:%s", HVXRZLinkManagerTypeName(type));
  if (const auto proxy = RZVelithClientsProxy(nullptr)) proxy->velithDidStopAdvertisingOfType(HVXRZLinkManagerRadioType(type));
}

void HVXRZLinkManager::velithDidFailToStartAdvertisingOfTypeWithError(RZVelith&, int64_t type, const HVXError& error) {
  QLLog(kRZVelithClientsLog, "calling velithDidFailToStartAdvertisingOfType:%s withError:%@",
        HVXRZLinkManagerTypeName(type), error.description());
  if (const auto proxy = RZVelithClientsProxy(nullptr)) {
    proxy->velithDidFailToStartAdvertisingOfTypeWithError(HVXRZLinkManagerRadioType(type), error);
  }
}

void HVXRZLinkManager::velithDidStartScanningForTypeScanningType(RZVelith&, int64_t type) {
  QLLog(kRZVelithClientsLog, "calling velithDidStartScanningForType:%s", HVXRZLinkManagerTypeName(type));
  if (const auto proxy = RZVelithClientsProxy(nullptr)) proxy->velithDidStartScanningForType(HVXRZLinkManagerRadioType(type));
}

void HVXRZLinkManager::velithDidStopScanningForTypeScanningType(RZVelith&, int64_t type) {
  QLLog(kRZVelithClientsLog, "calling velithDidStopScanningForType:%s", HVXRZLinkManagerTypeName(type));
  if (const auto proxy = RZVelithClientsProxy(nullptr)) proxy->velithDidStopScanningForType(HVXRZLinkManagerRadioType(type));
}

void HVXRZLinkManager::velithDidFailToStartScanningForTypeWithError(RZVelith&, int64_t type, const HVXError& error) {
  QLLog(kRZVelithClientsLog, "calling velithDidFailToStartScanningForType:%s withError:%@",
        HVXRZLinkManagerTypeName(type), error.description());
  if (const auto proxy = RZVelithClientsProxy(nullptr)) {
    proxy->velithDidFailToStartScanningForTypeWithError(HVXRZLinkManagerRadioType(type), error);
  }
}

void HVXRZLinkManager::velithDidDiscoverTypeWithDataFromPeer(RZVelith&, int64_t type, const hvx::Data& data,
                                                             const platform::RadioUUID& uuid) {
  const std::string peer = uuid.string();
  // The list is returned by value and holds strong references, so an observer stays alive while it
  // is being called. The first one to return true ends the round, and those after it are not asked
  // about this peer.
  for (const auto& observer : liveConnectivityDelegates()) {
    if (observer->managerCbuuidDidDiscover(*this, peer)) break;
  }
  // Sent whatever the observers answered: a claimed peer is still news to the clients.
  QLLog(kRZVelithClientsLog, "calling velithDidDiscoverType:%s withData:%@ fromPeer:%@", HVXRZLinkManagerTypeName(type),
        data, peer);
  if (const auto proxy = RZVelithClientsProxy(nullptr)) {
    proxy->velithDidDiscoverTypeWithDataFromPeer(HVXRZLinkManagerRadioType(type), data, peer);
  }
}

}  // namespace hvx::links
