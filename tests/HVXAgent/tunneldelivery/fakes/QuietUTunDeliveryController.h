// A paired-device delivery controller without peers: the default paired device is never
// connected, nearby or cloud connected, no connection has room or is encrypted, nothing is
// queued; a send completes once per device of its map with code 1 (posted to the main queue)
// and never falls back, a forced OTR negotiation completes at once without a token, a Velith
// candidate gets its failure callback at once; OTR counts as on. Tests, fuzz targets and
// benchmarks of what sits above the delivery controller derive from it and override only what
// their case looks at.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunneldelivery::testing {

class QuietUTunDeliveryController : public ::HVXUTunDeliveryController {
 public:
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override {}
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string&) override {}
  void defaultPeerSetPreferInfraWiFiServices(bool, const std::vector<std::string>&) override {}
  void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string&, int64_t,
                                                                   OTRNegotiationCompletion completion) override {
    if (completion) completion(std::nullopt, 0, std::nullopt);
  }
  void setPendingCloudFlagOnDefaultPeer() override {}
  void defaultPeerConnectivityChanged(bool) override {}
  void defaultPeerCloudConnectivityChanged(bool) override {}
  void defaultPeerNearbyChanged(bool) override {}
  void defaultPeerAwakeStateChanged(bool) override {}
  void enableConnectionForDefaultPairedDevice(bool) override {}
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string&, const std::optional<std::string>&) override {}
  void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string&, const std::optional<std::string>&,
                                                    int64_t) override {}
  void prepareForSwaplet() override {}
  void updatecloudDeliveryStateOnDefaultPeer() override {}
  void localSetupStarted() override {}
  void localSetupCompleted() override {}
  void defaultPeerUnpairStart() override {}
  void setAllowedTrafficClasses(const std::set<std::string>&) override {}
  void defaultPeerDropDisallowedMessages() override {}
  void localAccountSetupCompleted() override {}
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
  void
  sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
      const std::optional<hvx::Data>&, const std::shared_ptr<HVXDService>&, const std::optional<HVXProtobuf>&,
      const std::optional<std::string>&, const std::optional<hvx::ValueDictionary>&, int64_t, uint32_t, bool, bool,
      const std::optional<std::string>&, const std::optional<hvx::Date>&, bool, bool, bool, bool, bool,
      const std::optional<std::string>&, const std::optional<std::string>&, const std::string&, const std::string&,
      std::optional<int64_t>, const std::optional<std::string>&,
      const std::map<std::string, hvx::ValueDictionary>& uriToDeviceID, bool,
      const std::optional<std::vector<std::string>>&, int64_t, FallbackBlock,
      DeviceCompletionBlock completionBlock) override {
    if (!completionBlock) return;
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
  bool localSetupInProgress() const override { return false; }
  void cancelMessageID(const std::string&) override {}
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t, uint32_t) const override { return false; }
  bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t, uint32_t) const override { return false; }
  std::optional<std::set<std::string>> allowedTrafficClasses() const override { return std::nullopt; }
  bool enableOTR() const override { return true; }
  std::shared_ptr<::HVXUTunPeer> copyPeerWithID(const std::string&) const override { return nullptr; }
  std::optional<std::string> topicForStreamID(uint16_t) const override { return std::nullopt; }
  bool topicSharesStreamID(const std::string&) const override { return false; }
  void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>&, const std::string&) override {}
  void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>&) override {}
  std::optional<std::string> lockedVelithPeerID(const std::string&) const override { return std::nullopt; }
  void addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string&, const std::string&, std::function<void()>,
                                                   std::function<void()> failureBlock) override {
    if (failureBlock) failureBlock();
  }
  std::optional<std::string> sessionIDforPeer(const std::string&) const override { return std::nullopt; }
  void lockVelithPeerBtUUID(const std::string&, const std::string&) override {}
  std::optional<std::string> pendingVelithPeerID(const std::string&) const override { return std::nullopt; }
  void tryNextVelithPeer(const std::string&) override {}
  void unlockVelithPeer(const std::string&) override {}
  void removeUTunPeerWithSessionIDReason(const std::string&, int64_t) override {}
  void unlockAllVelithPeers() override {}
  bool isPeerForPhoneVelithLocalMessage(const std::string&) const override { return false; }
  bool isPresent() const override { return false; }
  hvx::ValueDictionary syncPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary defaultPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary urgentPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary sendingMessageStatistics() const override { return {}; }
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override { return {}; }
  bool isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string&, int64_t, int64_t) const override {
    return false;
  }
};

}  // namespace hvx::tunneldelivery::testing
