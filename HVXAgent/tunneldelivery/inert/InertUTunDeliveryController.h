/*
 * Answers the delivery controller's interface for a device with no paired peer. Apart from the
 * delegate, what setters and notifications pass in is dropped, mostly after a log line, and the
 * state queries return fixed values, so nothing a caller sets changes a later answer. The two
 * calls that carry a completion still deal with it: the forced negotiation runs it directly, and a
 * send goes on to the base class with its fallback removed. The one piece of state is a weak
 * reference to the delegate, which no method here reads.
 */
#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

namespace hvx::tunneldelivery {

// Stands in for the paired-device delivery controller: no peers, so the default paired device
// is never connected, nearby or cloud connected. Delegates are kept and never called.
class InertUTunDeliveryController final : public ::HVXUTunDeliveryController {
 public:
  // The pointer is weak, so setting a delegate here does not keep it alive.
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  // The delegate is not kept, which is why removeConnectivityDelegate has nothing to undo and
  // accepts a delegate that was never added.
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {
    logNotYetAvailable("HVXUTunDeliveryController", "addConnectivityDelegate");
  }
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override { logNotYetAvailable("HVXUTunDeliveryController", "setTopics"); }
  void setPendingCloudFlagOnDefaultPeer() override {
    logNotYetAvailable("HVXUTunDeliveryController", "setPendingCloudFlagOnDefaultPeer");
  }
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {
    logNotYetAvailable("HVXUTunDeliveryController", "admissionPolicyChangedForTopicAllowed");
  }
  void defaultPeerSetLinkPreferences(const std::string&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "defaultPeerSetLinkPreferences");
  }
  void defaultPeerSetPreferInfraWiFiServices(bool, const std::vector<std::string>&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "defaultPeerSetPreferInfraWiFiServices");
  }
  // The completion runs on the caller's thread before this method returns, so the caller must have
  // its own state ready and must not hold a non-recursive lock that the completion takes. It gets
  // no token, 0 and no third value, the same answer InertUTunConnection gives; an empty completion
  // is skipped.
  void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string&, int64_t,
                                                                   OTRNegotiationCompletion completion) override {
    logNotYetAvailable("HVXUTunDeliveryController", "findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock");
    if (completion) completion(std::nullopt, 0, std::nullopt);
  }
  void localAccountSetupCompleted() override {
    logNotYetAvailable("HVXUTunDeliveryController", "localAccountSetupCompleted");
  }
  // The base class call is qualified by name, so it runs the base implementation; an unqualified
  // call would come back to this override and recurse without end. Every argument passes through
  // unchanged except the fallback, which is replaced by nullptr so that the base has none to run.
  // completionBlock is moved into that call and must not be used after it.
  void
  sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
      const std::optional<hvx::Data>& data, const std::shared_ptr<HVXDService>& service,
      const std::optional<HVXProtobuf>& protobuf, const std::optional<std::string>& resourcePath,
      const std::optional<hvx::ValueDictionary>& resourceMetadata, int64_t priority, uint32_t dataProtectionClass,
      bool nonWaking, bool requireBluetooth, const std::optional<std::string>& queueOneIdentifier,
      const std::optional<hvx::Date>& expirationDate, bool enforceRemoteTimeouts, bool expectsPeerResponse,
      bool wantsAppAck, bool compressPayload, bool compressed, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageID, const std::string& topic, const std::string& qmtTopic,
      std::optional<int64_t> command, const std::optional<std::string>& fromID,
      const std::map<std::string, hvx::ValueDictionary>& uriToDeviceID, bool bypassCadenz,
      const std::optional<std::vector<std::string>>& cadenzIdentifiersOverride, int64_t messageType,
      FallbackBlock fallbackBlock, DeviceCompletionBlock completionBlock) override {
    logNotYetAvailable("HVXUTunDeliveryController", "sendData");
    // Not paired: each device completes once with code 1 and nothing falls back.
    ::HVXUTunDeliveryController::
        sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
            data, service, protobuf, resourcePath, resourceMetadata, priority, dataProtectionClass, nonWaking,
            requireBluetooth, queueOneIdentifier, expirationDate, enforceRemoteTimeouts, expectsPeerResponse,
            wantsAppAck, compressPayload, compressed, peerResponseIdentifier, messageID, topic, qmtTopic, command,
            fromID, uriToDeviceID, bypassCadenz, cadenzIdentifiersOverride, messageType, nullptr,
            std::move(completionBlock));
    (void)fallbackBlock;
  }
  bool localSetupInProgress() const override { return false; }
  // No room is reported for any priority or class, whereas InertUTunConnection reports room. A
  // caller that asks first learns not to send; one that sends anyway still goes through the
  // completion path above.
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t, uint32_t) const override { return false; }
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
  void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>&, const std::string&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "deviceWithUniqueIDUpdatedUUID");
  }
  void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "setDeviceUniqueIDToCBUUID");
  }

 private:
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate_;
};

}  // namespace hvx::tunneldelivery
