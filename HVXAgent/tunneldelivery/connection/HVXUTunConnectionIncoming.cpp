// What the other device sends: checked, unwrapped, its topic resolved and handed to the
// delegate by command; acknowledgements complete the connection's own messages.
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"

namespace hvx::tunneldelivery {

namespace {

// Key type of a public-key envelope at the encryption controller.
constexpr int64_t kUTunConnectionIncomingMessageProtectionType = 1;
// Data-protection classes A, C and D, in the order their emptied reports go.
constexpr uint32_t kUTunConnectionIncomingClasses[] = {1, 0, 2};

// The payload as the handlers hand it on; none when decompression refuses it (over its limits).
struct UTunConnectionIncomingPayload {
  // Unset means that the payload was refused; an empty but set value is a valid, empty payload.
  std::optional<hvx::Data> data;
  bool compressed = false;
};

// Only a message that has the compressed property and answers no is passed on untouched. All
// others go through the optional decompression and are reported as compressed, even if the bytes
// came out unchanged.
UTunConnectionIncomingPayload utunConnectionIncomingPayload(const HVXSocketPairMessage& message) {
  const hvx::Data& data = message.data();
  if (message.answers(HVXSocketPairProperty::kCompressed) && !message.compressed()) return {data, false};
  return {hvx::_PXOptionallyDecompressData(data), true};
}

std::optional<std::string> utunConnectionIncomingControllerTopic(uint16_t streamID) {
  auto controller = HVXUTunDeliveryController::sharedInstance();
  return controller ? controller->topicForStreamID(streamID) : std::nullopt;
}

}  // namespace

// Keeps a bounded record of the service names learned from the peer: the set answers whether a
// name is known, the queue keeps the order of first sight. Seeing a known name again does not
// renew its age, so the name dropped is the one learned first, not the one used least recently.
void HVXUTunConnection::notePeerServiceName(const std::string& serviceName) {
  if (!peerServiceNameSet_.insert(serviceName).second) return;
  peerServiceNames_.push_back(serviceName);
  if (peerServiceNames_.size() <= kHVXUTunConnectionMaxPeerServiceNames) return;
  // Copied, not referenced, because pop_front destroys the element while the name is still needed
  // for the set, the log and both maps.
  const std::string oldest = peerServiceNames_.front();
  peerServiceNames_.pop_front();
  peerServiceNameSet_.erase(oldest);
  QLLog("%@ dropping the oldest peer service name %@ (more than %lu)", identifier_, oldest,
        kHVXUTunConnectionMaxPeerServiceNames);
  // Dropping the name from both maps ties their peer-supplied entries to the same limit, so a peer
  // that keeps sending new names cannot make them grow without end.
  if (incomingServiceMap_) incomingServiceMap_->removeServiceName(oldest);
  if (outgoingServiceMap_) outgoingServiceMap_->removeServiceName(oldest);
}

void HVXUTunConnection::connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>& connection,
                                                        const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  // A late message from a socket that has since been replaced is ignored, and does not clear the
  // fallback state either.
  if (connection != socketConnection_ || !message) return;
  _clearLastFallbackWithReason("message received via local link");
  _processIncomingDataMessage(message);
}

// Tests the command against a bit mask that starts at command 4. 0x80003 has bits 0, 1 and 19 set,
// so commands 4, 5 and 23 pass. Command 3 wraps round to a huge unsigned offset and command 24
// gives 20; both fail the range test, which also keeps the shift within the width of the mask.
bool HVXUTunConnection::_messageHasValidEncryptionStatus(const HVXSocketPairMessage& message) {
  const uint32_t offset = static_cast<uint32_t>(message.command()) - 4;
  return offset < 20 && ((0x80003u >> offset) & 1u) != 0;
}

std::optional<hvx::Data> HVXUTunConnection::_decryptPublicKeyEncryptedMessage(const HVXSocketPairMessage& message) {
  auto encryption = HVXEncryptionController::sharedInstance();
  int64_t error = 0;
  std::optional<hvx::Data> plain;
  if (encryption) {
    plain = encryption->decryptMessageDataFromTokenTypeDeviceIDPriorityError(
        message.data(), std::nullopt, kUTunConnectionIncomingMessageProtectionType, uniqueID_, priority_, &error);
  }
  // Bytes returned along with a nonzero error are not used. The logged -1 stands for a missing
  // encryption controller, not for an error it reported.
  if (!encryption || error != 0 || !plain) {
    QLLog("Failed to decrypt UTunConnection message! Error %ld", encryption ? error : -1);
    return std::nullopt;
  }
  QLLog("Decrypted message for device unique ID %@  original size: %lu  unencrypted size: %lu", uniqueID_,
        message.data().size(), plain->size());
  auto controller = HVXUTunDeliveryController::sharedInstance();
  // Reached only after a successful decryption, so a message that could not be opened never ties a
  // peer to this Bluetooth UUID. An existing lock is left alone, so the first peer to get here
  // keeps it.
  if (controller && cbuuid_ && !uniqueID_.empty() && !controller->lockedVelithPeerID(*cbuuid_)) {
    QLLog("Decrypted velith message, lock peer %@ for btUUID %@.", uniqueID_, *cbuuid_);
    controller->lockVelithPeerBtUUID(uniqueID_, *cbuuid_);
  }
  return plain;
}

std::optional<hvx::Data> HVXUTunConnection::_decryptOTREncrtypedMessage(
    const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  return _decryptOTREnvelope(_otrDecryptionContext(), message);
}

// Opens the two envelope commands and returns anything else as it came. Off a Fluxar connection
// both go through public-key decryption. On one, the data of a plain encrypted message is already
// the inner message, and only the OTR envelope needs its session keys.
std::shared_ptr<HVXSocketPairMessage> HVXUTunConnection::_optionallyDecryptMessage(
    const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  const uint8_t command = message->command();
  if (command != HVXSocketPairEncryptedMessage::kCommand && command != HVXSocketPairOTREncryptedMessage::kCommand) {
    return message;
  }
  std::optional<hvx::Data> bytes;
  if (!_isFluxarConnection()) {
    bytes = _decryptPublicKeyEncryptedMessage(*message);
  } else if (command == HVXSocketPairEncryptedMessage::kCommand) {
    bytes = message->data();
  } else {
    bytes = _decryptOTREncrtypedMessage(message);
  }
  // If the envelope yields no bytes, the envelope itself is returned, so a non-null result does
  // not prove that anything was decrypted. Null means that the bytes were there but did not parse
  // as a message.
  if (!bytes) return message;
  auto inner = HVXSocketPairMessage::messageWithData(*bytes);
  auto envelope = std::dynamic_pointer_cast<HVXSocketPairOTREncryptedMessage>(message);
  // Records on the inner message that it came out of an OTR envelope that was really encrypted.
  // The handling of command 25 relies on this mark, since the envelope is gone by then.
  if (inner && envelope && envelope->encrypted()) inner->setOpenedFromEncryptedEnvelope(true);
  return inner;
}

// Runs in a fixed order: encryption check, opening, expiry, handshake, topic, then the switch on
// the command. Each early step can end the handling, so nothing reaches the delegate before all of
// them have passed.
void HVXUTunConnection::_processIncomingDataMessage(const std::shared_ptr<HVXSocketPairMessage>& received) {
  assertPriorityQueue();
  uint64_t countsBefore[3] = {};
  // Taken before any handling, because an acknowledgement processed below can remove the last
  // outgoing message of a class. The loop at the end compares against these counts.
  for (int i = 0; i < 3; ++i) countsBefore[i] = _sendingMessageCountForClass(kUTunConnectionIncomingClasses[i]);

  // Checks the outer command, before anything is opened. Fluxar connections are exempt here and
  // may receive commands that are not envelopes.
  if (!_isFluxarConnection() && !_messageHasValidEncryptionStatus(*received)) {
    QLLog("%@ received a message that we cannot accept without encryption! %@", identifier_,
          static_cast<unsigned>(received->command()));
    return;
  }
  const std::shared_ptr<HVXSocketPairMessage> message = _optionallyDecryptMessage(received);
  if (!message) return;

  // From here on all properties are read from the opened message, not from the envelope it arrived
  // in.
  const std::optional<std::string> messageUUID = message->messageUUID();
  const std::optional<std::string> peerResponseIdentifier = message->peerResponseIdentifier();
  const bool expectsPeerResponse = message->expectsPeerResponse();
  const bool wantsAppAck = message->wantsAppAck();
  // Only a moment strictly in the past counts as expired: with an expiry of 100.0, a message
  // handled at 100.0 is still accepted and one at 100.5 is refused. A message without an expiry
  // date always passes. The expired acknowledgement tells the sender the outcome, where a silent
  // drop would not.
  if (const auto expiry = message->expiryDate(); expiry && *expiry - platform::Clock::now() < 0) {
    QLLog("Recived a message that has passed its expiry date, sending back an expired ack MessageUUID: %@",
          messageUUID);
    _sendExpiredAckForMessage(message);
    return;
  }

  const uint8_t command = message->command();
  // Until a handshake has cleared needsHandshake_, every other command is dropped here, without an
  // acknowledgement.
  if (needsHandshake_ && command != HVXSocketPairHandshake::kCommand) {
    QLLog("%@ [%@] received a %d message when it was expecting a handshake!", identifier_, "",
          static_cast<int>(command));
    QLLog("Incompatible HVX version number!");
    QLLog("Incompatible HVX version number - please make sure your build versions match!");
    auto device = PXDeviceSupport::sharedInstance();
    if (device && device->isInternalInstall()) _dumpLogs();
    return;
  }

  // Stream ID and topic.
  const uint16_t streamID = message->answers(HVXSocketPairProperty::kStreamID) ? message->streamID() : 0;
  // Stays unset for messages that have no stream ID property; they are handled with an empty topic
  // text. For the rest, the source depends on what was negotiated: the controller's table, the
  // topic in the message, or the incoming service map.
  std::optional<std::string> topic;
  if (message->answers(HVXSocketPairProperty::kStreamID)) {
    if (!supportDynamicServices_) {
      topic = utunConnectionIncomingControllerTopic(streamID);
    } else if (!message->topic()) {
      // Without the optimization no stream ID stands in for a topic, so a message lacking one
      // cannot be routed. The controller's topic is looked up for the log only.
      if (!supportDynamicServicesOptimization_) {
        QLLog("UTunConnection Error: missing expected message topic!! (no optimization) streamID %u  (topicForStreamID "
              "%@)",
              streamID, utunConnectionIncomingControllerTopic(streamID));
        return;
      }
      // Stream ID 0 with no topic is let through without a topic. Any other ID has to be found in
      // the incoming map, or the message is dropped.
      if (streamID != 0) {
        std::string name;
        bool changed = false;
        const bool found = incomingServiceMap_ &&
                           incomingServiceMap_->translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(
                               streamID, &name, remoteInstanceID_, &changed);
        if (found) {
          topic = name;
        } else if (changed) {
          // The topic could not be resolved and the remote instance is a different one, so the
          // message cannot be placed. It is dropped and, if the connection is still enabled, a new
          // connection is started.
          QLLog("Remote instance changed while receiving message %@ - drop and reconnect", messageUUID);
          if (enabled_) _startConnection();
          return;
        } else {
          QLLog("UTunConnection Error: missing expected message topic!! (supports optimization) streamID %u  "
                "(topicForStreamID %@)",
                streamID, utunConnectionIncomingControllerTopic(streamID));
          return;
        }
      }
    } else {
      // The message spells out its topic and may carry a stream ID too, so it both routes itself
      // and teaches the maps: the outgoing map notes the peer's number for the topic, and the
      // incoming map supplies or creates this side's number.
      topic = message->topic();
      if (supportDynamicServicesOptimization_) {
        bool changed = false;
        if (streamID != 0 && outgoingServiceMap_) {
          outgoingServiceMap_->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(
              *topic, streamID, remoteInstanceID_, &changed);
        }
        notePeerServiceName(*topic);
        // Skipped once the outgoing map has reported a new remote instance, so that no mapping is
        // created just before the reconnect.
        if (!changed && incomingServiceMap_) {
          uint16_t mapped = 0;
          bool created = false;
          const bool ok =
              incomingServiceMap_
                  ->translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
                      *topic, &mapped, true, &created, remoteInstanceID_, &changed);
          if (ok) {
            // Counts messages that still spell out a topic this side has a number for. The first
            // sets the counter to 1, the second to 2, and the third sends the mapping to the peer
            // and sets it to 0. At 0 neither branch applies, so later messages for that topic do
            // not send it again from here.
            auto [counter, inserted] = incomingServiceMapUpdateCounter_.try_emplace(*topic, 1);
            if (!inserted) {
              if (counter->second == 1) {
                counter->second = 2;
              } else if (counter->second >= 2) {
                counter->second = 0;
                _sendSocketMessage(std::make_shared<HVXSocketPairServiceMapMessage>(1, mapped, *topic), true);
              }
            }
          } else if (!created) {
            QLLog("Cannot create mapping while receiving message %@ with topic %@ - continuing", messageUUID, topic);
          }
        }
        // Unlike the case without a topic, the message can still be routed, so it is delivered
        // first. The reconnect is queued, so that _startConnection does not change the connection
        // in the middle of this handling.
        if (changed) {
          QLLog("Remote instance changed while receiving message %@ with topic %@ - continue and dispatch reconnect",
                messageUUID, topic);
          std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
          priorityQueue().async([weak] {
            auto strong = weak.lock();
            // enabled_ is read when the block runs, since the connection may have been disabled or
            // released in the meantime.
            if (strong && strong->enabled_) strong->_startConnection();
          });
        }
      }
    }
  }

  // Locked once, so that the delegate stays alive until the handling ends. It may already be gone,
  // which is why the calls below test it.
  auto delegate = delegate_.lock();
  std::shared_ptr<::HVXUTunConnection> self = shared_from_this();
  const std::string topicText = topic.value_or("");
  // Fluxar connections report the fixed ID of the default paired device; others report their
  // Bluetooth UUID, which may be unset.
  const std::optional<std::string> defaultDeviceID =
      _isFluxarConnection() ? std::optional<std::string>(std::string(kHVXDefaultPairedDeviceID)) : cbuuid_;
  const int64_t outer = _socketToNuvoCommand(command);
  // A payload the decompression refuses is dropped with a warning and never acknowledged, so
  // that the sender's copy ends as not delivered.
  auto payloadOrDrop = [&]() -> std::optional<UTunConnectionIncomingPayload> {
    UTunConnectionIncomingPayload payload = utunConnectionIncomingPayload(*message);
    if (!payload.data) {
      QLLog("%@ dropping a message whose payload does not decompress within the limits: command %u sequence %u",
            identifier_, static_cast<unsigned>(command), message->sequenceNumber());
      return std::nullopt;
    }
    return payload;
  };
  // Counts the payload after decompression, so the statistics show the size handed to the delegate
  // and not the size on the wire.
  auto recordReceived = [&](size_t length) {
    _addIncomingMessageSizeForTopic(length, topic);
    if (auto metrics = HVXQMTLogging::sharedInstance()) {
      metrics->messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(topicText, _isFluxarConnection(),
                                                                                    length, _currentLink());
    }
  };
  // Differs from deliverMessage only in the delegate method it calls. These helpers, and the
  // blocks that use them, capture locals by reference, so _processMessageWithSequenceNumberBlock
  // has to run its block before this method returns.
  auto deliverData = [&](const hvx::Data& data, const std::optional<std::string>& fromID, uint32_t n, bool compressed) {
    if (delegate) {
      delegate->connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
          self, data, topicText, outer, fromID, n, wantsAppAck, expectsPeerResponse, peerResponseIdentifier,
          messageUUID, compressed);
    }
  };
  auto deliverMessage = [&](const hvx::Data& data, const std::optional<std::string>& fromID, uint32_t n,
                            bool compressed) {
    if (delegate) {
      delegate->connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
          self, data, topicText, outer, fromID, n, wantsAppAck, expectsPeerResponse, peerResponseIdentifier,
          messageUUID, compressed);
    }
  };
  const bool hasSequence = message->answers(HVXSocketPairProperty::kSequenceNumber);

  switch (command) {
    case 0:
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: {
      auto payload = payloadOrDrop();
      if (!payload) return;
      // Commands 14 to 20 are acknowledged and command 0 is not. The acknowledgement follows the
      // decompression and precedes the sequence-number step, so it goes out whatever that step
      // does with the block.
      if (command != 0) _sendAckForMessage(message);
      _processMessageWithSequenceNumberBlock(*message, [&](uint32_t n) {
        recordReceived(payload->data->size());
        deliverData(*payload->data, defaultDeviceID, n, payload->compressed);
      });
      break;
    }
    case 1:
    case 37:
      // An acknowledgement is matched to an outgoing message by its sequence number, so one
      // without that property is ignored. Command 1 completes the message as delivered, command 37
      // as timed out.
      if (hasSequence) {
        processAcknowledgementResponseCode(*message, command == 1 ? kHVXUTunConnectionResponseDelivered
                                                                  : kHVXUTunConnectionResponseTimedOut);
      }
      break;
    case HVXSocketPairProtobufMessage::kCommand: {
      auto proto = std::dynamic_pointer_cast<HVXSocketPairProtobufMessage>(message);
      if (!proto) {
        QLLog("LocalDelivery: HVXSocketPairCommandProtobufMessage received incompatible data message of type %u",
              static_cast<unsigned>(command));
        break;
      }
      HVXProtobuf protobuf = HVXProtobuf::initWithProtobufDataTypeIsResponse(proto->data(), proto->type(),
                                                                             proto->isResponse());
      auto payload = payloadOrDrop();
      if (!payload) return;
      _processMessageWithSequenceNumberBlock(*message, [&](uint32_t n) {
        // The object was built with the payload as it was received. It is replaced here, so that
        // the delegate gets the decompressed bytes together with the type and response flag.
        protobuf.setData(payload->data);
        recordReceived(payload->data->size());
        if (delegate) {
          delegate->connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
              self, protobuf, topicText, outer, defaultDeviceID, n, wantsAppAck, expectsPeerResponse,
              peerResponseIdentifier, messageUUID, payload->compressed);
        }
      });
      break;
    }
    case HVXSocketPairHandshake::kCommand: {
      auto handshake = std::dynamic_pointer_cast<HVXSocketPairHandshake>(message);
      QLLog("%@ [%@] received handshake with version %u. We require %u. Needs handshake? %@", identifier_, "",
            handshake ? handshake->versionNumber() : 0u, kHVXUTunConnectionHandshakeVersion,
            needsHandshake_ ? "YES" : "NO");
      // Opens the gate near the top of this method: from now on commands other than the handshake
      // are handled as well.
      needsHandshake_ = false;
      break;
    }
    case 6:
    case 8: case 9: case 10: case 11: case 12: case 13: {
      auto payload = payloadOrDrop();
      if (!payload) return;
      // Follows the same pattern as the data commands: 8 to 13 are acknowledged, 6 is not.
      if (command != 6) _sendAckForMessage(message);
      _processMessageWithSequenceNumberBlock(*message, [&](uint32_t n) {
        recordReceived(payload->data->size());
        deliverMessage(*payload->data, defaultDeviceID, n, payload->compressed);
      });
      break;
    }
    case HVXSocketPairAppAckMessage::kCommand:
      // An application-level acknowledgement has no payload to deliver, so nothing is decompressed
      // or counted; only its number and the peer response identifier go to the delegate.
      _processMessageWithSequenceNumberBlock(*message, [&](uint32_t n) {
        if (delegate) {
          delegate->connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
              self, topicText, defaultDeviceID, n, peerResponseIdentifier);
        }
      });
      break;
    case 21:
      QLLog("SocketPairConnection should have consumed this and never pass it up");
      break;
    case 22:
      // The message is passed on whole, before any decompression or acknowledgement, so both are
      // left to the resource transfer handling.
      _processIncomingResourceTransferMessageMessageUUIDStreamIDTopicWantsAppAckExpectsPeerResponsePeerResponseIdentifierIsDefaultPairedDevice(
          message, messageUUID, streamID, topic, wantsAppAck, expectsPeerResponse, peerResponseIdentifier,
          _isFluxarConnection());
      break;
    case 25:
    case 26: {
      // A send on this device's behalf is acted on only when it is known to be the paired
      // device's: while OTR is on, that means it came out of an encrypted envelope.
      if (command == 25 && enableOTR_ && !message->openedFromEncryptedEnvelope()) {
        QLWarn("%@ dropping command 25 message %u that came outside an encrypted envelope", identifier_,
               message->sequenceNumber());
        return;
      }
      auto payload = payloadOrDrop();
      if (!payload) return;
      _sendAckForMessage(message);
      _processMessageWithSequenceNumberBlock(*message, [&](uint32_t n) {
        if (command == 25) {
          // Commands 25 and 26 share the checks but part here: 25 goes to the data callback and 26
          // to the message callback. Both name cbuuid_ as the sender even on a Fluxar connection,
          // where the other cases use the default paired device.
          deliverData(*payload->data, cbuuid_, n, payload->compressed);
          return;
        }
        // A second pass leaves the payload unchanged unless it is still a whole gzip member.
        auto again = hvx::_PXOptionallyDecompressData(*payload->data);
        // If the second pass refuses the bytes, the result of the first pass is delivered; the
        // message has been acknowledged by now and is not dropped any more.
        deliverMessage(again ? *again : *payload->data, cbuuid_, n, payload->compressed);
      });
      break;
    }
    case 27: case 28: case 29: case 30: case 31: case 32: case 33: case 34: case 35: case 36:
    case 38: {
      auto payload = payloadOrDrop();
      if (!payload) return;
      _sendAckForMessage(message);
      _processMessageWithSequenceNumberBlock(*message, [&](uint32_t n) {
        auto again = hvx::_PXOptionallyDecompressData(*payload->data);
        // The delegate gets an encoded dictionary here, not the bare payload: "dd" holds the bytes
        // and "U" the message UUID if there is one. A message without the data property yields an
        // empty dictionary, and a failed encoding yields empty data.
        hvx::ValueDictionary wrapped;
        if (message->answers(HVXSocketPairProperty::kData)) {
          wrapped.set("dd", hvx::Value(again ? *again : *payload->data));
          if (messageUUID) wrapped.set("U", hvx::Value(*messageUUID));
        }
        auto encoded = QJEncodeDictionary(wrapped);
        deliverMessage(encoded.value_or(hvx::Data{}), cbuuid_, n, payload->compressed);
      });
      break;
    }
    case HVXSocketPairServiceMapMessage::kCommand:
      // The peer announces its stream ID for a service name. It is recorded in the outgoing map
      // just as for a message that carries both, and the name counts towards the same limit.
      if (auto map = std::dynamic_pointer_cast<HVXSocketPairServiceMapMessage>(message)) {
        QLLog("Got ServiceMapMessage reason %u serviceName %@ streamID %u", map->reason(), map->serviceName(),
              map->mappedStreamID());
        bool changed = false;
        if (outgoingServiceMap_) {
          outgoingServiceMap_->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(
              map->serviceName(), map->mappedStreamID(), remoteInstanceID_, &changed);
        }
        notePeerServiceName(map->serviceName());
      }
      break;
    default:
      break;
  }

  for (int i = 0; i < 3; ++i) {
    const uint32_t dataProtectionClass = kUTunConnectionIncomingClasses[i];
    // Reports only the change from some to none: 2 before and 0 now is reported, while 0 before
    // and 0 now is not, so a class that was idle all along causes no repeated reports.
    if (countsBefore[i] > 0 && _sendingMessageCountForClass(dataProtectionClass) == 0) {
      _handleBecomingEmptyForDataProtectionClass(dataProtectionClass);
    }
  }
}

}  // namespace hvx::tunneldelivery
