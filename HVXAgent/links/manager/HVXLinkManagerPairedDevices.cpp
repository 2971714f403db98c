// The tunnel controller's control of the default paired device and of the links to nearby
// devices: pairing, forgetting, connecting, prefer-infrastructure-Wi-Fi mode and link control.
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXBTLELink.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXLinkState.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kLinkManagerPairingLog = OSLogHandleForTransportCategory("LinkManager");

const std::string& pairingDefaultKey() {
  static const std::string key(kHVXDefaultPairedDeviceID);
  return key;
}

// Returns a C string, so callers wrap it in std::string for the %@ fields of the log.
const char* pairingYesNo(bool value) { return value ? "YES" : "NO"; }

// The delivery delegate is called on the main queue. The flag and the UUID are captured by value
// because the block can run after the caller has returned.
void pairingEnableConnection(bool enabled, const std::string& peerUUID) {
  platform::Queue::main().async([enabled, peerUUID] {
    QLLog(kLinkManagerPairingLog, "enableConnectionForDefaultPairedDevice %@ for cbuuid %@.",
          std::string(pairingYesNo(enabled)), peerUUID);
    if (std::shared_ptr<HVXLinkDeliveryDelegate> delivery = HVXLinkDeliveryDelegate::sharedInstance()) {
      delivery->enableConnectionForDefaultPairedDevice(enabled);
    }
  });
}

// A proximity peer: named and not the default paired device.
bool pairingIsProximityPeer(const std::optional<std::string>& cbuuid) {
  // Callers dereference the ID without a further test once this has returned true, so the check
  // for presence must stay here and come first.
  return cbuuid && !cbuuid->empty() && *cbuuid != pairingDefaultKey();
}

}  // namespace

void HVXLinkManager::startLocalSetup() {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) return;
  QLLog(kLinkManagerPairingLog, "startLocalSetup called");
  // Registers a marker in place of a real peer ID. A later addPairedDevice with a real UUID then
  // finds the Bluetooth manager in place and updates it instead of creating one.
  addPairedDevice(HVXBTLinkManager::kLocalSetupStarted);
  _startNetworkInterfaceListener(true);
}

// Forgets the default device completely: links, pairing, listener and the states remembered about
// it. The last-sent flags are cleared after deletePairedDevice, so the nearby report made in there
// still runs with their old values.
void HVXLinkManager::obliterateConnectionInfo() {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) return;
  // Permission is withdrawn before Wi-Fi is brought down, so that the steps that follow run with
  // it already off.
  mayBringUpWiFi_ = false;
  _bringUpWiFi(false);
  QLLog(kLinkManagerPairingLog, "obliterateConnectionInfo called");
  _removeAllLinksForDeviceID(pairingDefaultKey());
  deletePairedDevice(std::nullopt);
  // stopGlobalLink, called within deletePairedDevice, has already stopped the listener, so this
  // call normally finds a token of 0 and returns at once.
  _startNetworkInterfaceListener(false);
  localWiFiAddressUsedForDefaultDevice_.reset();
  if (doesDefaultDevicePreferInfraWiFi_) {
    // Cleared directly, because setPreferInfraWiFi(false) would go through _suspendBTLinkCbuuid
    // for a device whose links have just been removed.
    doesDefaultDevicePreferInfraWiFi_ = false;
    QLLog(kLinkManagerPairingLog, "reset preferInfraWiFi.");
  }
  QLLog(kLinkManagerPairingLog,
        "reset last sent default peer states (deviceNearby:%@, deviceConnectivity:%@, deviceCloudConnectivity:%@, "
        "peerConnectivity:%@).",
        std::string(pairingYesNo(lastSentDefaultDeviceNearby_)),
        std::string(pairingYesNo(lastSentDefaultDeviceConnectivity_)),
        std::string(pairingYesNo(lastSentDefaultDeviceCloudConnectivity_)),
        std::string(pairingYesNo(lastSentDefaultPeerConnectivity_)));
  lastSentDefaultDeviceNearby_ = false;
  lastSentDefaultDeviceConnectivity_ = false;
  lastSentDefaultDeviceCloudConnectivity_ = false;
  lastSentDefaultPeerConnectivity_ = false;
  if (isDefaultDeviceOnPhoneCall_) {
    isDefaultDeviceOnPhoneCall_ = false;
    QLLog(kLinkManagerPairingLog, "reset phone call state.");
  }
}

// Creates the Bluetooth manager for the first device, or moves an existing manager to another one.
// If creation fails, the pointer stays null and the next call tries again.
void HVXLinkManager::addPairedDevice(const std::string& peerUUID) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) return;
  if (!btLinkManager_) {
    btLinkManager_ = HVXBTLinkManager::initWithDelegatePairedDevice(weak_from_this(), peerUUID, settings_.radio);
    if (btLinkManager_) btLinkManager_->start();
    return;
  }
  // Compared with the last device asked for: a change still waiting on the Bluetooth manager's
  // queue (a local setup just started) is not yet in pairedDevice().
  if (btLinkManager_->requestedPairedDevice() == peerUUID) {
    QLLog(kLinkManagerPairingLog, "addPairedDevice for the same UUID %@ - Ignoring", peerUUID);
    return;
  }
  pairingEnableConnection(true, peerUUID);
  // Links are filed under the same default key whichever device is paired. Those of the previous
  // device have to go before the change, or they would stand for the new one.
  _removeAllLinksForDeviceID(pairingDefaultKey());
  btLinkManager_->updatePairedDevice(peerUUID);
}

void HVXLinkManager::connectPairedDevice(const std::string& peerUUID) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) return;
  if (btLinkManager_ && btLinkManager_->requestedPairedDevice() == peerUUID) {
    btLinkManager_->connect();
    return;
  }
  QLLog(kLinkManagerPairingLog, "connectPairedDevice for unknown UUID %@ - Ignoring", peerUUID);
}

// Without a UUID, whatever is paired is deleted, and the cleanup runs even if there is no
// Bluetooth manager. A given UUID must match the device last asked for; with no manager there is
// nothing to match, so the call is ignored.
void HVXLinkManager::deletePairedDevice(const OptionalID& peerUUID) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) return;
  const std::optional<std::string> paired = btLinkManager_ ? btLinkManager_->requestedPairedDevice() : std::nullopt;
  if (peerUUID && peerUUID != paired) {
    QLLog(kLinkManagerPairingLog, "deletePairedDevice for unknown UUID %@ - Ignoring", *peerUUID);
    return;
  }
  const std::string named = peerUUID.value_or(paired.value_or(std::string("(null)")));
  QLLog(kLinkManagerPairingLog, "deletePairedDevice for %@", named);
  pairingEnableConnection(false, named);
  isDefaultDeviceNearby_ = false;
  _nearbyChangedForDefaultDevice();
  // The order matters: the disconnect looks the link up in the table, and stopGlobalLink then
  // takes it out. The other way round, the disconnect would find nothing.
  stopGlobalLinkForDefaultPairedDevice();
  stopGlobalLink(pairingDefaultKey());
  if (btLinkManager_) {
    // The connection info is erased and the manager stopped while the object still exists;
    // resetting the pointer also lets addPairedDevice create a new manager later.
    btLinkManager_->obliterateConnectionInfo();
    btLinkManager_->stop();
    btLinkManager_.reset();
  }
  // stopGlobalLink leaves the default device's other links in place, so they are removed here.
  _removeAllLinksForDeviceID(pairingDefaultKey());
}

// Switching on requires a known local Wi-Fi address; without one the request is dropped and not
// remembered. Asking for the mode that is already set does nothing.
void HVXLinkManager::setPreferInfraWiFi(bool prefer) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_) return;
  if (!prefer) {
    if (!doesDefaultDevicePreferInfraWiFi_) return;
    QLLog(kLinkManagerPairingLog, "switching back to Fluxar/InfraWiFi mode");
    // The mode flag is not touched in this method when switching off; the whole switch is left to
    // this call.
    _suspendBTLinkCbuuid(false, pairingDefaultKey());
    return;
  }
  if (doesDefaultDevicePreferInfraWiFi_) return;
  if (!localWiFiAddressUsedForDefaultDevice_) {
    QLLog(kLinkManagerPairingLog, "preferInfraWiFi requested but no local IP available - ignoring");
    return;
  }
  QLLog(kLinkManagerPairingLog, "switching to preferInfraWiFi mode");
  // Set before the connectivity report and the handshake, so that both run with the new mode in
  // force. The report is needed only if Bluetooth was carrying the device.
  doesDefaultDevicePreferInfraWiFi_ = true;
  if (isDefaultDeviceUsingBTLink_) {
    _connectivityChangedForDefaultDeviceIsCloudConnected(false, lastSentDefaultDeviceCloudConnectivity_);
  }
  startHandshake(true, true);
}

void HVXLinkManager::setLinkPreferences(const hvx::ValueDictionary& preferences) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerPairingLog, "setLinkPreferences: %@", hvx::Value(preferences).description());
  if (btLinkManager_) btLinkManager_->setLinkPreferences(std::nullopt);
}

// Recovers at most one link: the classic Bluetooth link if there is one, otherwise the low-energy
// link. With neither, nothing happens.
void HVXLinkManager::triggerBTCorruptionRecoveryForCBUUID(const std::string& peerUUID) {
  platform::transportQueue().assertCurrent();
  if (auto bt = std::dynamic_pointer_cast<HVXBTLink>(linkForDeviceIDLinkKey(peerUUID, kHVXLinkBTKey))) {
    bt->triggerBTCorruptionRecovery();
    return;
  }
  if (auto le = std::dynamic_pointer_cast<::HVXBTLELink>(linkForDeviceIDLinkKey(peerUUID, kHVXLinkBTLEKey))) {
    le->triggerBTCorruptionRecovery();
  }
}

// Creates no link itself; it asks the proximity manager to connect to the peer. Only a BTLE link
// as the current link counts as already connected, so a peer reached by another link type is still
// asked for.
void HVXLinkManager::startLinkForDeviceUniqueIDCbuuid(const OptionalID& deviceUniqueID, const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_ || !pairingIsProximityPeer(cbuuid)) return;
  const std::string unique = deviceUniqueID.value_or(std::string("(null)"));
  if (std::dynamic_pointer_cast<::HVXBTLELink>(currentLinkForDeviceID(*cbuuid))) {
    QLLog(kLinkManagerPairingLog, "Already have BTLE link for cbuuid %@ deviceUniqueID %@", *cbuuid, unique);
    return;
  }
  QLLog(kLinkManagerPairingLog, "No connected BTLE link for cbuuid %@ deviceUniqueID %@ -- asking Nearlo to connect.",
        *cbuuid, unique);
  if (std::shared_ptr<::HVXRZLinkManager> proximity = ::HVXRZLinkManager::sharedInstance()) {
    proximity->connectToPeer(*cbuuid);
  }
}

void HVXLinkManager::stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(const OptionalID& deviceUniqueID,
                                                                  const OptionalID& cbuuid, bool disconnectRZ) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_ || !pairingIsProximityPeer(cbuuid)) return;
  QLLog(kLinkManagerPairingLog, "Asked to disconnect from cbuuid %@ deviceUniqueID %@", *cbuuid,
        deviceUniqueID.value_or(std::string("(null)")));
  // The links are dropped in either case; disconnectRZ decides only whether the proximity manager
  // is also told to let the peer go.
  _removeAllLinksForDeviceID(*cbuuid);
  if (!disconnectRZ) return;
  if (std::shared_ptr<::HVXRZLinkManager> proximity = ::HVXRZLinkManager::sharedInstance()) {
    proximity->disconnectFromPeer(*cbuuid);
  }
}

// Files a UDP global link without starting it. The connection data methods and
// startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck find it later under the same key,
// so this call has to come before them.
void HVXLinkManager::startUDPGlobalLinkForDevice(const std::string& deviceID) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerPairingLog, "startUDPGlobalLinkForDevice %@", deviceID);
  if (linkForDeviceIDLinkKey(deviceID, kHVXLinkGlobalUDPKey)) return;
  std::shared_ptr<::HVXUDPGlobalLink> link = ::HVXUDPGlobalLink::initWithDeviceUniqueIDCbuuid(std::nullopt, deviceID);
  if (!link) return;
  fileLinkForDeviceIDLinkKey(link, deviceID, kHVXLinkGlobalUDPKey);
  QLLog(kLinkManagerPairingLog, "created new UDPGlobalLink %@ state %s", deviceID, HVXLinkStateString(link->state()));
}

void HVXLinkManager::stopUDPGlobalLinkForDevice(const std::string& deviceID) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerPairingLog, "stopUDPGlobalLinkForDevice %@", deviceID);
  auto table = cbuuidToLinks_.find(deviceID);
  if (table != cbuuidToLinks_.end()) {
    auto found = table->second.find(kHVXLinkGlobalUDPKey);
    if (found != table->second.end()) {
      QLLog(kLinkManagerPairingLog, "Remove UDPGlobalLink for device %@", deviceID);
      // Kept in a local pointer so that the link survives the erase and can be invalidated once it
      // can no longer be found in the table, the same order as in stopGlobalLink.
      std::shared_ptr<HVXLink> link = found->second;
      table->second.erase(found);
      link->invalidate();
    }
  }
  // Goes beyond the UDP link: the device's remaining links are removed as well, even if no UDP
  // link was filed.
  _removeAllLinksForDeviceID(deviceID);
}

}  // namespace hvx::links
