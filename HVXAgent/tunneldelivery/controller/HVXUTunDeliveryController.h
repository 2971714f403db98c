#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunPeerDelegate.h"
#include "HVXAgent/tunneldelivery/peer/HVXUTunPeer.h"
#include "HVXAgent/pairing/api/HVXPairingManagerDelegate.h"
#include "platform/system/QLSystemMonitorListener.h"

// A forward declaration is enough because the timer is held through a shared_ptr, which takes its
// deleter when the timer is made and not where the member is declared. Code that creates or calls
// the timer still needs its full header.
class QLTimer;

namespace hvx::tunneldelivery {

// The code a forced OTR negotiation completes with, in the peers' error domain, when there is no
// default paired device's peer to run it.
inline constexpr int64_t kHVXUTunPeerErrorNoDefaultPeer = 2;
// The response code of a send that made no message (no destination to serve).
inline constexpr int64_t kHVXUTunDeliveryNoMessageResponseCode = 1;

// The paired-device delivery controller: one tunnel peer per paired or nearby device (the
// default paired device's, device peers by unique ID, session peers by session ID), the fan-out
// of each send to them, the stream-ID table, and the peers' reports passed to the daemon.
class HVXUTunDeliveryController final : public ::HVXUTunDeliveryController,
                                        public HVXUTunPeerDelegate,
                                        public QLSystemMonitorListener,
                                        public HVXPairingManagerDelegate,
                                        public std::enable_shared_from_this<HVXUTunDeliveryController> {
 public:
  static constexpr const char* kDefaultPeerIdentifier = "UTunDelivery-Default";
  // Both identifiers are C strings, so compare their text and not their addresses; the text of the
  // default one begins with this one, so a prefix test would match both.
  static constexpr const char* kPeerIdentifier = "UTunDelivery";

  // Main queue: makes the default peer and reads the pairing state and "DisableOTR".
  static std::shared_ptr<HVXUTunDeliveryController> create();
  ~HVXUTunDeliveryController() override;

  // ---- the peer table (any thread) ----
  // The peer of the device ID as this controller's own peer class; copyPeerWithID gives the same
  // peer to callers that know only the api.
  std::shared_ptr<HVXUTunPeer> copyDevicePeerWithID(const std::string& deviceID) const;
  // Inside this namespace the plain name HVXUTunPeer is the concrete peer class, while the leading
  // :: selects the api type. The return converts from the first to the second and shares
  // ownership, so the caller's peer stays alive even if it is removed from the table meanwhile.
  std::shared_ptr<::HVXUTunPeer> copyPeerWithID(const std::string& deviceID) const override {
    return copyDevicePeerWithID(deviceID);
  }
  // Goes the opposite way to copyDevicePeerWithID. The raw pointer takes no ownership, so the
  // caller must keep the peer alive during the call and handle an empty result.
  std::optional<std::string> _deviceIDForPeer(const ::HVXUTunPeer* peer) const;
  std::optional<std::string> sessionIDForBtUUID(const std::string& btUUID) const;
  void removeUTunPeerWithSessionIDReason(const std::string& sessionID, int64_t reason) override;
  // Returns the value before the increment, so the first ID is 0 and the next is 1. The atomic add
  // lets threads draw IDs without a lock. After 4294967295 the counter wraps to 0, so an ID is
  // unique only within one cycle of the 32-bit range.
  uint32_t _nextMessageID() { return messageID_.fetch_add(1); }
  // A stream ID cannot be turned back into its topic by calculation, since it is a piece of a
  // digest, so this depends on the table of topics. An ID with no entry gives an empty result.
  std::optional<std::string> topicForStreamID(uint16_t streamID) const override;
  // Tells callers that the topic's stream ID does not identify it by itself, because another topic
  // hashes to the same two bytes.
  bool topicSharesStreamID(const std::string& topic) const override;

  // ---- ::HVXUTunDeliveryController ----
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) override;
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) override;
  void removeConnectivityDelegate(
      const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>& delegate) override;
  void setTopics(const std::set<std::string>& topics) override;
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>& topic, bool allowed) override;
  void defaultPeerSetLinkPreferences(const std::string& service) override;
  void defaultPeerSetPreferInfraWiFiServices(bool preferInfraWiFi, const std::vector<std::string>& services) override;
  void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                                   OTRNegotiationCompletion completion) override;
  void localAccountSetupCompleted() override;
  bool defaultPeerIsConnected() const override { return isPresent(); }
  bool defaultPeerIsNearby() const override;
  bool defaultPeerIsCloudConnected() const override { return false; }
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
  void cancelMessageID(const std::string& messageID) override;
  bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t priority,
                                                          uint32_t dataProtectionClass) const override;
  bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t priority,
                                                               uint32_t dataProtectionClass) const override;
  void setAllowedTrafficClasses(const std::set<std::string>& classes) override;
  std::optional<std::set<std::string>> allowedTrafficClasses() const override;
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                           const std::optional<std::string>& btuuid) override;
  void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& deviceUniqueID,
                                                    const std::optional<std::string>& btuuid,
                                                    int64_t reason) override;
  void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& uniqueID, const std::string& uuid) override;
  void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& uniqueIDToCBUUID) override;
  bool isPresent() const override;
  hvx::ValueDictionary syncPriorityMessageStatistics() const override;
  hvx::ValueDictionary defaultPriorityMessageStatistics() const override;
  hvx::ValueDictionary urgentPriorityMessageStatistics() const override;
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const override;
  hvx::ValueDictionary sendingMessageStatistics() const override;
  // The delegate's count of the incoming messages no client has claimed yet. Main queue.
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override;
  // The default peer's local connection of the priority, asked on its queue: inline on that
  // queue, through a synchronous perform from the main queue, false from any other queue.
  bool isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string& deviceID, int64_t priority,
                                                              int64_t connectionType) const override;

  // ---- HVXUTunPeerDelegate ----
  void peerProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<::HVXUTunPeer>& peer, const HVXProtobuf& protobuf, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override;
  // The protobuf, data and message callbacks carry the same details and differ in the payload. Two
  // IDs arrive together: messageID is the 32-bit number, and messageUUID is the string form, which
  // may be absent.
  void peerDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<::HVXUTunPeer>& peer, const hvx::Data& data, const std::string& topic, int64_t command,
      const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck, bool expectsPeerResponse,
      const std::optional<std::string>& peerResponseIdentifier, const std::optional<std::string>& messageUUID,
      int64_t priority, bool isCompressed, int64_t connectionType) override;
  void peerMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<::HVXUTunPeer>& peer, const hvx::Data& message, const std::string& topic, int64_t command,
      const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck, bool expectsPeerResponse,
      const std::optional<std::string>& peerResponseIdentifier, const std::optional<std::string>& messageUUID,
      int64_t priority, bool isCompressed, int64_t connectionType) override;
  // An acknowledgement has no payload, so the sender matches it to its message through messageID
  // and, when present, peerResponseIdentifier.
  void peerReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<::HVXUTunPeer>& peer, const std::string& topic, const std::optional<std::string>& fromID,
      uint32_t messageID, const std::optional<std::string>& peerResponseIdentifier, int64_t priority,
      int64_t connectionType) override;
  void peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(const std::shared_ptr<::HVXUTunPeer>& peer,
                                                                  int64_t priority,
                                                                  uint32_t dataProtectionClass) override;
  // Like the callback above, but with the list of message types that the space applies to; the
  // urgent variant below drops the priority argument because its name already fixes it.
  void peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClassWithTypes(const std::shared_ptr<::HVXUTunPeer>& peer,
                                                                           int64_t priority,
                                                                           uint32_t dataProtectionClass,
                                                                           const std::vector<int64_t>& types) override;
  void peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(const std::shared_ptr<::HVXUTunPeer>& peer,
                                                                uint32_t dataProtectionClass,
                                                                const std::vector<int64_t>& types) override;

  // ---- the default peer's state (main queue) ----
  void localSetupStarted() override;
  void localSetupCompleted() override;
  bool localSetupInProgress() const override;
  void prepareForSwaplet() override;
  void updatecloudDeliveryStateOnDefaultPeer() override;
  void setPendingCloudFlagOnDefaultPeer() override;
  void enableConnectionForDefaultPairedDevice(bool enabled) override;
  void enableCloudConnectionForDefaultPairedDevice(bool enabled);
  void defaultPeerConnectivityChanged(bool connected) override;
  void defaultPeerCloudConnectivityChanged(bool connected) override;
  void defaultPeerNearbyChanged(bool nearby) override;
  void defaultPeerAwakeStateChanged(bool awake) override;
  void defaultPeerUnpairStart() override;
  void defaultPeerDropDisallowedMessages() override;
  // forceNotify is for passing the nearby state on even when it has not changed, so observers must
  // cope with hearing the same state twice.
  void peerNearbyStateChangedForceNotify(const std::shared_ptr<::HVXUTunPeer>& peer, bool forceNotify) override;
  void peerConnectivityChanged(const std::shared_ptr<::HVXUTunPeer>& peer) override;
  void peerCloudConnectivityChanged(const std::shared_ptr<::HVXUTunPeer>& peer);
  // Every peer but the default one is no longer nearby.
  void systemScreenDidPowerDown() override;

  // ---- OTR with the default paired device (main queue) ----
  static constexpr double kOTREnableDelay = 60;
  // (Re)starts the 60 s wake-capable timer that switches OTR on.
  void _setOTREnableTimer();
  // The step that the delay timer leads to. It works on the default paired device alone, so other
  // peers are not switched by it.
  void _enableOTRForDefaultPairedDevice();
  void _disableOTRForDefaultPairedDevice();
  void didAddPairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  void didRemovePairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  void didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  // True while a timer object is held, which is how a pending switch-on can be told from OTR that
  // is already initialized.
  bool hasOTRTimer() const { return otrTimer_ != nullptr; }
  bool otrInitialized() const { return otrInitialized_; }

  // ---- Velith peers: candidates per Bluetooth identifier (or session ID), one lock each ----
  void addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string& uniqueID, const std::string& btUUID,
                                                   std::function<void()> connectBlock,
                                                   std::function<void()> failureBlock) override;
  // Fails the pending candidate of the identifier for the one with the fewest connects.
  void tryNextVelithPeer(const std::string& btUUID) override;
  void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbUUID) override;
  void unlockVelithPeer(const std::string& cbUUID) override;
  void unlockAllVelithPeers() override;
  std::optional<std::string> lockedVelithPeerID(const std::string& identifier) const override;
  std::optional<std::string> pendingVelithPeerID(const std::string& identifier) const override;
  bool isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const override;
  std::optional<std::string> sessionIDforPeer(const std::string& cbUUID) const override {
    return sessionIDForBtUUID(cbUUID);
  }

  bool localAccountSetupIsCompleted() const { return localAccountSetupCompleted_; }
  // This is the configured permission, not the current state: it can be true while
  // otrInitialized() is still false, for example during the 60 s delay.
  bool enableOTR() const override { return enableOTR_; }

 private:
  // Private, so std::make_shared cannot reach it and create() has to build the object. Setup that
  // hands out shared_from_this() or weak_from_this() cannot run in here, since no shared_ptr owns
  // the object yet: the first would throw and the second would be empty.
  HVXUTunDeliveryController() = default;

  // btUUID is optional because a peer can be made before its Bluetooth identifier is known.
  std::shared_ptr<HVXUTunPeer> makePeer(const std::string& identifier, const std::optional<std::string>& btUUID,
                                        const std::string& uniqueID);
  std::shared_ptr<HVXUTunPeer> _copyPairedDevice() const;
  // The peer of one destination, made when missing; none for a destination without "device-id".
  std::shared_ptr<HVXUTunPeer> peerForDestination(const std::string& uri, const hvx::ValueDictionary& destination,
                                                  std::optional<std::string>* deviceID);
  // The delegate, once the caller is checked to run on the priority's queue.
  std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegateOnPriority(int64_t priority) const;
  // Takes the api type, since that is what the peer callbacks deliver, and lets them treat the
  // default paired device apart from the others.
  bool isDefaultPeer(const std::shared_ptr<::HVXUTunPeer>& peer) const;
  // Returns strong references to the observers in a separate vector, so one cannot be destroyed
  // during a notification, and an observer that adds or removes itself while being called does not
  // disturb the loop.
  std::vector<std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>> connectivitySnapshot();
  // With velithPeerLock_ held.
  void _cleanupVelithPeerMaps(const std::string& identifier);

  // Mutable so that const lookups can lock it. It is not recursive: a method that holds it must
  // not call another that takes it, such as copyDevicePeerWithID.
  mutable std::mutex deviceIDToPeerLock_;
  std::map<std::string, std::shared_ptr<HVXUTunPeer>> deviceIDToPeer_;
  // Maps a Bluetooth identifier to its session ID, which leads from a device seen over Bluetooth
  // to a peer filed under a session.
  std::map<std::string, std::string> btuuidToSessionID_;
  mutable std::mutex streamIDToTopicLock_;
  std::map<uint16_t, std::string> streamIDToTopic_;
  // A map key holds one topic, so when two topics hash to the same ID streamIDToTopic_ cannot show
  // both; this set remembers that the ID is ambiguous.
  std::set<uint16_t> collidingStreamIDs_;
  std::set<std::string> knownTopics_;
  bool hasTopics_ = false;
  std::atomic<uint32_t> messageID_{0};
  // Weak, so the controller does not keep its delegate alive. Lock it into a shared_ptr and check
  // for null before use, since it may have gone at any time.
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate_;
  std::vector<std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>> connectivityDelegates_;
  mutable std::mutex trafficClassLock_;
  // Starts empty, meaning no set has been given, which readers must keep apart from a set that
  // allows nothing.
  std::optional<std::set<std::string>> allowedTrafficClasses_;
  // True unless "DisableOTR" turns it off when create() reads the setting.
  bool enableOTR_ = true;
  bool otrInitialized_ = false;
  // Null when no switch-on is scheduled. Restarting replaces the wait: a start at 0 s and another
  // at 40 s fire once, at 100 s.
  std::shared_ptr<QLTimer> otrTimer_;
  bool localAccountSetupCompleted_ = false;
  // The five Velith maps, under velithPeerLock_ (always taken before deviceIDToPeerLock_).
  mutable std::mutex velithPeerLock_;
  std::map<std::string, std::string> lockedPeerMap_;
  // An identifier can have several candidates at once, hence a list here but a single entry in the
  // locked and pending maps.
  std::map<std::string, std::vector<std::string>> peerListMap_;
  std::map<std::string, std::string> pendingPeerMap_;
  // The two levels of keys tell apart the blocks of different candidates for one identifier, so
  // finishing with one candidate need not touch another's. Stored blocks keep alive whatever they
  // capture until they are erased.
  std::map<std::string, std::map<std::string, std::function<void()>>> peerConnectBlocksMap_;
  std::map<std::string, std::map<std::string, std::function<void()>>> peerFailureBlocksMap_;
  bool defaultPeerConnectedDeferred_ = false;
  bool isLinkForDefaultPeerConnected_ = false;
  double lastConnectedTime_ = 0;
};

// Installs the controller as the daemon's shared instance (made on first use, on main).
void installDeliveryControllerFactory();

}  // namespace hvx::tunneldelivery
