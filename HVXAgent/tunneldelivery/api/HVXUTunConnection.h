#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXLocalDeliveryMessage;
class HVXUTunConnection;
class HVXUTunPeerServiceMap;

// What a message connection reports to its owner (the tunnel peer). The received-message,
// acknowledgement and connectivity calls come on the connection's priority queue; the room and
// drained reports on the main queue.
class HVXUTunConnectionDelegate {
 public:
  virtual ~HVXUTunConnectionDelegate() = default;

  virtual void connectionConnectivityChanged(const std::shared_ptr<HVXUTunConnection>& connection) = 0;
  virtual void connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<HVXUTunConnection>& connection, const HVXProtobuf& protobuf, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, bool isCompressed) = 0;
  virtual void connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<HVXUTunConnection>& connection, const hvx::Data& data, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, bool isCompressed) = 0;
  // `message`: the received dictionary, encoded.
  virtual void connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<HVXUTunConnection>& connection, const hvx::Data& message, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, bool isCompressed) = 0;
  virtual void connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
      const std::shared_ptr<HVXUTunConnection>& connection, const std::string& topic,
      const std::optional<std::string>& fromID, uint32_t messageID,
      const std::optional<std::string>& peerResponseIdentifier) = 0;
  // `supportedTypes`: the connection's message types when it found the room, read on its own
  // queue (the report comes on main, where the connection's state is not to be read).
  virtual void connectionHasSpaceForMessagesDataProtectionClass(const std::shared_ptr<HVXUTunConnection>& connection,
                                                                uint32_t dataProtectionClass,
                                                                const std::vector<int64_t>& supportedTypes) = 0;
  virtual void connectionIsEmpty(const std::shared_ptr<HVXUTunConnection>& connection) = 0;
  virtual void connectionIsEmptyOfCloudMessages(const std::shared_ptr<HVXUTunConnection>& connection) = 0;
};

// One message connection to a paired or nearby device at one priority (100, 200 or 300), local
// or through the cloud. Every operation runs on the daemon's serial queue of its priority.
//
// Statistics dictionaries map a topic to a dictionary of unsigned counters under
// "localDeliveryQueueStatMessageCount", "localDeliveryQueueStatBytes",
// "localDeliveryQueueStatDeliveredMessageCount", "localDeliveryQueueStatDeliveredBytes" and
// "localDeliveryQueueStatsLastDeliveredTime".
class HVXUTunConnection {
 public:
  // (session token, set-up time in seconds, error) of a forced OTR negotiation; called once.
  using OTRNegotiationCompletion = std::function<void(const std::optional<std::string>& token, double setupTime,
                                                      const std::optional<HVXError>& error)>;

  virtual ~HVXUTunConnection() = default;

  virtual void setSupportsLegacyOTRSessionToken(bool supports) = 0;
  // 0: no limit.
  virtual void setMaxQueueSize(uint64_t bytes) = 0;
  virtual void setSupportedMessageTypes(std::vector<int64_t> types) = 0;
  virtual std::vector<int64_t> supportedMessageTypes() const = 0;
  // Held weakly.
  virtual void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate> delegate) = 0;
  // The same value does nothing.
  virtual void setEnabled(bool enabled) = 0;
  virtual void setCbuuid(const std::optional<std::string>& cbuuid) = 0;
  virtual void setIsAlwaysConnected(bool alwaysConnected) = 0;

  virtual bool isCloudEnabled() const = 0;
  virtual bool isConnected() const = 0;
  // Nothing queued or being sent (and, for a cloud connection, 10 s without socket activity).
  virtual bool isEmpty() const = 0;
  virtual bool hasSpaceForMessagesWithDataProtectionClass(uint32_t dataProtectionClass) const = 0;

  // Queues the message; its completion is called once with a response code (0 delivered).
  virtual void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) = 0;
  // Sends the link-level acknowledgement of a received message.
  virtual void sendAckForMessageWithSequenceNumber(uint32_t sequenceNumber) = 0;
  // Removes the queued messages with that message UUID (ignoring case); an empty one does nothing.
  virtual void cancelMessageID(const std::string& messageUUID) = 0;
  // Fails every queued and sending message with the code (14 for 0), on the main queue.
  virtual void flushAllMessagesForReason(int64_t reason) = 0;
  virtual void dropDisallowedMessages() = 0;
  virtual void trafficClassesChanged() = 0;
  virtual void clearStats() = 0;
  virtual void setEnableOTR(bool enable) = 0;
  // Whether what this connection carries travels inside its OTR session: exactly while OTR is on.
  // On the connection's priority queue.
  virtual bool isEncryptedConnection() const = 0;
  virtual void setIsPeerAwake(bool awake) = 0;
  virtual void forceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                          OTRNegotiationCompletion completion) = 0;
  // An empty topic clears the connection's set of refused topics.
  virtual void admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed) = 0;

  virtual hvx::ValueDictionary queueStatistics() const = 0;
  virtual hvx::ValueDictionary sendingMessageStatistics() const = 0;
  virtual hvx::ValueDictionary cumulativeOutgoingStatistics() const = 0;
  virtual hvx::ValueDictionary cumulativeIncomingStatistics() const = 0;
};

// Makes the message connections of the tunnel peers: halvixd installs the real connection's
// factory; the inert connection (docs/formats.md, "Inert message connection") serves tests and
// programs that run without the companion transport.
class HVXUTunConnectionFactory : public hvx::SharedInstance<HVXUTunConnectionFactory> {
 public:
  virtual ~HVXUTunConnectionFactory() = default;

  // A disabled connection with an empty queue that takes the peer as awake. Main queue.
  virtual std::shared_ptr<HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string& identifier, int64_t socketPriority, const std::optional<std::string>& btUUID,
      const std::string& uniqueID, const std::shared_ptr<HVXUTunPeerServiceMap>& incomingServiceMap,
      const std::shared_ptr<HVXUTunPeerServiceMap>& outgoingServiceMap, bool isCloudEnabled) = 0;
};
