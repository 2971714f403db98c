/*
 * Answers the tunnel delivery interface for a daemon that has no peer to deliver to. The state
 * queries are answered right here with constants, so what they return does not depend on which
 * setters or change notices came before. The remaining calls are only declared here. The one piece
 * of state is a weak reference to the delegate, so the queries need no lock and no order of calls.
 */
#pragma once

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

namespace hvx::tunneldelivery {

// Stands in for the paired-device delivery controller: no peers, so the default paired device
// is never connected, nearby or cloud connected, no connection has room and none is encrypted.
// Each call logs "not yet available" once. A send completes once per device of its map with
// code 1 (posted to the main queue) and never falls back; a forced OTR negotiation completes at
// once without a token; a Velith candidate gets its failure callback at once. The delegate is
// kept and never called; connectivity delegates are dropped. OTR counts as on.
class InertUTunDeliveryController final : public ::HVXUTunDeliveryController {
 public:
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) override;
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) override;
  void removeConnectivityDelegate(
      const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>& delegate) override;
  void setTopics(const std::set<std::string>& topics) override;
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>& topic, bool allowed) override;
  void defaultPeerSetLinkPreferences(const std::string& service) override;
  void defaultPeerSetPreferInfraWiFiServices(bool preferInfraWiFi, const std::vector<std::string>& services) override;
  // The caller gets its answer through the completion, and by the class contract that answer
  // carries no token, so a caller has to treat a missing token as a normal outcome.
  void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                                   OTRNegotiationCompletion completion) override;
  void setPendingCloudFlagOnDefaultPeer() override;
  void defaultPeerConnectivityChanged(bool connected) override;
  void defaultPeerCloudConnectivityChanged(bool connected) override;
  void defaultPeerNearbyChanged(bool nearby) override;
  void defaultPeerAwakeStateChanged(bool awake) override;
  void enableConnectionForDefaultPairedDevice(bool enabled) override;
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                           const std::optional<std::string>& btuuid) override;
  void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& deviceUniqueID,
                                                    const std::optional<std::string>& btuuid, int64_t reason) override;
  void prepareForSwaplet() override;
  void updatecloudDeliveryStateOnDefaultPeer() override;
  void localSetupStarted() override;
  void localSetupCompleted() override;
  void defaultPeerUnpairStart() override;
  void setAllowedTrafficClasses(const std::set<std::string>& classes) override;
  void defaultPeerDropDisallowedMessages() override;
  void localAccountSetupCompleted() override;
  // A constant, not a stored flag: after defaultPeerConnectivityChanged(true) this still answers
  // false. The nearby and cloud queries below behave the same way towards their own change
  // notices.
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
  // The completion is counted per entry of uriToDeviceID, by the class contract: a map with two
  // devices gives two completions, and an empty map gives none. A caller that waits for a
  // completion therefore has to pass at least one device. Because completions are posted to the
  // main queue, a caller that blocks the main queue while waiting would not see them.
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
      FallbackBlock fallbackBlock, DeviceCompletionBlock completionBlock) override;
  // Stays false even between localSetupStarted and localSetupCompleted, so nothing that waits for
  // setup to end is held up by this controller.
  bool localSetupInProgress() const override { return false; }
  void cancelMessageID(const std::string& messageID) override;
  // The parameters are unnamed because the answer is the same for every priority and data
  // protection class. A sender that asks for room first will find none, here or on the cloud path
  // below.
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t, uint32_t) const override { return false; }
  bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t, uint32_t) const override { return false; }
  // Nullopt says that there is no set at all, which differs from an empty set. Classes passed to
  // setAllowedTrafficClasses are not reflected here.
  std::optional<std::set<std::string>> allowedTrafficClasses() const override { return std::nullopt; }
  // The one query that answers true. It reports the feature as switched on and says nothing about
  // a connection: isEncryptedConnectionForDeviceIDPriorityConnectionType still answers false for
  // every device.
  bool enableOTR() const override { return true; }
  // Null for every identifier, so callers have to check the pointer before using the peer.
  std::shared_ptr<::HVXUTunPeer> copyPeerWithID(const std::string&) const override { return nullptr; }
  // No stream is mapped to a topic, whatever its number, which agrees with topicSharesStreamID
  // answering false below.
  std::optional<std::string> topicForStreamID(uint16_t) const override { return std::nullopt; }
  bool topicSharesStreamID(const std::string&) const override { return false; }
  void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& uniqueID, const std::string& uuid) override;
  void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& uniqueIDToCBUUID) override;
  // Nullopt even after lockVelithPeerBtUUID, since no lock is reported back from here.
  std::optional<std::string> lockedVelithPeerID(const std::string&) const override { return std::nullopt; }
  // By the class contract the failure callback runs at once, so the caller needs its own state in
  // place before this call and should not hold a lock that failureBlock takes.
  void addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string& uniqueID, const std::string& btUUID,
                                                   std::function<void()> connectBlock,
                                                   std::function<void()> failureBlock) override;
  std::optional<std::string> sessionIDforPeer(const std::string&) const override { return std::nullopt; }
  void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbUUID) override;
  // Nullopt even right after a candidate was added, because a candidate fails at once and does not
  // stay pending.
  std::optional<std::string> pendingVelithPeerID(const std::string&) const override { return std::nullopt; }
  void tryNextVelithPeer(const std::string& btUUID) override;
  void unlockVelithPeer(const std::string& cbUUID) override;
  void removeUTunPeerWithSessionIDReason(const std::string& sessionID, int64_t reason) override;
  void unlockAllVelithPeers() override;
  bool isPeerForPhoneVelithLocalMessage(const std::string&) const override { return false; }
  bool isPresent() const override { return false; }
  // This and the statistics below are empty dictionaries rather than dictionaries of zeros, so a
  // reader has to cope with missing keys.
  hvx::ValueDictionary syncPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary defaultPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary urgentPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const override { return {}; }
  hvx::ValueDictionary sendingMessageStatistics() const override { return {}; }
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override { return {}; }
  bool isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string&, int64_t, int64_t) const override {
    return false;
  }

 private:
  // Weak, so this controller does not keep its delegate alive and cannot form an ownership cycle
  // with it.
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate_;
};

}  // namespace hvx::tunneldelivery
