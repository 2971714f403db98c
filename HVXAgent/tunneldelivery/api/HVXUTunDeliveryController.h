#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerConnectivityDelegate.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerDelegate.h"
#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class HVXUTunPeer;

// The paired-device delivery controller as the rest of the daemon sees it. The one instance is
// created on first use. None of these operations reports failure.
class HVXUTunDeliveryController : public hvx::SharedInstance<HVXUTunDeliveryController> {
 public:
  virtual ~HVXUTunDeliveryController() = default;

  // Sets the delegate, held weakly (the daemon, at its deferred start-up). Main queue.
  virtual void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) = 0;

  // Adds or removes a receiver of the per-device connectivity callbacks, held weakly; removing
  // one that was never added does nothing. Main queue.
  virtual void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) = 0;
  virtual void removeConnectivityDelegate(
      const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>& delegate) = 0;

  // The push topics the controller maps stream IDs to; a set equal to the known one changes
  // nothing. Main queue only.
  virtual void setTopics(const std::set<std::string>& topics) = 0;

  // Passes an admission-policy change for one topic (null: every topic) to every peer. Main
  // queue only.
  virtual void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>& topic, bool allowed) = 0;

  // Hands a service's link preferences to the default paired device's peer, which ignores them
  // while its local set-up runs. Main queue only.
  virtual void defaultPeerSetLinkPreferences(const std::string& service) = 0;

  // (session token, set-up time in seconds, error) of a forced OTR negotiation.
  using OTRNegotiationCompletion = std::function<void(const std::optional<std::string>& token, double setupTime,
                                                      const std::optional<HVXError>& error)>;
  // Hands the preference for infrastructure Wi-Fi, for those services, to the default paired
  // device's peer. Main queue only.
  virtual void defaultPeerSetPreferInfraWiFiServices(bool preferInfraWiFi,
                                                     const std::vector<std::string>& services) = 0;
  // Asks the default paired device's peer to force an OTR negotiation for the topic and
  // priority; the completion is called once, where the controller calls it (without the peer:
  // with no token, 0 and an error).
  virtual void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string& topic,
                                                                           int64_t priority,
                                                                           OTRNegotiationCompletion completion) = 0;

  // Marks the default paired device's peer for cloud delivery once that becomes possible (the
  // paired device announced a service minimum of 3 or more). Main queue.
  virtual void setPendingCloudFlagOnDefaultPeer() = 0;

  // ---- the link manager's reports on the default paired device (main queue) ----
  // Whether it is reachable locally, through the cloud, nearby, awake; and whether its
  // connection may be used.
  virtual void defaultPeerConnectivityChanged(bool connected) = 0;
  virtual void defaultPeerCloudConnectivityChanged(bool connected) = 0;
  virtual void defaultPeerNearbyChanged(bool nearby) = 0;
  virtual void defaultPeerAwakeStateChanged(bool awake) = 0;
  virtual void enableConnectionForDefaultPairedDevice(bool enabled) = 0;

  // ---- the pairing flow: the default paired device's peer while a device is added, switched
  // or unpaired ----
  // Main queue.
  // Creates the peer of the unique ID (the default paired-device placeholder for the default
  // peer) with the Bluetooth identifier.
  virtual void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                                   const std::optional<std::string>& btuuid) = 0;
  // Removes that peer and its connections; `reason` is the code its pending messages fail with.
  virtual void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& deviceUniqueID,
                                                            const std::optional<std::string>& btuuid,
                                                            int64_t reason) = 0;
  // Ends a local set-up in progress and turns the default peer's cloud connections off.
  virtual void prepareForSwaplet() = 0;
  // Turns the default peer's cloud connections on when the paired device supports cloud delivery.
  virtual void updatecloudDeliveryStateOnDefaultPeer() = 0;
  // Local set-up with a newly added paired device began; it ends with localSetupCompleted.
  virtual void localSetupStarted() = 0;
  virtual void localSetupCompleted() = 0;
  // The paired device is about to be unpaired.
  virtual void defaultPeerUnpairStart() = 0;
  // The traffic classes the paired device lets through from now on.
  virtual void setAllowedTrafficClasses(const std::set<std::string>& classes) = 0;
  // Drops the default peer's queued messages whose class is not let through.
  virtual void defaultPeerDropDisallowedMessages() = 0;

  // Notes that the Local accounts are set up and runs a deferred default-peer-connected
  // notification if one is pending. Main queue.
  virtual void localAccountSetupCompleted() = 0;

  // The default paired device's peer: connected over a local link; nearby; connected through
  // the cloud (always false). Any queue.
  virtual bool defaultPeerIsConnected() const = 0;
  virtual bool defaultPeerIsNearby() const = 0;
  virtual bool defaultPeerIsCloudConnected() const = 0;

  // ---- sending to the paired devices ----
  // (destination key of the map, device ID or none): a device the link cannot reach in time;
  // the message may go through the server instead.
  using FallbackBlock = std::function<void(const std::string& destination, const std::optional<std::string>& deviceID)>;
  // (response code, device ID), once per device; 0 means delivered.
  using DeviceCompletionBlock = std::function<void(int64_t responseCode, const std::optional<std::string>& deviceID)>;

  // Sends one payload (data, a protobuf payload or a resource) to every device the values of
  // `uriToDeviceID` name (each {"device-id", "bt-id", optionally "session-id"}). Both callbacks
  // run on the main queue; `fallbackBlock` may be empty. Any queue.
  virtual void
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
      FallbackBlock fallbackBlock, DeviceCompletionBlock completionBlock) = 0;

  // True while local set-up with the default paired device runs; false without a paired device.
  // Any queue.
  virtual bool localSetupInProgress() const = 0;
  // Drops the queued paired-device copy of the message with this ID (a cancelled or already
  // delivered message); nothing without a paired device. Main queue.
  virtual void cancelMessageID(const std::string& messageID) = 0;
  // Whether the default paired device's local connection of the priority (urgent for 300,
  // default for 200, sync otherwise) has room for messages of the class; false without a paired
  // device. On the serial queue of that priority.
  virtual bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t priority,
                                                                  uint32_t dataProtectionClass) const = 0;
  // The same for the default paired device's cloud connection of the priority (urgent-cloud for
  // 300, default-cloud for 200, sync otherwise). On the serial queue of that priority.
  virtual bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t priority,
                                                                       uint32_t dataProtectionClass) const = 0;
  // The traffic classes the paired device lets through now; none when it names none (and
  // without a paired device). Any queue.
  virtual std::optional<std::set<std::string>> allowedTrafficClasses() const = 0;
  // Whether the paired device's messages are protected by OTR sessions (so its connections ask
  // the tunnel for a plain channel). Any queue.
  virtual bool enableOTR() const = 0;
  // The peer of the device ID (the default paired device's ID or a device unique ID); none
  // when there is no such peer. Any queue.
  virtual std::shared_ptr<HVXUTunPeer> copyPeerWithID(const std::string& deviceID) const = 0;
  // The stream ID of a topic: the first two bytes of the MD5 of its UTF-8 bytes, big-endian.
  // Any thread.
  static uint16_t hashForString(const std::string& topic);
  // The topic registered for a socket-pair stream ID; none for an unknown one. Any queue.
  virtual std::optional<std::string> topicForStreamID(uint16_t streamID) const = 0;
  // Whether another topic has the same 16-bit stream ID as `topic` (so a peer without dynamic
  // services could not tell them apart). Any queue.
  virtual bool topicSharesStreamID(const std::string& topic) const = 0;

  // ---- peers by device unique ID and Bluetooth identifier ----
  // Gives the peer of the unique ID the Bluetooth identifier, creating the peer when there is
  // none; a null ID or the default paired-device placeholder is ignored. Main queue only.
  virtual void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& uniqueID,
                                             const std::string& uuid) = 0;
  // deviceWithUniqueIDUpdatedUUID for every pair (device unique ID -> Bluetooth identifier).
  // Main queue only.
  virtual void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& uniqueIDToCBUUID) = 0;
  // The device unique ID of the peer locked to the Bluetooth identifier or session ID; null
  // when none. Main queue.
  virtual std::optional<std::string> lockedVelithPeerID(const std::string& identifier) const = 0;
  // Offers the peer of the unique ID as a candidate for the Velith lock of the Bluetooth
  // identifier; the controller later calls one of the two callbacks, once, on the main queue:
  // `connectBlock` when the candidate may connect, `failureBlock` when it may not. Main queue.
  virtual void addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string& uniqueID,
                                                           const std::string& btUUID,
                                                           std::function<void()> connectBlock,
                                                           std::function<void()> failureBlock) = 0;
  // The session ID recorded for the peer with that Bluetooth identifier; null when none. Main
  // queue.
  virtual std::optional<std::string> sessionIDforPeer(const std::string& cbUUID) const = 0;
  // Locks the Velith peer of the device unique ID to the Bluetooth identifier whose control
  // channel spoke for it. Main queue.
  virtual void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbUUID) = 0;
  // The device unique ID of the Velith candidate now allowed to connect for the Bluetooth
  // identifier (or session ID), or none. Any queue.
  virtual std::optional<std::string> pendingVelithPeerID(const std::string& identifier) const = 0;
  // Fails the pending candidate of the Bluetooth identifier (its control message could not be
  // decrypted) and lets the one with the fewest connects try; nothing while the identifier is
  // locked or has no pending candidate. Main queue.
  virtual void tryNextVelithPeer(const std::string& btUUID) = 0;
  // Releases the Velith lock held for the Bluetooth identifier (its peer disconnected or failed
  // to connect over LE); nothing when none is held. Main queue.
  virtual void unlockVelithPeer(const std::string& cbUUID) = 0;
  // Removes the tunnel peer a real-time session made for its session ID, with the reason.
  // Main queue.
  virtual void removeUTunPeerWithSessionIDReason(const std::string& sessionID, int64_t reason) = 0;
  // Releases every Velith lock (the proximity radio went off). Main queue.
  virtual void unlockAllVelithPeers() = 0;
  // Whether the Bluetooth identifier is a phone-Velith peer's, whose lock a failed LE connect
  // keeps. Main queue.
  virtual bool isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const = 0;

  // ---- the link report's delivery section (main queue) ----
  // Whether the default paired device's peer is present (connected locally); false, no queues
  // and nothing waiting without it.
  virtual bool isPresent() const = 0;
  // Each: queue name -> {"localDeliveryQueueStatMessageCount", "localDeliveryQueueStatBytes",
  // "localDeliveryQueueStatDeliveredMessageCount", "localDeliveryQueueStatDeliveredBytes",
  // "localDeliveryQueueStatsLastDeliveredTime" (monotonic seconds, 0 before the first delivery)}.
  virtual hvx::ValueDictionary syncPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary defaultPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary urgentPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary sendingMessageStatistics() const = 0;
  // Name -> count of the received messages no client has claimed yet: the delegate's answer
  // (deliveryControllerQueuedIncomingMessageDictionary); empty without a delegate.
  virtual hvx::ValueDictionary queuedIncomingMessageDictionary() const = 0;

  // Whether a message of that priority and connection type from the device `deviceID` came in
  // inside the OTR session of the default paired device (so that it is known to be the paired
  // device's): only for the default paired device's ID, only over its local connection of that
  // priority (100, 200, 300; never a cloud connection, type 2), and only while that connection
  // carries its messages inside the session. On the priority's queue, or the main queue.
  virtual bool isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string& deviceID,
                                                                       int64_t priority,
                                                                       int64_t connectionType) const = 0;
};
