#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXLocalIncomingMessage.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXUTunDeliveryController;

// The delivery controller's delegate (the daemon, set during its deferred start-up). Each event
// callback is optional: the defaults do nothing. The one question, the count of the messages
// still waiting for a client, every delegate answers.
//
// The space callbacks come on the main queue and only for the default paired device's peer, when
// a connection has room again for waiting messages. The four receive callbacks report one
// message of the paired device each, on the daemon queue of the message's priority: a protocol
// buffer, raw data, an encoded dictionary, and an application-level acknowledgement (which has
// no payload).
class HVXUTunDeliveryControllerDelegate {
 public:
  virtual ~HVXUTunDeliveryControllerDelegate() = default;

  // Service identifier -> number of the received messages still queued for its clients; none
  // when nothing waits. Main queue.
  virtual std::optional<hvx::ValueDictionary> deliveryControllerQueuedIncomingMessageDictionary(
      const HVXUTunDeliveryController& controller) = 0;

  // An urgent connection (local or cloud) has room for messages of the class; `messageTypes` are
  // the types that connection carries.
  virtual void deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
      HVXUTunDeliveryController& /*controller*/, uint32_t /*dataProtectionClass*/,
      const std::vector<int64_t>& /*messageTypes*/) {}
  // The local default (200) or sync (100) connection has room for messages of the class.
  virtual void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(
      HVXUTunDeliveryController& /*controller*/, int64_t /*priority*/, uint32_t /*dataProtectionClass*/) {}
  // A cloud connection of the priority has room; `messageTypes` are the types it carries.
  virtual void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
      HVXUTunDeliveryController& /*controller*/, int64_t /*priority*/, uint32_t /*dataProtectionClass*/,
      const std::vector<int64_t>& /*messageTypes*/) {}
  virtual void deliveryControllerProtobufReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& /*controller*/, const HVXProtobuf& /*protobuf*/,
      const std::string& /*topic*/, std::optional<int64_t> /*command*/, const std::optional<std::string>& /*deviceID*/,
      const std::optional<std::string>& /*btUUID*/, std::optional<int64_t> /*messageID*/, bool /*wantsAppAck*/,
      bool /*expectsPeerResponse*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      const std::optional<std::string>& /*messageUUID*/, int64_t /*priority*/, bool /*isCompressed*/,
      int64_t /*connectionType*/) {}
  virtual void deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& /*controller*/, const hvx::Data& /*data*/,
      const std::string& /*topic*/, std::optional<int64_t> /*command*/, const std::optional<std::string>& /*deviceID*/,
      const std::optional<std::string>& /*btUUID*/, std::optional<int64_t> /*messageID*/, bool /*wantsAppAck*/,
      bool /*expectsPeerResponse*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      const std::optional<std::string>& /*messageUUID*/, int64_t /*priority*/, bool /*isCompressed*/,
      int64_t /*connectionType*/) {}
  // `message` is the encoded dictionary.
  virtual void deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& /*controller*/, const hvx::Data& /*message*/,
      const std::string& /*topic*/, std::optional<int64_t> /*command*/, const std::optional<std::string>& /*deviceID*/,
      const std::optional<std::string>& /*btUUID*/, std::optional<int64_t> /*messageID*/, bool /*wantsAppAck*/,
      bool /*expectsPeerResponse*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      const std::optional<std::string>& /*messageUUID*/, int64_t /*priority*/, bool /*isCompressed*/,
      int64_t /*connectionType*/) {}
  virtual void deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& /*controller*/, const std::string& /*topic*/,
      const std::optional<std::string>& /*deviceID*/, const std::optional<std::string>& /*btUUID*/,
      std::optional<int64_t> /*messageID*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      int64_t /*priority*/, int64_t /*connectionType*/) {}
};
