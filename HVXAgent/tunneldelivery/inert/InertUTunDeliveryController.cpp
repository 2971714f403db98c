#include "HVXAgent/tunneldelivery/inert/InertUTunDeliveryController.h"

#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunneldelivery {
namespace {

void notYet(std::string_view operation) { logNotYetAvailable("HVXUTunDeliveryController", operation); }

}  // namespace

void InertUTunDeliveryController::setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) {
  delegate_ = std::move(delegate);
}
void InertUTunDeliveryController::addConnectivityDelegate(
    std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) {
  notYet("addConnectivityDelegate");
}
void InertUTunDeliveryController::removeConnectivityDelegate(
    const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) {}
void InertUTunDeliveryController::setTopics(const std::set<std::string>&) { notYet("setTopics"); }
void InertUTunDeliveryController::admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) {
  notYet("admissionPolicyChangedForTopicAllowed");
}
void InertUTunDeliveryController::defaultPeerSetLinkPreferences(const std::string&) {
  notYet("defaultPeerSetLinkPreferences");
}
void InertUTunDeliveryController::defaultPeerSetPreferInfraWiFiServices(bool, const std::vector<std::string>&) {
  notYet("defaultPeerSetPreferInfraWiFiServices");
}
void InertUTunDeliveryController::findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(
    const std::string&, int64_t, OTRNegotiationCompletion completion) {
  notYet("findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock");
  if (completion) completion(std::nullopt, 0, std::nullopt);
}
void InertUTunDeliveryController::setPendingCloudFlagOnDefaultPeer() { notYet("setPendingCloudFlagOnDefaultPeer"); }
void InertUTunDeliveryController::defaultPeerConnectivityChanged(bool) { notYet("defaultPeerConnectivityChanged"); }
void InertUTunDeliveryController::defaultPeerCloudConnectivityChanged(bool) {
  notYet("defaultPeerCloudConnectivityChanged");
}
void InertUTunDeliveryController::defaultPeerNearbyChanged(bool) { notYet("defaultPeerNearbyChanged"); }
void InertUTunDeliveryController::defaultPeerAwakeStateChanged(bool) { notYet("defaultPeerAwakeStateChanged"); }
void InertUTunDeliveryController::enableConnectionForDefaultPairedDevice(bool) {
  notYet("enableConnectionForDefaultPairedDevice");
}
void InertUTunDeliveryController::addUTunPeerWithDeviceUniqueIDBtuuid(const std::string&,
                                                                      const std::optional<std::string>&) {
  notYet("addUTunPeerWithDeviceUniqueIDBtuuid");
}
void InertUTunDeliveryController::removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string&,
                                                                               const std::optional<std::string>&,
                                                                               int64_t) {
  notYet("removeUTunPeerWithDeviceUniqueIDBtuuidReason");
}
void InertUTunDeliveryController::prepareForSwaplet() { notYet("prepareForSwaplet"); }
void InertUTunDeliveryController::updatecloudDeliveryStateOnDefaultPeer() {
  notYet("updatecloudDeliveryStateOnDefaultPeer");
}
void InertUTunDeliveryController::localSetupStarted() { notYet("localSetupStarted"); }
void InertUTunDeliveryController::localSetupCompleted() { notYet("localSetupCompleted"); }
void InertUTunDeliveryController::defaultPeerUnpairStart() { notYet("defaultPeerUnpairStart"); }
void InertUTunDeliveryController::setAllowedTrafficClasses(const std::set<std::string>&) {
  notYet("setAllowedTrafficClasses");
}
void InertUTunDeliveryController::defaultPeerDropDisallowedMessages() { notYet("defaultPeerDropDisallowedMessages"); }
void InertUTunDeliveryController::localAccountSetupCompleted() { notYet("localAccountSetupCompleted"); }

void InertUTunDeliveryController::
    sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
        const std::optional<hvx::Data>&, const std::shared_ptr<HVXDService>&, const std::optional<HVXProtobuf>&,
        const std::optional<std::string>&, const std::optional<hvx::ValueDictionary>&, int64_t, uint32_t, bool, bool,
        const std::optional<std::string>&, const std::optional<hvx::Date>&, bool, bool, bool, bool, bool,
        const std::optional<std::string>&, const std::optional<std::string>&, const std::string&, const std::string&,
        std::optional<int64_t>, const std::optional<std::string>&,
        const std::map<std::string, hvx::ValueDictionary>& uriToDeviceID, bool,
        const std::optional<std::vector<std::string>>&, int64_t, FallbackBlock, DeviceCompletionBlock completionBlock) {
  notYet("sendData");
  if (!completionBlock) return;
  // Not paired: every device of the request fails once and nothing falls back.
  std::vector<std::optional<std::string>> deviceIDs;
  for (const auto& [destination, entry] : uriToDeviceID) {
    const hvx::Value* deviceID = entry.find("device-id");
    const std::string* text = deviceID ? deviceID->stringValue() : nullptr;
    deviceIDs.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
  }
  platform::Queue::main().async([completionBlock = std::move(completionBlock), deviceIDs = std::move(deviceIDs)] {
    for (const auto& deviceID : deviceIDs) completionBlock(1, deviceID);
  });
}

void InertUTunDeliveryController::cancelMessageID(const std::string&) { notYet("cancelMessageID"); }
void InertUTunDeliveryController::deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>&,
                                                                const std::string&) {
  notYet("deviceWithUniqueIDUpdatedUUID");
}
void InertUTunDeliveryController::setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>&) {
  notYet("setDeviceUniqueIDToCBUUID");
}
void InertUTunDeliveryController::addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string&, const std::string&,
                                                                              std::function<void()>,
                                                                              std::function<void()> failureBlock) {
  notYet("addVelithPeerBtUUIDConnectBlockFailureBlock");
  if (failureBlock) failureBlock();
}
void InertUTunDeliveryController::lockVelithPeerBtUUID(const std::string&, const std::string&) {
  notYet("lockVelithPeerBtUUID");
}
void InertUTunDeliveryController::tryNextVelithPeer(const std::string&) { notYet("tryNextVelithPeer"); }
void InertUTunDeliveryController::unlockVelithPeer(const std::string&) { notYet("unlockVelithPeer"); }
void InertUTunDeliveryController::removeUTunPeerWithSessionIDReason(const std::string&, int64_t) {
  notYet("removeUTunPeerWithSessionIDReason");
}
void InertUTunDeliveryController::unlockAllVelithPeers() { notYet("unlockAllVelithPeers"); }

}  // namespace hvx::tunneldelivery
