// The cloud path to the default paired device (the relay allocation decision, bring-up and
// bring-down of its global link), the pass-throughs of sessions to their global links and of
// direct sessions to the device's UDP global link, and the phone-call state.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXLinkRelayAllocator.h"
#include "HVXAgent/links/api/HVXLinkState.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kLinkManagerGlobalLog = OSLogHandleForTransportCategory("LinkManager");
constexpr hvx::LogHandle kLinkManagerGlobalGLLog = OSLogHandleForTransportCategory("GL");

// Built once on first use and returned by reference, so the same string also serves the block that
// _startGlobalLinkForDefaultPairedDevice leaves on the main queue, which runs after that method
// may have returned.
const std::string& globalDefaultKey() {
  static const std::string key(kHVXDefaultPairedDeviceID);
  return key;
}

std::string globalYesNo(bool value) { return value ? "YES" : "NO"; }

// Builds the error handed to a caller whose link does not exist. The code is the same for all of
// them, so the domain and the description in userInfo are what tell the cases apart.
HVXError globalNoLinkError(const char* domain, const char* description) {
  hvx::ValueDictionary userInfo;
  userInfo.set(kHVXErrorDescriptionKey, hvx::Value(std::string(description)));
  return HVXError(domain, kHVXLinkManagerNoLinkErrorCode, std::move(userInfo));
}

// Formats link IDs for the log: 1 and 2 give "(1, 2)", and an empty list gives "()".
// std::to_string promotes the int8_t to int, whereas appending the raw value would add a character
// with that code.
std::string globalLinkIDsText(const std::vector<int8_t>& linkIDs) {
  std::string text = "(";
  for (size_t i = 0; i < linkIDs.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(linkIDs[i]);
  }
  return text + ")";
}

// The two states from which a new bring-up may begin. Callers that have no link substitute
// NotReady, so a true answer does not prove that a link exists.
bool globalStateMayStart(HVXLinkState state) {
  return state == HVXLinkStateNotReady || state == HVXLinkStateCantConnect;
}

}  // namespace

// Yields null both when nothing is filed under the key and when the filed link has another type,
// so one test covers both cases for the callers. The body stands in this .cpp, so other
// translation units cannot instantiate it from the header; HVXLinkManagerPairedDevices.cpp does
// the same cast by hand.
template <class Link>
std::shared_ptr<Link> HVXLinkManager::sessionLink(const std::string& sessionID, std::string_view linkKey) const {
  return std::dynamic_pointer_cast<Link>(linkForDeviceIDLinkKey(sessionID, linkKey));
}

// ---- the link factories ----

std::shared_ptr<::HVXGlobalLink> HVXLinkManager::_newGlobalLinkForDeviceUniqueIDCbuuidOptions(
    const OptionalID& deviceUniqueID, const std::string& cbuuid, const hvx::ValueDictionary& options) {
  // A link that is already filed is returned untouched: it is not started again and the options
  // are ignored. That makes repeated calls cheap, but new options have no effect until the old
  // link has been removed, as stopGlobalLink does.
  if (auto existing = sessionLink<::HVXGlobalLink>(cbuuid, kHVXLinkGlobalKey)) return existing;
  std::shared_ptr<::HVXGlobalLink> link = ::HVXGlobalLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
  if (!link) return nullptr;
  // Filed before it is started, so that a lookup made during the start finds this link under the
  // same ID and key instead of creating a second one.
  fileLinkForDeviceIDLinkKey(link, cbuuid, kHVXLinkGlobalKey);
  if (cbuuid == globalDefaultKey()) {
    // The options are const, so they are copied before the entry is set. With empty options the
    // default device's link starts with one entry, the force-relay option set to true; a value
    // that the caller gave for that option is replaced.
    hvx::ValueDictionary forced = options;
    forced.set(HVXGlobalLinkOptionForceRelayKey, hvx::Value(true));
    link->startWithOptions(forced);
  } else {
    link->startWithOptions(options);
  }
  QLLog(kLinkManagerGlobalLog, "created new GlobalLink for %@ state %s", cbuuid, HVXLinkStateString(link->state()));
  return link;
}

std::shared_ptr<::HVXUDPGlobalLink> HVXLinkManager::_newUDPGlobalLinkForDeviceUniqueIDCbuuid(
    const OptionalID& deviceUniqueID, const std::string& cbuuid) {
  // Works like the global link factory above, with two differences: there are no options, and the
  // new link is filed without being started. Connection data and the start of a connection reach
  // it later through the UDP methods further down.
  if (auto existing = sessionLink<::HVXUDPGlobalLink>(cbuuid, kHVXLinkGlobalUDPKey)) return existing;
  std::shared_ptr<::HVXUDPGlobalLink> link = ::HVXUDPGlobalLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
  if (!link) return nullptr;
  fileLinkForDeviceIDLinkKey(link, cbuuid, kHVXLinkGlobalUDPKey);
  return link;
}

// ---- the default paired device's cloud path ----

bool HVXLinkManager::_shouldStartTXAllocation() {
  // Asking the question has a side effect: if the default device has no global link yet, one is
  // created, filed and started here, because its state and its interfaces are part of the answer.
  std::shared_ptr<::HVXGlobalLink> link = _newGlobalLinkForDeviceUniqueIDCbuuidOptions(std::nullopt, globalDefaultKey(), {});
  // A null link reads as NotReady, which globalStateMayStart accepts. The answer below therefore
  // tests the link itself as well.
  const HVXLinkState state = link ? link->state() : HVXLinkStateNotReady;
  const bool hasInterface = link && link->hasReachableInterface(0);
  // All conditions must hold at once. The last one, isGlobalLinkBroughtUp_, keeps a second
  // allocation from being requested while an earlier bring-up still counts; stopGlobalLink for the
  // default device clears it.
  const bool answer = link && globalStateMayStart(state) && hasInterface &&
                      currentDefaultDeviceLinkType_ != HVXLinkTypeFluxar && !isGlobalLinkBroughtUp_;
  QLLog(kLinkManagerGlobalLog,
        "_shouldStartAllocation: %@ (linkState:%s, hasInterface:%@, currentLinkType:%d, isBroughtUp:%@).",
        globalYesNo(answer), HVXLinkStateString(state), globalYesNo(hasInterface),
        static_cast<int64_t>(currentDefaultDeviceLinkType_), globalYesNo(isGlobalLinkBroughtUp_));
  return answer;
}

// Requests the relay allocation if the conditions hold, and otherwise changes no flag. In that
// case shouldStartAllocation_ stays set from startGlobalLinkForDefaultPairedDevice, and
// _handleNetworkChanges tries again once a usable address appears.
void HVXLinkManager::_startGlobalLinkForDefaultPairedDevice() {
  if (!_shouldStartTXAllocation()) return;
  // The flags change before the block is queued, not inside it. A second call that arrives before
  // the main queue has run the block then finds the path already brought up and stops at the check
  // above.
  isGlobalLinkBroughtUp_ = true;
  shouldStartAllocation_ = false;
  delayedGlobalLinkBringUp_ = false;
  // The allocator is called on the main queue. The block captures nothing, so it neither keeps the
  // manager alive nor depends on it.
  platform::Queue::main().async([] {
    QLLog(kLinkManagerGlobalLog, "start GlobalLink for %@.", globalDefaultKey());
    if (std::shared_ptr<HVXLinkRelayAllocator> allocator = HVXLinkRelayAllocator::sharedInstance()) {
      allocator->setupNewAllocationToDefaultPairedDevice();
    }
  });
}

// Entry point for the default device's cloud path, with three outcomes chosen by link state.
// NotReady and CantConnect start now, Disconnecting and Disconnected note a delayed start, and the
// remaining states leave the existing link alone. For example, without a reachable interface the
// first case brings up Wi-Fi and leaves shouldStartAllocation_ true; a later IPv4 change can then
// call this method again, and that time the allocation goes out.
void HVXLinkManager::startGlobalLinkForDefaultPairedDevice() {
  platform::transportQueue().assertCurrent();
  if (currentDefaultDeviceLinkType_ == HVXLinkTypeFluxar) {
    QLLog(kLinkManagerGlobalLog, "Fluxar is connected, skip connecting GlobalLink.");
    return;
  }
  std::shared_ptr<::HVXGlobalLink> link = _newGlobalLinkForDeviceUniqueIDCbuuidOptions(std::nullopt, globalDefaultKey(), {});
  const HVXLinkState state = link ? link->state() : HVXLinkStateNotReady;
  const std::string name = link ? link->linkTypeString() : std::string("(null)");
  if (globalStateMayStart(state)) {
    QLLog(kLinkManagerGlobalLog, "start new GlobalLink %@, link state [%s].", name, HVXLinkStateString(state));
    // Wi-Fi is asked for first because the allocation below needs a reachable interface.
    _bringUpWiFi(true);
    // Set before the attempt, because a successful attempt clears it. If it is still true
    // afterwards, the request is pending. Setting it after the call would leave a finished request
    // looking unfinished and cause another start on the next address change.
    shouldStartAllocation_ = true;
    _startGlobalLinkForDefaultPairedDevice();
  } else if (state == HVXLinkStateDisconnecting || state == HVXLinkStateDisconnected) {
    // A delayed start is already noted, so further requests during the same teardown add nothing.
    // The flag is cleared when an allocation really starts.
    if (delayedGlobalLinkBringUp_) return;
    delayedGlobalLinkBringUp_ = true;
    QLLog(kLinkManagerGlobalLog, "GL %@ link state [%s], delay new link setup.", name, HVXLinkStateString(state));
  } else {
    QLLog(kLinkManagerGlobalLog, "GL %@ link state [%s], skip starting new link.", name, HVXLinkStateString(state));
  }
}

// Second half of the bring-up: once the allocation has arrived, its session info is used to
// connect the link filed under the default device's ID. Fluxar is checked again because it may
// have connected since the allocation was requested.
void HVXLinkManager::connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) {
  platform::transportQueue().assertCurrent();
  if (currentDefaultDeviceLinkType_ == HVXLinkTypeFluxar) {
    QLLog(kLinkManagerGlobalLog, "Fluxer is connected, skip connecting GlobalLink.");
    return;
  }
  QLLog(kLinkManagerGlobalLog, "Receive TX allocation, connect GlobalLink for %@", globalDefaultKey());
  // Set here as well, so that a session which connects without
  // _startGlobalLinkForDefaultPairedDevice having run also blocks a further allocation request.
  isGlobalLinkBroughtUp_ = true;
  connectGlobalLinkSessionInfoConnectReadyHandler(globalDefaultKey(), sessionInfo, nullptr);
}

// Asks the link to disconnect but leaves it filed and leaves the bring-up flags as they are.
// Removing the link and resetting the flags is the work of stopGlobalLink.
void HVXLinkManager::stopGlobalLinkForDefaultPairedDevice() {
  platform::transportQueue().assertCurrent();
  disconnectGlobalLinkCompletionHandler(globalDefaultKey(), nullptr);
}

// Removes the global link of a device or session and undoes what connecting it set up: the
// cellular delegate and the network interface listener. Both are undone even if no link was filed.
// What follows depends on the ID: the default device has its flags reset and keeps its other
// links, while any other ID loses all its links.
void HVXLinkManager::stopGlobalLink(const std::string& deviceOrSessionID) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "stopGlobalLink %@ (=> cbuuid)", deviceOrSessionID);
  auto table = cbuuidToLinks_.find(deviceOrSessionID);
  if (table != cbuuidToLinks_.end()) {
    auto found = table->second.find(kHVXLinkGlobalKey);
    if (found != table->second.end()) {
      // This copy keeps the link alive, since the erase below drops the table's reference and
      // makes the iterator unusable. Erasing before invalidating also means that a lookup made
      // during the invalidation no longer finds the link.
      std::shared_ptr<HVXLink> link = found->second;
      QLLog(kLinkManagerGlobalLog, "Remove %@ for session %@", link->linkTypeString(), deviceOrSessionID);
      table->second.erase(found);
      link->invalidate();
    }
  }
  if (std::shared_ptr<::HVXCellularLinkMonitor> monitor = ::HVXCellularLinkMonitor::sharedInstance()) {
    // shared_from_this requires the manager to be owned by a shared_ptr; the same holds for the
    // matching registration in connectGlobalLinkSessionInfoConnectReadyHandler.
    monitor->removeCellularLinkDelegate(shared_from_this());
  }
  _startNetworkInterfaceListener(false);
  if (deviceOrSessionID == globalDefaultKey()) {
    // With both flags cleared, a later start may request an allocation again, and an address
    // change no longer starts one by itself.
    isGlobalLinkBroughtUp_ = false;
    shouldStartAllocation_ = false;
    QLLog(kLinkManagerGlobalLog, "HVXGlobalLink is brought down for %@.", deviceOrSessionID);
    // Wi-Fi stays up when the default device is currently reached over infrastructure Wi-Fi,
    // because bringing it down would cut that link too.
    if (currentDefaultDeviceLinkType_ != HVXLinkTypeInfraWifi) {
      QLLog(kLinkManagerGlobalGLLog, "Bring down WiFi (currentLinkType:%d).",
            static_cast<int64_t>(currentDefaultDeviceLinkType_));
      _bringUpWiFi(false);
    }
    return;
  }
  _removeAllLinksForDeviceID(deviceOrSessionID);
}

// ---- sessions ----

void HVXLinkManager::connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                                     const HVXGlobalLinkSessionInfo& sessionInfo,
                                                                     ErrorHandler connectReadyHandler) {
  // Connects a session's global link, creating it if needed. When there is no link, the handler
  // gets an error through the main queue, so it does not run inside this call. Otherwise the
  // handler is moved into the link, which then has to answer it.
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) {
    // The test mode has no cloud path; the caller still hears that there is no link.
    QLLog(kLinkManagerGlobalLog, "No GlobalLink in fixed-destination mode for %@.", sessionID);
    if (connectReadyHandler) {
      HVXError error = globalNoLinkError(kHVXGlobalLinkErrorDomain, "No GlobalLink is found.");
      platform::Queue::main().async([handler = std::move(connectReadyHandler), error] { handler(error); });
    }
    return;
  }
  QLLog(kLinkManagerGlobalLog, "connectGlobalLink - sessionID %@ (=> cbuuid), sessionInfo %@.", sessionID,
        hvx::Value(sessionInfo.values).description());
  // The session values act as start options only when the link is new. An existing link still gets
  // them, through the session info passed to the connect call below.
  std::shared_ptr<::HVXGlobalLink> link =
      _newGlobalLinkForDeviceUniqueIDCbuuidOptions(std::nullopt, sessionID, sessionInfo.values);
  if (!link) {
    QLLog(kLinkManagerGlobalLog, "No GlobalLink is found.");
    if (connectReadyHandler) {
      HVXError error = globalNoLinkError(kHVXGlobalLinkErrorDomain, "No GlobalLink is found.");
      platform::Queue::main().async([handler = std::move(connectReadyHandler), error] { handler(error); });
    }
    return;
  }
  QLLog(kLinkManagerGlobalLog, "Set alternateDelegate %@ for session %@",
        std::string(sessionInfo.alternateDelegate.expired() ? "(null)" : "session"), sessionID);
  // The delegate, the address listener and the cellular delegate are all in place before the
  // connect call, so that events during the connection attempt already have a receiver.
  link->setAlternateDelegate(sessionInfo.alternateDelegate);
  _startNetworkInterfaceListener(true);
  if (std::shared_ptr<::HVXCellularLinkMonitor> monitor = ::HVXCellularLinkMonitor::sharedInstance()) {
    monitor->addCellularLinkDelegate(shared_from_this());
  }
  link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(sessionInfo, nullptr, nullptr,
                                                                          std::move(connectReadyHandler));
}

// Looks up the link without creating one, so a session that has no global link is left as it is.
// The default device comes through here too, by way of stopGlobalLinkForDefaultPairedDevice.
void HVXLinkManager::disconnectGlobalLinkCompletionHandler(const std::string& sessionID,
                                                           ErrorHandler completionHandler) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "disconnectGlobalLink - sessionID %@", sessionID);
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->disconnectWithCompletionHandler(std::move(completionHandler));
  }
}

// From here down to the signal strength query, the session methods share one pattern: check the
// queue, log the call, and forward it to the global link if one is filed. They create no link, so
// the session has to be connected first for the call to have an effect.
void HVXLinkManager::setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID,
                                                                  const std::string& relaySessionID,
                                                                  const hvx::ValueDictionary& options) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "setAcceptedRelaySession - sessionID %@, relaySessionID %@.", sessionID,
        relaySessionID);
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->setAcceptedRelaySessionOptions(relaySessionID, options);
  }
}

void HVXLinkManager::sendSKEDataSkeDataCompletionHandler(const std::string& sessionID, const hvx::Data& skeData,
                                                         ErrorHandler completionHandler) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "sendSKEData - sessionID %@, skeData %d Bytes.", sessionID,
        static_cast<int64_t>(skeData.size()));
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->sendSKEData(skeData);
    return;
  }
  // The text tells two cases apart in the log: "(null)" means the session has no link table, while
  // "()" means its table is empty.
  std::string links = "(null)";
  if (auto table = cbuuidToLinks_.find(sessionID); table != cbuuidToLinks_.end()) {
    links = "(";
    // The text already holds the opening bracket, so a length above 1 means that a key has been
    // added and a comma is due. Keys A and B give "(A, B)".
    for (const auto& [key, link] : table->second) links += (links.size() > 1 ? ", " : "") + key;
    links += ")";
  }
  QLLog(kLinkManagerGlobalLog, "sendSKEData - sessionID %@, there is no link for sendSKEData (links:%@)", sessionID,
        links);
  if (completionHandler) {
    // Here the handler runs at once on the transport queue, unlike the missing-link errors of the
    // connect and UDP methods, which go through the main queue.
    completionHandler(globalNoLinkError(kHVXLinkManagerErrorDomain, "there is no link for sendSKEData"));
  }
}

void HVXLinkManager::setDefaultUnderlyingLinkLinkID(const std::string& sessionID, int8_t linkID) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "setDefaultUnderlyingLink - sessionID %@, linkID:%d.", sessionID,
        static_cast<int64_t>(linkID));
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) link->setDefaultUnderlyingLink(linkID);
}

void HVXLinkManager::setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string& sessionID, int8_t linkID,
                                                                         uint32_t uniqueTag, bool isEnabled) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "setPacketNotificationFilter - sessionID %@, linkID:%d, uniqueTag:%u, isEnabled:%@.",
        sessionID, static_cast<int64_t>(linkID), static_cast<uint64_t>(uniqueTag), globalYesNo(isEnabled));
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->setPacketNotificationFilterUniqueTagIsEnabled(linkID, uniqueTag, isEnabled);
  }
}

void HVXLinkManager::dropIPPacketsLinkIDPayloadArray(const std::string& sessionID, int8_t linkID,
                                                     const std::vector<hvx::ValueDictionary>& payloadArray) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "dropIPPackets - sessionID %@, linkID:%d, %d payloads.", sessionID,
        static_cast<int64_t>(linkID), static_cast<int64_t>(payloadArray.size()));
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->dropIPPacketsPayloadArray(linkID, payloadArray);
  }
}

void HVXLinkManager::updateProtocolQualityOfServiceLinkIDIsGood(const std::string& sessionID, int8_t linkID,
                                                                bool isGood) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "updateProtocolQualityOfService - sessionID %@, linkID:%d, isGood:%@.", sessionID,
        static_cast<int64_t>(linkID), globalYesNo(isGood));
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->updateProtocolQualityOfServiceIsGood(linkID, isGood);
  }
}

void HVXLinkManager::stopKeepAliveLinkIDs(const std::string& sessionID, const std::vector<int8_t>& linkIDs) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "stopKeepAlive - sessionID %@, linkIDs:%@.", sessionID, globalLinkIDsText(linkIDs));
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) link->stopKeepAlive(linkIDs);
}

void HVXLinkManager::currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string& sessionID,
                                                                                     int32_t* signalRaw,
                                                                                     int32_t* signalStrength,
                                                                                     int32_t* signalGrade) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "currentCellularSignalStrength - sessionID %@.", sessionID);
  // Without a link the three outputs are not written, so the caller must give them starting
  // values.
  if (auto link = sessionLink<::HVXGlobalLink>(sessionID, kHVXLinkGlobalKey)) {
    link->currentCellularSignalStrengthSignalStrengthSignalGrade(signalRaw, signalStrength, signalGrade);
  }
}

// ---- the UDP global link of a device ----

void HVXLinkManager::createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID,
                                                                                const std::string& localPartyID,
                                                                                DataReadyHandler dataReadyHandler) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "createConnectionData - deviceID %@, localPartyID %@.", deviceID, localPartyID);
  // The UDP methods look the link up but do not create it, so startUDPGlobalLinkForDevice must
  // have filed one for this device beforehand.
  if (auto link = sessionLink<::HVXUDPGlobalLink>(deviceID, kHVXLinkGlobalUDPKey)) {
    link->createConnectionDataDataReadyHandler(localPartyID, std::move(dataReadyHandler));
    return;
  }
  QLLog(kLinkManagerGlobalLog, "No UDPGlobalLink is found.");
  if (!dataReadyHandler) return;
  // The error is built before the handler is moved into the block, and the data argument is
  // nullopt, so the handler can tell this from a result by either value. A null handler has
  // already returned above.
  HVXError error = globalNoLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found");
  platform::Queue::main().async([handler = std::move(dataReadyHandler), error] { handler(std::nullopt, error); });
}

void HVXLinkManager::processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
    const std::string& deviceID, const hvx::Data& remoteConnectionData, ErrorHandler completionHandler) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "processRemoteConnectionData - deviceID %@, %d Bytes.", deviceID,
        static_cast<int64_t>(remoteConnectionData.size()));
  if (auto link = sessionLink<::HVXUDPGlobalLink>(deviceID, kHVXLinkGlobalUDPKey)) {
    link->processRemoteConnectionDataCompletionHandler(remoteConnectionData, std::move(completionHandler));
    return;
  }
  QLLog(kLinkManagerGlobalLog, "No UDPGlobalLink is found.");
  if (!completionHandler) return;
  HVXError error = globalNoLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found");
  platform::Queue::main().async([handler = std::move(completionHandler), error] { handler(error); });
}

void HVXLinkManager::startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID,
                                                                                    bool isInitiator,
                                                                                    const std::string& remotePartyID,
                                                                                    bool useStunMICheck) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "startConnection - deviceID %@, isInitiator:%@, remotePartyID %@, useStunMICheck:%@.",
        deviceID, globalYesNo(isInitiator), remotePartyID, globalYesNo(useStunMICheck));
  // There is no handler to report to, so without a UDP link the request ends with the log line
  // above.
  if (auto link = sessionLink<::HVXUDPGlobalLink>(deviceID, kHVXLinkGlobalUDPKey)) {
    link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(deviceID, isInitiator, remotePartyID,
                                                                        useStunMICheck);
  }
}

// ---- the phone call ----

void HVXLinkManager::setIsOnPhoneCallForDeviceID(bool onPhoneCall, const std::string& deviceID) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerGlobalLog, "setIsOnPhoneCall %@ for deviceID %@", globalYesNo(onPhoneCall), deviceID);
  // Call state is kept for the default device alone; other IDs are logged and dropped.
  if (deviceID != globalDefaultKey()) return;
  const bool wasOnCall = isDefaultDeviceOnPhoneCall_;
  isDefaultDeviceOnPhoneCall_ = onPhoneCall;
  // Acts only on the change from on-call to off-call, and only if a Wi-Fi bring-down is marked as
  // pending. YES followed by NO with the mark set brings Wi-Fi down; NO followed by NO, or YES
  // followed by YES, does nothing. The old value has to be read before the new one is stored, or
  // the change could not be seen.
  if (wasOnCall && !onPhoneCall && shouldBringWiFiDown_) _bringUpWiFi(false);
}

}  // namespace hvx::links
