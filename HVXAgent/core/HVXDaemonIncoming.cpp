// The pushes on the daemon's topics, the server's notices about its offline storage and the
// paired device's messages go to the message pipeline; the pipeline's queued incoming messages
// go to the broadcast queues.
#include <memory>

#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"

namespace hvx::core {

namespace {

// Hands the message over within the call. When there is no pipeline the message is dropped without
// a log line or a result, so callers cannot tell that it was not delivered.
void handToPipeline(const HVXLocalIncomingMessage& message) {
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->deliveryControllerDidReceiveLocalMessage(message);
  }
}

// Fills the fields that the kinds of local message have in common and leaves protobuf and payload
// at their defaults for the caller to set. The arguments are matched by position, and several
// neighbours share a type, such as the two bools wantsAppAck and expectsPeerResponse, so a swapped
// pair would still compile. A new common field has to be added here and in each of the four
// callers.
HVXLocalIncomingMessage localMessage(HVXLocalIncomingMessage::Kind kind, const std::string& topic,
                                     std::optional<int64_t> command, const std::optional<std::string>& deviceID,
                                     const std::optional<std::string>& btUUID, std::optional<int64_t> messageID,
                                     bool wantsAppAck, bool expectsPeerResponse,
                                     const std::optional<std::string>& peerResponseIdentifier,
                                     const std::optional<std::string>& messageUUID, int64_t priority,
                                     bool isCompressed, int64_t connectionType) {
  HVXLocalIncomingMessage message;
  message.kind = kind;
  message.topic = topic;
  message.command = command;
  message.deviceID = deviceID;
  message.btUUID = btUUID;
  message.messageID = messageID;
  message.wantsAppAck = wantsAppAck;
  message.expectsPeerResponse = expectsPeerResponse;
  message.peerResponseIdentifier = peerResponseIdentifier;
  message.messageUUID = messageUUID;
  message.priority = priority;
  message.isCompressed = isCompressed;
  message.connectionType = connectionType;
  return message;
}

}  // namespace

// A push keeps its dictionary form and goes to a pipeline method of its own, not through
// handToPipeline(), which takes local messages only. The handler argument is ignored, so the
// pipeline does not learn which handler delivered the push. With no pipeline the push is dropped
// here.
void HVXDaemon::handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                                     const hvx::ValueDictionary& message,
                                                                     const std::string& topic,
                                                                     const std::optional<std::string>& fromID,
                                                                     const hvx::ValueDictionary& messageContext) {
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->handlerDidReceiveMessageForTopicFromIDMessageContext(message, topic, fromID, messageContext);
  }
}

// The three "received" callbacks for protobuf, data and message take the same arguments apart from
// the body, and each ignores the controller that calls it. They differ in the kind they set and in
// the field that takes the body, so a change to one usually has to be made in all three.
void HVXDaemon::
    deliveryControllerProtobufReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
        const std::shared_ptr<HVXUTunDeliveryController>&, const HVXProtobuf& protobuf, const std::string& topic,
        std::optional<int64_t> command, const std::optional<std::string>& deviceID,
        const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed, int64_t connectionType) {
  HVXLocalIncomingMessage message =
      localMessage(HVXLocalIncomingMessage::Kind::protobuf, topic, command, deviceID, btUUID, messageID, wantsAppAck,
                   expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType);
  // This is the one kind that fills protobuf; payload stays at its default. The body has to be set
  // before the hand-over below, because the pipeline receives the message during that call.
  message.protobuf = protobuf;
  handToPipeline(message);
}

void HVXDaemon::
    deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
        const std::shared_ptr<HVXUTunDeliveryController>&, const hvx::Data& data, const std::string& topic,
        std::optional<int64_t> command, const std::optional<std::string>& deviceID,
        const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed, int64_t connectionType) {
  HVXLocalIncomingMessage message =
      localMessage(HVXLocalIncomingMessage::Kind::data, topic, command, deviceID, btUUID, messageID, wantsAppAck,
                   expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType);
  // The bytes are stored as they came. isCompressed travels beside them as a flag, and nothing is
  // expanded at this point.
  message.payload = data;
  handToPipeline(message);
}

void HVXDaemon::
    deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
        const std::shared_ptr<HVXUTunDeliveryController>&, const hvx::Data& encoded, const std::string& topic,
        std::optional<int64_t> command, const std::optional<std::string>& deviceID,
        const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed, int64_t connectionType) {
  HVXLocalIncomingMessage message =
      localMessage(HVXLocalIncomingMessage::Kind::message, topic, command, deviceID, btUUID, messageID, wantsAppAck,
                   expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType);
  // Encoded messages use the same payload field as plain data, so kind is the only thing that
  // tells the receiver whether the bytes still have to be decoded. No decoding is done here, and
  // malformed bytes are passed on like any others.
  message.payload = encoded;
  handToPipeline(message);
}

void HVXDaemon::
    deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
        const std::shared_ptr<HVXUTunDeliveryController>&, const std::string& topic,
        const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
        std::optional<int64_t> messageID, const std::optional<std::string>& peerResponseIdentifier, int64_t priority,
        int64_t connectionType) {
  // An acknowledgement has no body, so the message goes straight from localMessage() to the
  // pipeline. The values it lacks are filled in by position: no command, no app acknowledgement
  // wanted, no peer response expected, no message UUID and not compressed. For example, an
  // acknowledgement with messageID 7 and priority 200 arrives with those two values, an empty
  // command and wantsAppAck false, so it does not itself ask for another acknowledgement.
  handToPipeline(localMessage(HVXLocalIncomingMessage::Kind::appLevelAck, topic, std::nullopt, deviceID, btUUID,
                              messageID, false, false, peerResponseIdentifier, std::nullopt, priority, false,
                              connectionType));
}

std::optional<hvx::ValueDictionary> HVXDaemon::deliveryControllerQueuedIncomingMessageDictionary(
    const HVXUTunDeliveryController&) {
  if (!broadcastQueues_) return std::nullopt;
  return broadcastQueues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr);
}

// This is the way back from the pipeline: messages it has queued for clients go from here to the
// broadcast queues, together with the block that does the sending.
void HVXDaemon::enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
    BroadcastBlock block, const std::shared_ptr<HVXIncomingMessageBroadcast>& broadcast,
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) {
  // If either the queues or the broadcast is missing, the request ends here. The block is then
  // destroyed with the parameter and never run, and the caller is not told, so it must not count
  // on the block for clean-up.
  if (!broadcastQueues_ || !broadcast) return;
  // The block was taken by value and is moved on to spare a copy, so it must not be used after
  // this call. Topic, entitlement and command may be absent and are passed on that way.
  broadcastQueues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      std::move(block), broadcast, topic, entitlement, command, capabilities, context);
}

// The notice carries a topic and its context but no message body, so it has its own pipeline
// method and builds no local message. It is lost if there is no pipeline at that moment.
void HVXDaemon::handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                                          const std::string& topic,
                                                                          const hvx::ValueDictionary& messageContext) {
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->handlerReceivedOfflineMessagePendingForTopicMessageContext(topic, messageContext);
  }
}

void HVXDaemon::handlerReceivedNoStorageResponseForTopicMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                                      const std::string& topic,
                                                                      const hvx::ValueDictionary& messageContext) {
  // The pipeline is looked up anew for each notice and held in a local pointer, so it stays alive
  // until the call returns even if its other owners let go of it meanwhile.
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->handlerReceivedNoStorageResponseForTopicMessageContext(topic, messageContext);
  }
}

}  // namespace hvx::core
