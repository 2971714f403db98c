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
  // device's peer. Main queue only. The default answers as a controller with no paired device:
  // nothing to tell.
  virtual void defaultPeerSetPreferInfraWiFiServices(bool /*preferInfraWiFi*/,
                                                     const std::vector<std::string>& /*services*/) {}
  // Asks the default paired device's peer to force an OTR negotiation for the topic and
  // priority; the completion is called once, where the controller calls it. The default answers
  // as a controller with no paired device: at once, with no token, 0 and no error.
  virtual void findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(const std::string& /*topic*/,
                                                                           int64_t /*priority*/,
                                                                           OTRNegotiationCompletion completion) {
    if (completion) completion(std::nullopt, 0, std::nullopt);
  }

  // Marks the default paired device's peer for cloud delivery once that becomes possible (the
  // paired device announced a service minimum of 3 or more). The default answers as a
  // controller with no peer: nothing to mark. Main queue.
  virtual void setPendingCloudFlagOnDefaultPeer() {}

  // ---- the link manager's reports on the default paired device (main queue) ----
  // Whether it is reachable locally, through the cloud, nearby, awake; and whether its
  // connection may be used. The defaults answer as a controller with no peer: nothing to do.
  virtual void defaultPeerConnectivityChanged(bool /*connected*/) {}
  virtual void defaultPeerCloudConnectivityChanged(bool /*connected*/) {}
  virtual void defaultPeerNearbyChanged(bool /*nearby*/) {}
  virtual void defaultPeerAwakeStateChanged(bool /*awake*/) {}
  virtual void enableConnectionForDefaultPairedDevice(bool /*enabled*/) {}

  // ---- the pairing flow: the default paired device's peer while a device is added, switched
  // or unpaired ----
  // The defaults answer as a controller with no peers does: nothing to do. Main queue.
  // Creates the peer of the unique ID (the default paired-device placeholder for the default
  // peer) with the Bluetooth identifier.
  virtual void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& /*deviceUniqueID*/,
                                                   const std::optional<std::string>& /*btuuid*/) {}
  // Removes that peer and its connections; `reason` is the code its pending messages fail with.
  virtual void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& /*deviceUniqueID*/,
                                                            const std::optional<std::string>& /*btuuid*/,
                                                            int64_t /*reason*/) {}
  // Ends a local set-up in progress and turns the default peer's cloud connections off.
  virtual void prepareForSwaplet() {}
  // Turns the default peer's cloud connections on when the paired device supports cloud delivery.
  virtual void updatecloudDeliveryStateOnDefaultPeer() {}
  // Local set-up with a newly added paired device began; it ends with localSetupCompleted.
  virtual void localSetupStarted() {}
  virtual void localSetupCompleted() {}
  // The paired device is about to be unpaired.
  virtual void defaultPeerUnpairStart() {}
  // The traffic classes the paired device lets through from now on.
  virtual void setAllowedTrafficClasses(const std::set<std::string>& /*classes*/) {}
  // Drops the default peer's queued messages whose class is not let through.
  virtual void defaultPeerDropDisallowedMessages() {}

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
  // run on the main queue; `fallbackBlock` may be empty. Any queue. The default answers as a
  // controller with no paired device: each device of the map completes once with code 1
  // (posted to the main queue), no fall-back is asked for.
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
      FallbackBlock fallbackBlock, DeviceCompletionBlock completionBlock);

  // True while local set-up with the default paired device runs; false without a paired device.
  // Any queue.
  virtual bool localSetupInProgress() const { return false; }
  // Drops the queued paired-device copy of the message with this ID (a cancelled or already
  // delivered message); nothing without a paired device. Main queue.
  virtual void cancelMessageID(const std::string& /*messageID*/) {}
  // Whether the default paired device's local connection of the priority (urgent for 300,
  // default for 200, sync otherwise) has room for messages of the class; false without a paired
  // device. On the serial queue of that priority.
  virtual bool hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t /*priority*/,
                                                                  uint32_t /*dataProtectionClass*/) const {
    return false;
  }
  // The same for the default paired device's cloud connection of the priority (urgent-cloud for
  // 300, default-cloud for 200, sync otherwise). On the serial queue of that priority.
  virtual bool hasSpaceForCloudMessagesWithPriorityDataProtectionClass(int64_t /*priority*/,
                                                                       uint32_t /*dataProtectionClass*/) const {
    return false;
  }
  // The traffic classes the paired device lets through now; none when it names none (and
  // without a paired device). Any queue.
  virtual std::optional<std::set<std::string>> allowedTrafficClasses() const { return std::nullopt; }
  // Whether the paired device's messages are protected by OTR sessions (so its connections ask
  // the tunnel for a plain channel). The default: yes. Any queue.
  virtual bool enableOTR() const { return true; }
  // The peer of the device ID (the default paired device's ID or a device unique ID); the
  // default has no peers. Any queue.
  virtual std::shared_ptr<HVXUTunPeer> copyPeerWithID(const std::string& /*deviceID*/) const { return nullptr; }
  // The stream ID of a topic: the first two bytes of the MD5 of its UTF-8 bytes, big-endian.
  // Any thread.
  static uint16_t hashForString(const std::string& topic);
  // The topic registered for a socket-pair stream ID; the default knows none. Any queue.
  virtual std::optional<std::string> topicForStreamID(uint16_t /*streamID*/) const { return std::nullopt; }
  // Whether another topic has the same 16-bit stream ID as `topic` (so a peer without dynamic
  // services could not tell them apart). The default: no. Any queue.
  virtual bool topicSharesStreamID(const std::string& /*topic*/) const { return false; }

  // ---- peers by device unique ID and Bluetooth identifier ----
  // The defaults answer as a controller with no peers does.
  // Gives the peer of the unique ID the Bluetooth identifier, creating the peer when there is
  // none; a null ID or the default paired-device placeholder is ignored. Main queue only.
  virtual void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& /*uniqueID*/,
                                             const std::string& /*uuid*/) {}
  // deviceWithUniqueIDUpdatedUUID for every pair (device unique ID -> Bluetooth identifier).
  // Main queue only.
  virtual void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& /*uniqueIDToCBUUID*/) {}
  // The device unique ID of the peer locked to the Bluetooth identifier or session ID; null
  // when none. Main queue.
  virtual std::optional<std::string> lockedVelithPeerID(const std::string& /*identifier*/) const {
    return std::nullopt;
  }
  // Offers the peer of the unique ID as a candidate for the Velith lock of the Bluetooth
  // identifier; the controller later calls one of the two callbacks, once, on the main queue:
  // `connectBlock` when the candidate may connect, `failureBlock` when it may not. The default
  // answers as a controller that takes no candidates: the failure callback, at once. Main queue.
  virtual void addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string& /*uniqueID*/,
                                                           const std::string& /*btUUID*/,
                                                           std::function<void()> /*connectBlock*/,
                                                           std::function<void()> failureBlock) {
    if (failureBlock) failureBlock();
  }
  // The session ID recorded for the peer with that Bluetooth identifier; null when none. Main
  // queue.
  virtual std::optional<std::string> sessionIDforPeer(const std::string& /*cbUUID*/) const { return std::nullopt; }
  // Locks the Velith peer of the device unique ID to the Bluetooth identifier whose control
  // channel spoke for it. The default answers as a controller with no Velith peers. Main queue.
  virtual void lockVelithPeerBtUUID(const std::string& /*deviceUniqueID*/, const std::string& /*cbUUID*/) {}
  // The device unique ID of the Velith peer being tried, or none; the default: none. Main queue.
  virtual std::optional<std::string> pendingVelithPeerID() const { return std::nullopt; }
  // Moves on to the next Velith peer; the default has none. Main queue.
  virtual void tryNextVelithPeer() {}
  // Releases the Velith lock held for the Bluetooth identifier (its peer disconnected or failed
  // to connect over LE); nothing when none is held. Main queue.
  virtual void unlockVelithPeer(const std::string& /*cbUUID*/) {}
  // Removes the tunnel peer a real-time session made for its session ID, with the reason; the
  // default has no such peers. Main queue.
  virtual void removeUTunPeerWithSessionIDReason(const std::string& /*sessionID*/, int64_t /*reason*/) {}
  // Releases every Velith lock (the proximity radio went off). Main queue.
  virtual void unlockAllVelithPeers() {}
  // Whether the Bluetooth identifier is a phone-Velith peer's, whose lock a failed LE connect
  // keeps. Main queue.
  virtual bool isPeerForPhoneVelithLocalMessage(const std::string& /*cbUUID*/) const { return false; }

  // ---- the link report's delivery section (main queue) ----
  // Whether the default paired device's peer is present (connected locally). The defaults answer
  // as a controller with no peer: absent, no queues, nothing waiting.
  virtual bool isPresent() const { return false; }
  // Each: queue name -> {"localDeliveryQueueStatMessageCount", "localDeliveryQueueStatBytes",
  // "localDeliveryQueueStatDeliveredMessageCount", "localDeliveryQueueStatDeliveredBytes",
  // "localDeliveryQueueStatsLastDeliveredTime" (monotonic seconds, 0 before the first delivery)}.
  virtual hvx::ValueDictionary syncPriorityMessageStatistics() const { return {}; }
  virtual hvx::ValueDictionary defaultPriorityMessageStatistics() const { return {}; }
  virtual hvx::ValueDictionary urgentPriorityMessageStatistics() const { return {}; }
  virtual hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const { return {}; }
  virtual hvx::ValueDictionary sendingMessageStatistics() const { return {}; }
  // Name -> count of the received messages no client has claimed yet.
  virtual hvx::ValueDictionary queuedIncomingMessageDictionary() const { return {}; }

  // Whether the paired device's connection of that priority and connection type carries its
  // messages inside the OTR session with the device `deviceID` (so that what comes over it is
  // known to be the paired device's). The default answers as a controller with no paired device:
  // false. Any queue.
  virtual bool isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string& /*deviceID*/,
                                                                       int64_t /*priority*/,
                                                                       int64_t /*connectionType*/) const {
    return false;
  }
};
