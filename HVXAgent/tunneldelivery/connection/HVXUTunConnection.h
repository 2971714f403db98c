#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/connection/HVXLocalDeliveryQueue.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunHeldIncomingMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXUTunPeerServiceMap.h"
#include "platform/notifications/Notification.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"
#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"

class HVXSocketPairHandshake;
class HVXSocketPairProtobufMessage;
class HVXSocketPairResourceTransferMessage;
class HVXSocketPairServiceMapMessage;
class QLPowerAssertion;
class QLTimer;

namespace hvx::tunneldelivery {

// The greeting version each side writes first on a new socket.
inline constexpr uint32_t kHVXUTunConnectionHandshakeVersion = 4;
// Seconds between two opens after a failed one.
inline constexpr double kHVXUTunConnectionReopenDelay = 0.5;
// A cloud connection counts as empty only this long after its last socket activity.
inline constexpr double kHVXUTunConnectionCloudIdleSeconds = 10.0;
// Expiry given to a message without one: seconds from acceptance.
inline constexpr double kHVXUTunConnectionNearbyMessageLifetime = 30.0;
inline constexpr double kHVXUTunConnectionMessageLifetime = 120.0;
// Messages inside the socket-pair connection at most; a pass sends up to this many minus those.
inline constexpr uint64_t kHVXUTunConnectionMaxInFlight = 6;
// Bytes each pending message counts for above its own in the room estimate.
inline constexpr uint64_t kHVXUTunConnectionPendingMessageAllowance = 12288;
// Service names one connection's peer may have added to the service maps; past it the oldest
// is forgotten (well above the daemon's topics).
inline constexpr size_t kHVXUTunConnectionMaxPeerServiceNames = 1024;
// Message UUIDs of incoming files already delivered that a connection remembers, so a second
// start of one is dropped; past it the oldest is forgotten.
inline constexpr size_t kHVXUTunConnectionFinishedResourceTransfersKept = 256;
// Incoming files one connection receives at once (each holds an open file); a start past it is
// refused with kHVXUTunConnectionResourceTransferTooMany.
inline constexpr size_t kHVXUTunConnectionMaxIncomingResourceTransfers = 32;
// Seconds an incoming file under way waits for its sender once its socket went: a sender that
// goes on with it sooner (over a new socket) resumes it; past that its receiver goes, taking its
// partial file and descriptor, and a later sender starts it again.
inline constexpr double kHVXUTunConnectionOrphanedResourceTransferSeconds = 60;
inline constexpr uint8_t kHVXUTunConnectionResourceTransferTooMany = 6;
// Response codes given to a message's completion.
enum HVXUTunConnectionResponseCode : int64_t {
  kHVXUTunConnectionResponseDelivered = 0,
  kHVXUTunConnectionResponseTimedOut = 12,
  kHVXUTunConnectionResponseReplaced = 13,
  kHVXUTunConnectionResponseUnpaired = 14,
  kHVXUTunConnectionResponseUnreadableResource = 17,
  kHVXUTunConnectionResponseClassUnavailable = 18,
  kHVXUTunConnectionResponseTrafficClassDisallowed = 20,
  kHVXUTunConnectionResponseServiceUnsupported = 23,
};
// The topic of the connection's own traffic (no topic and no priority of its own).
inline constexpr const char* kHVXUTunConnectionInternalTopic = "com.vexlo.private.ferrix.utunconnection";
// The trace event of each message handed to the socket.
inline constexpr uint32_t kHVXUTunConnectionSendTraceCode = 0x2B090084;

// Bits of the flag word the other side's open-socket answer carries.
enum HVXUTunConnectionFlag : uint64_t {
  kHVXUTunConnectionFlagNewServiceSupported = 1u << 0,
  kHVXUTunConnectionFlagSharedOTRSession = 1u << 1,  // default paired device only
  kHVXUTunConnectionFlagResumeResourceTransfers = 1u << 2,
  kHVXUTunConnectionFlagDynamicServices = 1u << 3,
  kHVXUTunConnectionFlagDynamicServicesOptimization = 1u << 4,
  kHVXUTunConnectionFlagNamedOTRSessionToken = 1u << 6,  // default paired device only
};

// One message channel to a paired or nearby device at one priority, local or through the
// cloud: opens its stream socket through the tunnel controller, runs a socket-pair connection
// over it and greets the other side first. Every entry point runs on the daemon queue of its
// priority and asserts it; the room and drained reports go to the main queue.
class HVXUTunConnection final : public ::HVXUTunConnection,
                                public HVXSocketPairConnectionDelegate,
                                public std::enable_shared_from_this<HVXUTunConnection> {
 public:
  // Disabled, with an empty queue, taking the peer as awake. Any queue.
  static std::shared_ptr<HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID,
      const std::string& uniqueID, std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap,
      std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap, bool isCloudEnabled);
  ~HVXUTunConnection() override;

  // ---- ::HVXUTunConnection ----
  void setSupportsLegacyOTRSessionToken(bool supports) override;
  void setMaxQueueSize(uint64_t bytes) override;
  void setSupportedMessageTypes(std::vector<int64_t> types) override;
  std::vector<int64_t> supportedMessageTypes() const override;
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate> delegate) override;
  void setEnabled(bool enabled) override;
  void setCbuuid(const std::optional<std::string>& cbuuid) override;  // the device's new Bluetooth UUID
  void setIsAlwaysConnected(bool alwaysConnected) override;
  bool isCloudEnabled() const override { return isCloudEnabled_; }
  bool isConnected() const override;
  bool isEmpty() const override;
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t dataProtectionClass) const override;
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) override;
  void sendAckForMessageWithSequenceNumber(uint32_t sequenceNumber) override;
  void cancelMessageID(const std::string& messageUUID) override;
  void flushAllMessagesForReason(int64_t reason) override;
  void dropDisallowedMessages() override;
  void trafficClassesChanged() override;
  void clearStats() override;
  void setEnableOTR(bool enable) override;
  bool isEncryptedConnection() const override;
  void setIsPeerAwake(bool awake) override;
  void forceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                  OTRNegotiationCompletion completion) override;
  void admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed) override;
  hvx::ValueDictionary queueStatistics() const override;
  hvx::ValueDictionary sendingMessageStatistics() const override;
  hvx::ValueDictionary cumulativeOutgoingStatistics() const override;
  hvx::ValueDictionary cumulativeIncomingStatistics() const override;

  // ---- state the other parts of the connection read ----
  const std::string& identifier() const { return identifier_; }
  const std::string& otrTokenIdentifier() const { return otrTokenIdentifier_; }
  int64_t priority() const { return priority_; }
  bool isEnabled() const { return enabled_; }
  bool isPeerAwake() const { return isPeerAwake_; }
  bool needsHandshake() const { return needsHandshake_; }
  bool useSharedOTRSession() const { return useSharedOTRSession_; }
  bool useNamedOTRSessionToken() const { return useNamedOTRSessionToken_; }
  bool resumeResourceTransfers() const { return resumeResourceTransfers_; }
  bool newServiceSupported() const { return newServiceSupported_; }
  bool supportDynamicServices() const { return supportDynamicServices_; }
  bool supportDynamicServicesOptimization() const { return supportDynamicServicesOptimization_; }
  uint16_t serviceMinCompatibilityVersion() const { return serviceMinCompatibilityVersion_; }
  const HVXUTunInstanceID& remoteInstanceID() const { return remoteInstanceID_; }
  const std::optional<std::string>& cbuuid() const { return cbuuid_; }
  HVXLocalDeliveryQueue& deliveryQueue() { return deliveryQueue_; }
  const std::shared_ptr<HVXSocketPairConnection>& socketConnection() const { return socketConnection_; }
  std::map<std::string, uint64_t>& incomingServiceMapUpdateCounter() { return incomingServiceMapUpdateCounter_; }
  std::map<std::string, bool>& tokenToOTRError() { return tokenToOTRError_; }

  bool _isNearloPeer() const { return cbuuid_.has_value(); }
  bool _isFluxarConnection() const;
  hvx::ValueDictionary _nonThreadSafeSocketOptions() const;
  void _startConnection();
  void _startConnectionForVelithPeer();
  void _nonThreadSafeStopConnection();
  void _connectivityChanged();
  void _handleBecomingEmptyForDataProtectionClass(uint32_t dataProtectionClass);
  void _handleBecomingEmpty();
  void _handleBecomingEmptyOfCloudMessages();

  // ---- intake (HVXUTunConnectionIntake.cpp) ----
  bool _messageIsAllowedToSendMessageOnTopic(const std::optional<std::string>& topic) const;
  bool checkServiceCompabilityLocalMessage(const std::shared_ptr<HVXSocketPairMessage>& message,
                                           const std::shared_ptr<HVXLocalDeliveryMessage>& localMessage);
  bool supportsMessageOfType(int64_t type) const;
  uint64_t _sendingMessageCountForClass(uint32_t dataProtectionClass) const;
  uint64_t _sendingMessageCountForType(int64_t type) const;
  uint64_t _inflightMessageCountForClass(uint32_t dataProtectionClass) const;
  uint64_t _inflightMessageCountForType(int64_t type) const;
  const std::vector<std::shared_ptr<HVXSocketPairMessage>>& sendingMessages() const { return sendingMessages_; }
  const std::vector<std::shared_ptr<HVXLocalDeliveryMessage>>& fallbackMessages() const { return fallbackMessages_; }
  const std::optional<std::set<std::string>>& admissionDeniedTopics() const { return admissionDeniedTopics_; }
  const std::map<std::string, std::vector<std::shared_ptr<HVXSocketPairMessage>>>& tokenToOTREncryptionQueue() const {
    return tokenToOTREncryptionQueue_;
  }

  // ---- the pump (HVXUTunConnectionPump.cpp) ----
  void _dequeueMessages();
  void _sendSocketMessage(const std::shared_ptr<HVXSocketPairMessage>& message, bool ignoreSequenceNumber = false);
  void _clearSendingPowerAssertionWithReason(const std::string& reason);
  bool holdsSendingPowerAssertion() const { return sendingPowerAssertion_ != nullptr; }
  void _requeueMessages(const std::string& token);
  void _requeueSendingMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  uint64_t _currentLink() const;
  void connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>& connection) override;
  void connectionBecameEmpty(const std::shared_ptr<HVXSocketPairConnection>& connection) override;
  void connectionDidReachInFlightMessageLowWaterMark(const std::shared_ptr<HVXSocketPairConnection>& connection) override;
  void connectionDidReceiveBytes(const std::shared_ptr<HVXSocketPairConnection>& connection) override;

  // ---- expiry and fall-back (HVXUTunConnectionExpiry.cpp) ----
  void _resetTimeout(std::optional<double> date);
  void _timeoutTimerFired();
  void _messageTimedOutLocalMessage(const std::shared_ptr<HVXSocketPairMessage>& message,
                                    const std::shared_ptr<HVXLocalDeliveryMessage>& localMessage);
  static bool _shouldQMTLogMessage(const HVXLocalDeliveryMessage& message);
  // The one removal of a message with a response code.
  void _removeSocketPairMessageLocalMessageReasonResponseCode(
      const std::shared_ptr<HVXSocketPairMessage>& message, const std::shared_ptr<HVXLocalDeliveryMessage>& localMessage,
      const std::string& reason, int64_t responseCode);
  double _fallbackTimeout();
  void _resetFallbackTimeoutUseNextFallback(double delay, bool useNextFallback);
  void _fallbackTimerFired();
  bool _performFallbackIfNecessary(const std::shared_ptr<HVXLocalDeliveryMessage>& message);
  void _clearLastFallbackWithReason(const std::string& reason);
  const std::shared_ptr<QLTimer>& timeoutTimer() const { return timeoutTimer_; }
  const std::shared_ptr<QLTimer>& fallbackTimer() const { return fallbackTimer_; }
  bool hasLastFallback() const { return lastFallback_.has_value(); }

  // ---- statistics (HVXUTunConnectionStatistics.cpp) ----
  struct Counters {
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  using TopicCounters = std::map<std::string, Counters>;
  void _addOutgoingMessageSizeForTopicDataProtectionClassIsResource(uint64_t size, const std::optional<std::string>& topic,
                                                                    uint32_t dataProtectionClass, bool isResource);
  void _addIncomingMessageSizeForTopic(uint64_t size, const std::optional<std::string>& topic);
  void _removeMessageFromStatistics(const HVXLocalDeliveryMessage& message);
  uint64_t _pendingOutgoingBytesForClass(uint32_t dataProtectionClass);
  // Marks the class's estimate stale; classes outside 0-2 have none.
  void invalidateCachedBytes(uint32_t dataProtectionClass);
  std::map<uint32_t, TopicCounters>& pendingStatistics() { return statistics_; }

  // ---- incoming messages (HVXUTunConnectionIncoming.cpp) ----
  void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>& connection,
                                       const std::shared_ptr<HVXSocketPairMessage>& message) override;
  void _processIncomingDataMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  static bool _messageHasValidEncryptionStatus(const HVXSocketPairMessage& message);
  // The inner message of an envelope (none when its bytes do not parse), or the message itself.
  std::shared_ptr<HVXSocketPairMessage> _optionallyDecryptMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  std::optional<hvx::Data> _decryptPublicKeyEncryptedMessage(const HVXSocketPairMessage& message);
  double rtt() const { return rtt_; }
  // Notes a service name the peer made the maps hold; drops the oldest past the bound.
  void notePeerServiceName(const std::string& serviceName);
  // A received message past its checks, with what every kind's handler hands on.
  struct IncomingMessage {
    std::shared_ptr<HVXSocketPairMessage> message;
    uint16_t streamID = 0;
    std::optional<std::string> topic;
    std::string topicText;
    // The sender the delegate is told for the device's own kinds.
    std::optional<std::string> defaultDeviceID;
    int64_t outerCommand = -1;
    std::shared_ptr<HVXUTunConnectionDelegate> delegate;
    std::shared_ptr<::HVXUTunConnection> self;
  };
  // The topic of a received message (HVXUTunConnectionIncomingTopic.cpp); false drops it.
  bool _resolveIncomingTopic(const HVXSocketPairMessage& message, uint16_t streamID, std::optional<std::string>& topic);
  bool _topicForMappedStreamID(uint16_t streamID, const std::optional<std::string>& messageUUID,
                               std::optional<std::string>& topic);
  void _learnIncomingTopicMapping(const std::string& topic, uint16_t streamID,
                                  const std::optional<std::string>& messageUUID);
  // The handler of the message's command; false when it dropped the message.
  bool _dispatchIncomingMessage(const IncomingMessage& in);
  // One handler per kind (HVXUTunConnectionIncomingHandlers.cpp); false when the message was
  // dropped, so that it reports no emptied class either.
  // The delegate call a payload reaches: data, or a message.
  enum class IncomingCall { kData, kMessage };
  // The payload kinds from the device itself, told as from its default ID.
  bool _receiveDevicePayload(const IncomingMessage& in, IncomingCall call, bool acknowledge);
  bool _receiveAcknowledgement(const IncomingMessage& in, int64_t responseCode);
  bool _receiveProtobuf(const IncomingMessage& in, const HVXSocketPairProtobufMessage* protobuf);
  bool _receiveHandshake(const HVXSocketPairHandshake* handshake);
  bool _receiveAppAck(const IncomingMessage& in);
  bool _receiveResourceTransfer(const IncomingMessage& in);
  bool _receiveProxiedOutgoing(const IncomingMessage& in);
  bool _receiveProxiedIncoming(const IncomingMessage& in);
  bool _receiveWrappedMessage(const IncomingMessage& in);
  bool _receiveServiceMap(const HVXSocketPairServiceMapMessage* map);

  // ---- acknowledgements and flushes (HVXUTunConnectionAcks.cpp) ----
  void _sendAckForMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  void _sendExpiredAckForMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  static void _processMessageWithSequenceNumberBlock(const HVXSocketPairMessage& message,
                                                     const std::function<void(uint32_t)>& block);
  void _flushMessagesAllResponse(bool all, int64_t responseCode);
  static int64_t _socketToNuvoCommand(uint32_t command);
  // Commands 1 and 37: completes the first in-flight message of the number with `responseCode`.
  void processAcknowledgementResponseCode(const HVXSocketPairMessage& ack, int64_t responseCode);
  // The log line of a version mismatch, once per process; true for the call that logged it.
  static bool _dumpLogs();

  // ---- file transfers (HVXUTunConnectionResourceTransfers.cpp) ----
  void _processIncomingResourceTransferMessageMessageUUIDStreamIDTopicWantsAppAckExpectsPeerResponsePeerResponseIdentifierIsDefaultPairedDevice(
      const std::shared_ptr<HVXSocketPairMessage>& message, const std::optional<std::string>& messageUUID,
      uint16_t streamID, const std::optional<std::string>& topic, bool wantsAppAck, bool expectsPeerResponse,
      const std::optional<std::string>& peerResponseIdentifier, bool isDefaultPairedDevice);
  // What a reopened socket ends: with resumable transfers the outstanding requests, else every
  // incoming transfer (its partial file removed).
  void forgetIncomingResourceTransfersForReopen();
  // The socket went: each file under way waits for its sender to go on with it (a start or a
  // piece) for kHVXUTunConnectionOrphanedResourceTransferSeconds, else its receiver goes.
  void awaitSendersOfIncomingResourceTransfers();
  void _orphanedResourceTransfersTimerFired();
  const std::set<std::string>& orphanedIncomingResourceTransfers() const { return orphanedIncomingResourceTransfers_; }
  using IncomingResourceTransfers = std::map<std::string, std::unique_ptr<HVXSocketPairResourceTransferReceiver>>;
  const IncomingResourceTransfers& incomingResourceTransfers() const { return incomingResourceTransfers_; }
  const std::optional<std::set<std::string>>& resumingIncomingResourceTransfers() const {
    return resumingIncomingResourceTransfers_;
  }
  const std::optional<std::set<std::string>>& resettingIncomingResourceTransfers() const {
    return resettingIncomingResourceTransfers_;
  }

  // The OTR hooks of the socket-pair connection; the OTR path fills them in. Today: none.
  std::optional<hvx::Data> _encryptDataWithOTRToken(const hvx::Data& data, const std::string& token);
  std::optional<hvx::Data> _decryptOTREncrtypedMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  // What opening an OTR envelope needs of the connection, copied at socket start so that the
  // hook of a socket reads that socket's flags, whatever the connection learns later.
  struct OTRDecryptionContext {
    bool useSharedOTRSession = true;
    bool useNamedOTRSessionToken = true;
    std::string otrTokenIdentifier;
    int64_t priority = 0;
    std::weak_ptr<HVXUTunConnection> connection;
    // The connection's held envelopes: the same holder for every socket it opens.
    std::shared_ptr<HVXUTunHeldIncomingMessages> held;
  };
  OTRDecryptionContext _otrDecryptionContext();
  // Opens an envelope of command 23 or 24; none when it cannot (the handlers are posted to the
  // connection's priority queue). Any thread.
  static std::optional<hvx::Data> _decryptOTREnvelope(const OTRDecryptionContext& context,
                                                      const std::shared_ptr<HVXSocketPairMessage>& message);
  void _handleOTRDecryptionSuccess(const std::string& token);
  void _handleOTRDecryptionError(const std::string& token);
  // Holding envelopes of class C (keys not read yet, or a list already waiting) and class A
  // (device locked, or a list already waiting), under the key storage's lock: true when the
  // envelope is (or already was) held. Any thread (HVXUTunConnectionHolding.cpp).
  static bool _storeIncomingClassCDataMessageIfNeeded(const OTRDecryptionContext& context,
                                                      const std::shared_ptr<HVXSocketPairMessage>& message,
                                                      const std::string& topic, uint32_t sequenceNumber);
  static bool _storeIncomingClassADataMesageIfNeeded(const OTRDecryptionContext& context,
                                                     const std::shared_ptr<HVXSocketPairMessage>& message,
                                                     const std::string& topic, uint32_t sequenceNumber);
  // The key storage announced a class readable: its held envelopes go through the receive path
  // again, in order, on the priority queue (posted: the announcement comes with the storage's
  // lock held). Any queue.
  void classStorageBecameAvailable(const platform::Notification& notification);
  const std::shared_ptr<HVXUTunHeldIncomingMessages>& heldIncomingMessages() const { return heldIncomingMessages_; }
  // The OTR controller's callbacks for this connection's tokens, on its priority queue.
  void handleOTRNegotiationComplete(const std::string& token);
  void handleOTRNegotiationTimeout(const std::string& token);

 private:
  HVXUTunConnection(const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID,
                    const std::string& uniqueID, std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap,
                    std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap, bool isCloudEnabled);
  platform::Queue priorityQueue() const;
  void assertPriorityQueue(const char* caller = __builtin_FUNCTION()) const;
  // The peer configures its connections as it makes them, on the queue that makes the peer and
  // before anything else can reach them; once a connection has been enabled, its settings change
  // only on its priority queue.
  void assertConfigurable() const;
  void openSocketCompleted(const std::optional<std::string>& controlChannelVersion, uint64_t flags,
                           const std::optional<HVXUTunController::UUIDBytes>& instanceID,
                           uint16_t serviceMinCompatibilityVersion, int socket, const std::optional<HVXError>& error);
  void applyFlagWord(uint64_t flags, uint16_t serviceMinCompatibilityVersion);
  void kickAfterIntake(const HVXLocalDeliveryMessage& message);
  bool sendStep(std::set<std::string>& skip);
  void ensureSendingPowerAssertion(const std::optional<std::string>& topic);
  void assignStreamID(HVXSocketPairMessage& message, const std::string& topic);
  void _sendEncryptedMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  void sendOTREncryptionQueue(const std::string& token, uint16_t streamID);
  void sendOTREncryptedMessage(const std::shared_ptr<HVXSocketPairMessage>& message, bool useEncryption,
                               uint16_t streamID, int64_t priority, uint32_t flag, const std::string& token);
  void removeFromFallbackMessages(const std::shared_ptr<HVXLocalDeliveryMessage>& message);
  void addMessageSize(uint64_t size, const std::optional<std::string>& topic, int direction,
                      uint32_t dataProtectionClass, bool isResource);
  void sendResourceTransferReply(const std::shared_ptr<HVXSocketPairResourceTransferMessage>& reply,
                                 const std::optional<std::string>& topic);
  void completeIncomingResourceTransfer(const HVXSocketPairResourceTransferMessage& message, const std::string& uuid,
                                        const std::optional<std::string>& topic, bool wantsAppAck,
                                        bool expectsPeerResponse,
                                        const std::optional<std::string>& peerResponseIdentifier,
                                        bool isDefaultPairedDevice);
  void processResourceTransferResume(const std::string& uuid, uint64_t offset);
  void processResourceTransferCancel(const std::string& uuid, uint8_t reason);
  void noteFinishedIncomingResourceTransfer(const std::string& messageUUID);
  // The sending side of a file: asks the usage budget afresh for each piece.
  void checkAdmissionForResourcePiece(const HVXLocalDeliveryMessage& local);
  void postToDelegateOnMain(std::function<void(HVXUTunConnectionDelegate&, const std::shared_ptr<::HVXUTunConnection>&)> call);

  const std::string identifier_;
  const std::string otrTokenIdentifier_;
  const int64_t priority_;
  // The priority queues, taken once when the connection is made: the queue checks run on every
  // call of the message path, and the instance table's lookup takes a lock.
  const std::shared_ptr<::HVXDaemonPriorityQueueController> queues_;
  const bool isCloudEnabled_;
  std::optional<std::string> cbuuid_;
  const std::string uniqueID_;
  std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap_;
  std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap_;
  std::weak_ptr<HVXUTunConnectionDelegate> delegate_;
  HVXLocalDeliveryQueue deliveryQueue_;
  std::vector<std::shared_ptr<HVXSocketPairMessage>> sendingMessages_;
  // Keeps the local message of each sending one alive (a socket-pair message holds it weakly).
  std::map<const HVXSocketPairMessage*, std::shared_ptr<HVXLocalDeliveryMessage>> sendingContexts_;
  std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> fallbackMessages_;
  std::map<uint32_t, TopicCounters> statistics_;
  TopicCounters cumulativeOutgoingStatistics_;
  TopicCounters cumulativeIncomingStatistics_;
  std::map<std::string, std::vector<std::shared_ptr<HVXSocketPairMessage>>> tokenToOTREncryptionQueue_;
  std::optional<std::set<std::string>> admissionDeniedTopics_;
  std::shared_ptr<QLTimer> timeoutTimer_;
  std::optional<double> timeoutFireDate_;
  std::shared_ptr<QLTimer> fallbackTimer_;
  std::unique_ptr<QLPowerAssertion> sendingPowerAssertion_;
  // Pending bytes per class 0-2; -1: to be computed again.
  std::array<int64_t, 3> cachedBytes_{0, 0, 0};
  // Monotonic seconds of the last cloud fall-back; makes fall-back sticky.
  std::optional<double> lastFallback_;
  std::shared_ptr<HVXSocketPairConnection> socketConnection_;
  std::map<std::string, uint64_t> incomingServiceMapUpdateCounter_;
  double rtt_ = 0;
  std::deque<std::string> peerServiceNames_;
  IncomingResourceTransfers incomingResourceTransfers_;
  std::optional<std::set<std::string>> resumingIncomingResourceTransfers_;
  std::optional<std::set<std::string>> resettingIncomingResourceTransfers_;
  std::deque<std::string> finishedIncomingResourceTransfers_;
  std::set<std::string> finishedIncomingResourceTransferSet_;
  std::set<std::string> orphanedIncomingResourceTransfers_;
  std::shared_ptr<QLTimer> orphanedResourceTransfersTimer_;
  std::set<std::string> peerServiceNameSet_;
  // Per token: a negotiation this connection started (or a failed decryption) not yet cleared.
  std::map<std::string, bool> tokenToOTRError_;
  // Envelopes of classes C and A held until their keys can be used; shared with the decryption
  // hook of each socket, touched only under the key storage's lock.
  const std::shared_ptr<HVXUTunHeldIncomingMessages> heldIncomingMessages_ =
      std::make_shared<HVXUTunHeldIncomingMessages>();
  std::vector<int64_t> supportedMessageTypes_;
  HVXUTunInstanceID remoteInstanceID_{};
  platform::NotificationObserverToken classStorageObserver_;
  uint64_t maxQueueSize_ = 0;
  // Numbers each open; only the answer to the latest open still under way is used.
  uint64_t openGeneration_ = 0;
  uint16_t serviceMinCompatibilityVersion_ = 0;
  bool openSocketCalled_ = false;
  bool connectionSuspended_ = false;
  bool isPeerAwake_ = true;
  bool enabled_ = false;
  bool everEnabled_ = false;
  bool needsHandshake_ = false;
  bool isAlwaysConnected_ = false;
  bool resumeResourceTransfers_ = false;
  bool enableOTR_ = false;
  bool useSharedOTRSession_ = true;
  bool useNamedOTRSessionToken_ = true;
  bool supportsLegacyOTRSessionToken_ = false;
  bool newServiceSupported_ = false;
  bool supportDynamicServices_ = false;
  bool supportDynamicServicesOptimization_ = false;
};

}  // namespace hvx::tunneldelivery
