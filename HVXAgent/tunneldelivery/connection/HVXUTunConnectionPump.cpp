// The pump: moves queued messages to the socket-pair connection in paced passes, numbers them,
// names their stream and hands each one to the socket or to its envelope.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/system/QLPowerAssertion.h"

namespace hvx::tunneldelivery {

namespace {

constexpr double kUTunConnectionPumpPowerAssertionTimeout = 120.0;
constexpr int64_t kUTunConnectionPumpCloudMessageType = 6;
// A connection of this priority sends file pieces without asking for admission.
constexpr int64_t kUTunConnectionPumpUrgentPriority = 300;
constexpr uint32_t kUTunConnectionPumpResourceChunkSize = 4000;

// "DisableLocalDelivery", read once per process.
bool utunConnectionPumpLocalDeliveryDisabled() {
  static const bool disabled = QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "DisableLocalDelivery");
  return disabled;
}

// Kinds that travel without message protection: the handshake, the public-key envelope and the
// per-topic OTR envelope.
bool utunConnectionPumpTravelsPlain(uint8_t command) { return command == 4 || command == 5 || command == 23; }

// Without a delivery controller the answer is false, and the topic is treated as having a stream
// ID of its own.
bool utunConnectionPumpTopicSharesStreamID(const std::string& topic) {
  auto controller = HVXUTunDeliveryController::sharedInstance();
  return controller && controller->topicSharesStreamID(topic);
}

}  // namespace

void HVXUTunConnection::_dequeueMessages() {
  assertPriorityQueue();
  const uint32_t classes[] = {1, 0, 2};
  uint64_t sendingBefore[3];
  for (int i = 0; i < 3; ++i) sendingBefore[i] = _sendingMessageCountForClass(classes[i]);

  if (!isCloudEnabled_ && supportsMessageOfType(kUTunConnectionPumpCloudMessageType) &&
      _inflightMessageCountForType(kUTunConnectionPumpCloudMessageType) == 0) {
    QLLogDebug("Told we have 0 cloud messages remianing in our pipes");
    _handleBecomingEmptyOfCloudMessages();
  }

  std::vector<std::shared_ptr<HVXSocketPairMessage>> inFlight;
  if (socketConnection_) inFlight = socketConnection_->inFlightMessages();
  const uint64_t t = inFlight.size();
  if (t > kHVXUTunConnectionMaxInFlight) {
    QLLog("%@ utun socket pair connection inFlightMessageCount %lu (max %u) - do not dequeue", identifier_, t,
          static_cast<unsigned>(kHVXUTunConnectionMaxInFlight));
    return;
  }

  if (!admissionDeniedTopics_) admissionDeniedTopics_.emplace();
  std::set<std::string> skip = *admissionDeniedTopics_;
  for (const auto& message : inFlight) {
    if (message->topic()) skip.insert(*message->topic());
  }
  for (const auto& [token, waiting] : tokenToOTREncryptionQueue_) {
    if (waiting.empty()) continue;
    if (auto context = waiting.front()->context(); context && context->topic()) skip.insert(*context->topic());
  }

  QLLogDebug("%p _dequeueMessage - %@ messageCount %lu", this, identifier_, deliveryQueue_.count());
  if (utunConnectionPumpLocalDeliveryDisabled()) {
    QLLog("**** Local HVX connectivity is disabled, only using cloud ****");
    return;
  }
  if (isCloudEnabled_) {
    QLLog("UTunConnection %@ (%@, messageCount:%d)", identifier_, identifier_, deliveryQueue_.count());
    if (deliveryQueue_.count() != 0) {
      if (auto tunnel = HVXUTunController::sharedInstance()) tunnel->startGlobalLinkForDefaultPairedDevice();
    }
  }
  if (!isConnected()) {
    QLLog("Sending transport is not available, waiting...");
    return;
  }

  for (uint64_t sent = t; sent < kHVXUTunConnectionMaxInFlight; ++sent) {
    if (!sendStep(skip)) break;
  }

  for (int i = 0; i < 3; ++i) {
    if (sendingBefore[i] != 0 && _sendingMessageCountForClass(classes[i]) == 0) {
      _handleBecomingEmptyForDataProtectionClass(classes[i]);
    }
  }
}

// One message from the queue to the socket; false ends the pass.
bool HVXUTunConnection::sendStep(std::set<std::string>& skip) {
  std::shared_ptr<HVXSocketPairMessage> message;
  std::shared_ptr<HVXLocalDeliveryMessage> local;
  for (;;) {
    message = deliveryQueue_.nextSocketPairMessageNotOnServices(&skip);
    if (!message) {
      if (sendingMessages_.empty()) _clearSendingPowerAssertionWithReason("No messages waiting for acks");
      return false;
    }
    local = message->context();
    if (!local) return false;  // the queue yields only messages it holds
    if (!_messageIsAllowedToSendMessageOnTopic(local->topic())) {
      local->setDeniedToSend(true);
      continue;
    }
    if (!checkServiceCompabilityLocalMessage(message, local)) continue;
    if (!supportDynamicServices_ && local->topic() && utunConnectionPumpTopicSharesStreamID(*local->topic())) {
      // The peer would read it as another topic's (or none's) and acknowledge it as delivered.
      _removeSocketPairMessageLocalMessageReasonResponseCode(nullptr, local, "stream ID shared with another topic",
                                                             kHVXUTunConnectionResponseTimedOut);
      continue;
    }
    break;
  }

  // A file resource stays queued while its sender reads it piece by piece; a whole message
  // leaves the queue now, or each pass would send it again.
  if (!local->manualQueueRemoval()) {
    local->clearSocketPairMessage();
    deliveryQueue_.dequeueMessage(local);
    invalidateCachedBytes(local->dataProtectionClass());
  }
  ensureSendingPowerAssertion(local->topic());
  message->setTopic(local->topic());
  if (local->topic() && message->answers(HVXSocketPairProperty::kStreamID)) assignStreamID(*message, *local->topic());

  auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(message);
  if (sender) {
    // It stands in the sending list once, at the end.
    sendingMessages_.erase(std::remove(sendingMessages_.begin(), sendingMessages_.end(), message),
                           sendingMessages_.end());
    if (priority_ != kUTunConnectionPumpUrgentPriority && !local->bypassCadenz()) checkAdmissionForResourcePiece(*local);
  }
  sendingMessages_.push_back(message);
  sendingContexts_[message.get()] = local;
  if (local->topic()) skip.insert(*local->topic());

  std::shared_ptr<HVXSocketPairMessage> outgoing = message;
  if (sender) {
    QLLogDebug("%@ resource transfer sender %@", identifier_, local->messageUUID());  // a line per piece
    sender->setCancelled(false);
    sender->setMaxChunkSize(kUTunConnectionPumpResourceChunkSize);
    sender->setResumeResourceTransfers(resumeResourceTransfers_);
    // A finished transfer put back after a reconnect goes again; the other side answers with a
    // resume when it still holds the bytes.
    if (sender->isDone()) sender->reset();
    std::shared_ptr<HVXSocketPairMessage> piece = sender->nextMessage();
    if (!piece) {
      QLLog("%@ cannot read message to deliver for resource transfer %@", identifier_, local->messageUUID());
      _removeSocketPairMessageLocalMessageReasonResponseCode(message, local, "cannot read chunk of resource",
                                                             kHVXUTunConnectionResponseUnreadableResource);
      return false;
    }
    // The last piece read: the message leaves the queue but keeps its sender, which a resume
    // request from the other side may still move back.
    if (sender->isDone()) {
      deliveryQueue_.dequeueMessage(local);
      invalidateCachedBytes(local->dataProtectionClass());
    }
    outgoing = piece;
  }

  ensureSendingPowerAssertion(local->topic());
  const uint64_t size = outgoing->underlyingDataLength();
  local->setSentMessageDataSize(size);
  _addOutgoingMessageSizeForTopicDataProtectionClassIsResource(size, local->topic(), local->dataProtectionClass(),
                                                               sender != nullptr);
  QLLogDebug("Message %@ added to queue, total message count %d, sendingTopics count %d", local->messageUUID(),
             deliveryQueue_.count() + sendingMessages_.size(), skip.size());
  if (_shouldQMTLogMessage(*local)) {
    if (auto metrics = HVXQMTLogging::sharedInstance()) {
      metrics->messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(
          local->qmtTopic().value_or(""), _isFluxarConnection(), size, _currentLink(),
          static_cast<uint64_t>(local->priority()));
    }
  }
  _sendSocketMessage(outgoing);
  return true;
}

// Asks whether the topic may go on using the link, without waiting for the answer. A refusal
// arrives at admissionPolicyChangedForTopicAllowed, which denies the topic, so the next pass skips
// it and the transfer rests between two pieces.
void HVXUTunConnection::checkAdmissionForResourcePiece(const HVXLocalDeliveryMessage& local) {
  auto cadenz = HVXCadenzInterface::sharedInstance();
  if (!cadenz) return;
  std::vector<std::string> identifiers;
  // An override that is set but empty does not count; the identifiers then come from the service
  // of the topic, or stay empty if there is none.
  if (local.cadenzIdentifiersOverride() && !local.cadenzIdentifiersOverride()->empty()) {
    identifiers = *local.cadenzIdentifiersOverride();
  } else if (auto services = HVXDServiceController::sharedInstance()) {
    if (auto service = services->serviceWithPushTopic(local.topic())) identifiers = service->cadenzIdentifiers();
  }
  char logString[160];
  // snprintf cuts a long text to fit and still ends it with a null, so a long UUID cannot overrun
  // the buffer.
  std::snprintf(logString, sizeof logString, "dequeueMessages check for %s %u", local.messageUUID().value_or("").c_str(),
                local.messageID());
  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  // The answer may come after the local message is gone, so the block gets its own copy of the
  // topic and does not use the reference.
  const std::optional<std::string> topic = local.topic();
  cadenz->forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      std::move(identifiers), priority_, logString, priorityQueue(), [weak, topic](bool allowed) {
        if (auto strong = weak.lock()) strong->admissionPolicyChangedForTopicAllowed(topic.value_or(""), allowed);
      });
}

void HVXUTunConnection::assignStreamID(HVXSocketPairMessage& message, const std::string& topic) {
  if (!supportDynamicServices_) return;
  if (!supportDynamicServicesOptimization_) {
    message.setUseDynamicServiceName(true);
    return;
  }
  uint16_t streamID = 0;
  bool created = false;
  bool changed = false;
  if (outgoingServiceMap_ &&
      outgoingServiceMap_->translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
          topic, &streamID, false, &created, remoteInstanceID_, &changed)) {
    message.setStreamID(streamID);
    message.setUseDynamicServiceName(false);
    QLLogDebug("Translated message %@ with servicename %@ to streamID %u", "", topic, streamID);
    return;
  }
  message.setUseDynamicServiceName(true);
  const uint16_t oldID = message.streamID();
  if (incomingServiceMap_ &&
      incomingServiceMap_->translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
          topic, &streamID, true, &created, remoteInstanceID_, &changed)) {
    message.setStreamID(streamID);
    QLLog("Piggybacking message %@ with servicename %@ with incoming streamID %u created %@ (old id %u)", "", topic,
          streamID, created ? "YES" : "NO", oldID);
    incomingServiceMapUpdateCounter_[topic] = 0;
  } else {
    QLLog("Remote instance changed while receiving message %@ with topic %@ - continue and dispatch reconnect", "",
          topic);
    // Named in full: the receiver goes by the name, never by a stream ID it may give another.
    message.setStreamID(0);
  }
}

void HVXUTunConnection::ensureSendingPowerAssertion(const std::optional<std::string>& topic) {
  if (sendingPowerAssertion_) return;
  const std::string name = topic ? "HVXUTunConnection-sending-" + *topic : std::string("HVXUTunConnection-sending");
  sendingPowerAssertion_ = QLPowerAssertion::initWithIdentifierTimeout(name, kUTunConnectionPumpPowerAssertionTimeout);
  QLLogDebug("%@ created sending power assertion %@", identifier_, name);
}

void HVXUTunConnection::_clearSendingPowerAssertionWithReason(const std::string& reason) {
  if (!sendingPowerAssertion_) return;
  QLLogDebug("Clearing power assertion: %@", reason);
  sendingPowerAssertion_.reset();
}

void HVXUTunConnection::_sendSocketMessage(const std::shared_ptr<HVXSocketPairMessage>& message,
                                           bool ignoreSequenceNumber) {
  assertPriorityQueue();
  if (!message) return;
  auto local = message->context();
  std::optional<uint32_t> sequenceNumber;
  if (!ignoreSequenceNumber && message->answers(HVXSocketPairProperty::kSequenceNumber)) {
    // A message made from a local message goes under its message ID, the same after a requeue.
    if (local) {
      message->setSequenceNumber(local->messageID());
      QLLogDebug("* Sending message with sequence number %u", local->messageID());
    }
    sequenceNumber = message->sequenceNumber();
  }
  if (local) local->setTimeSent(QLTimeOfDay());
  if (!ignoreSequenceNumber) {
    QLLogDebug("%@ Sending message[%lu] %@ %@.", identifier_, local ? local->messageID() : 0u,
               sequenceNumber ? "with sequenceNumber " + std::to_string(*sequenceNumber) : std::string(),
               static_cast<unsigned>(message->command()));
  }
  QLLogDebug("trace event 0x%08X %u", kHVXUTunConnectionSendTraceCode, sequenceNumber.value_or(0));
  hvx::kernelTracePoint(kHVXUTunConnectionSendTraceCode, sequenceNumber.value_or(0));
  if (utunConnectionPumpTravelsPlain(message->command())) {
    if (socketConnection_) socketConnection_->sendDataMessageCanFragment(message, _isFluxarConnection());
    return;
  }
  _sendEncryptedMessage(message);
}

// The old refusals no longer hold once the permitted classes change. Marks are cleared in the
// sending, fallback and delivery lists before the pump runs, so that the pass judges each message
// afresh.
void HVXUTunConnection::trafficClassesChanged() {
  assertPriorityQueue();
  for (const auto& sending : sendingMessages_) {
    if (auto context = sending->context()) context->setDeniedToSend(false);
  }
  for (const auto& message : fallbackMessages_) message->setDeniedToSend(false);
  for (const auto& message : deliveryQueue_.messages()) message->setDeniedToSend(false);
  _dequeueMessages();
}

void HVXUTunConnection::_requeueMessages(const std::string& token) {
  assertPriorityQueue();
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  if (!parts) {
    QLLog("_otrTokenToArray: invalid OTR token %@", token);
    return;
  }
  const bool shared = parts->shared;
  const long third = std::strtol(parts->flag.c_str(), nullptr, 10);
  auto selected = [&](const std::shared_ptr<HVXSocketPairMessage>& sending) {
    auto context = sending->context();
    if (!context) return false;
    if (shared) {
      auto services = HVXDServiceController::sharedInstance();
      auto service = services ? services->serviceWithPushTopic(context->topic()) : nullptr;
      return service && service->dataProtectionClass() == static_cast<uint32_t>(third);
    }
    // The resource-transfer sender comes with file transfers; every message here is none.
    return context->topic() == parts->topic && third == 0;
  };
  std::vector<std::shared_ptr<HVXSocketPairMessage>> requeued;
  for (auto it = sendingMessages_.rbegin(); it != sendingMessages_.rend(); ++it) {
    if (!selected(*it)) continue;
    _requeueSendingMessage(*it);
    requeued.push_back(*it);
  }
  if (!requeued.empty()) {
    for (const auto& m : requeued) sendingContexts_.erase(m.get());
    sendingMessages_.erase(std::remove_if(sendingMessages_.begin(), sendingMessages_.end(),
                                          [&](const auto& m) {
                                            return std::find(requeued.begin(), requeued.end(), m) != requeued.end();
                                          }),
                           sendingMessages_.end());
    QLLog("Requeued %lu sending messages for %@.", requeued.size(), token);
  }
  if (auto it = tokenToOTREncryptionQueue_.find(token); it != tokenToOTREncryptionQueue_.end()) it->second.clear();
  _dequeueMessages();
}

void HVXUTunConnection::_requeueSendingMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  auto context = message->context();
  // A file's sender has read on past the pieces still waiting for their OTR session: it goes
  // back to the first of them, which leave with the list (from its start when that waited too).
  auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(message);
  std::optional<uint64_t> firstWaitingByte;
  auto waitingPieceOfSender = [&](const std::shared_ptr<HVXSocketPairMessage>& waiting) {
    auto piece = std::dynamic_pointer_cast<HVXSocketPairResourceTransferMessage>(waiting);
    if (!sender || !context || !piece || piece->context() != context) return false;
    const uint64_t byte = piece->type() == platform::kResourceTransferTypeStart ? 0 : piece->byteOffset();
    firstWaitingByte = std::min(firstWaitingByte.value_or(byte), byte);
    return true;
  };
  // Its local message goes again as a new socket-pair message: the old one must not also leave
  // when its OTR session becomes ready.
  for (auto& [token, waiting] : tokenToOTREncryptionQueue_) {
    std::erase_if(waiting, [&](const auto& m) { return m == message || waitingPieceOfSender(m); });
  }
  if (firstWaitingByte) {
    if (*firstWaitingByte == 0) {
      sender->reset();
    } else {
      sender->setNextByte(*firstWaitingByte);
    }
  }
  if (!context) return;
  deliveryQueue_.pushMessage(context);
  invalidateCachedBytes(context->dataProtectionClass());
  _removeMessageFromStatistics(*context);
}

// Gives the link number for metrics: 0 for no connection or an unknown link, 3 for a connection
// that is not Fluxar, and otherwise 1 or 2 as the link manager reports it. Another type from the
// manager becomes 0, so it cannot be mistaken for the 3 used above.
uint64_t HVXUTunConnection::_currentLink() const {
  assertPriorityQueue();
  if (!isConnected()) return 0;
  if (!_isFluxarConnection()) return 3;
  auto tunnel = HVXUTunController::sharedInstance();
  auto links = tunnel ? tunnel->linkManager() : nullptr;
  if (!links) return 0;
  const auto type = static_cast<uint64_t>(links->currentDefaultDeviceLinkType());
  return type == 1 || type == 2 ? type : 0;
}

void HVXUTunConnection::connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>& connection) {
  assertPriorityQueue();
  // A report of a socket the connection has since replaced changes nothing.
  if (connection != socketConnection_) return;
  QLLog("%@ informed that utun socket pair connection %@ has closed...", identifier_, "");
  // The old connection is taken down before a new one starts, and also when the connection is
  // disabled, in which case it stays down.
  _nonThreadSafeStopConnection();
  if (!enabled_) return;
  if (_isFluxarConnection()) {
    _startConnection();
  } else {
    _startConnectionForVelithPeer();
  }
}

// Nothing is left in flight, so there is room for a new pass.
void HVXUTunConnection::connectionBecameEmpty(const std::shared_ptr<HVXSocketPairConnection>&) {
  assertPriorityQueue();
  _dequeueMessages();
}

// Comes before the socket has run dry, so the next messages can follow without a gap.
void HVXUTunConnection::connectionDidReachInFlightMessageLowWaterMark(const std::shared_ptr<HVXSocketPairConnection>&) {
  assertPriorityQueue();
  _dequeueMessages();
}

// Bytes from the peer show that the local link works, so the last fallback is cleared before the
// pump tries the link again.
void HVXUTunConnection::connectionDidReceiveBytes(const std::shared_ptr<HVXSocketPairConnection>&) {
  assertPriorityQueue();
  _clearLastFallbackWithReason("local link did receive bytes");
  _dequeueMessages();
}

}  // namespace hvx::tunneldelivery
