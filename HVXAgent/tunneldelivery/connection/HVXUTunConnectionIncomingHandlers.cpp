// One handler per kind of received message: what it acknowledges, how its payload is unwrapped
// and which delegate call it reaches.
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::tunneldelivery {

namespace {

// The payload as the handlers hand it on.
struct UTunConnectionIncomingPayload {
  // Already decompressed where that applied. The flag beside it says that the message went through
  // decompression, not that the bytes here are still compressed.
  hvx::Data data;
  bool compressed = false;
};

// None when decompression refuses the payload (over its limits): such a message is dropped with
// a warning and never acknowledged, so that the sender's copy ends as not delivered.
std::optional<UTunConnectionIncomingPayload> utunConnectionIncomingPayload(const HVXUTunConnection& connection,
                                                                           const HVXSocketPairMessage& message) {
  const hvx::Data& data = message.data();
  // Decompression is skipped only when the kind has a compressed flag and that flag is off. Kinds
  // without the flag are always tried, and are reported as compressed even if the bytes came
  // through unchanged.
  if (message.answers(HVXSocketPairProperty::kCompressed) && !message.compressed()) {
    return UTunConnectionIncomingPayload{data, false};
  }
  std::optional<hvx::Data> inflated = hvx::_PXOptionallyDecompressData(data);
  if (!inflated) {
    QLLog("%@ dropping a message whose payload does not decompress within the limits: command %u sequence %u",
          connection.identifier(), static_cast<unsigned>(message.command()), message.sequenceNumber());
    return std::nullopt;
  }
  return UTunConnectionIncomingPayload{std::move(*inflated), true};
}

// A second pass leaves the payload unchanged unless it is still a whole gzip member.
hvx::Data utunConnectionIncomingDecompressedAgain(const hvx::Data& data) {
  // Unlike the first pass, a refusal here does not drop the message: the data from the first pass
  // is used as it is.
  auto again = hvx::_PXOptionallyDecompressData(data);
  return again ? *again : data;
}

// Callers pass the size after decompression and call this inside the per-sequence-number block, so
// a message handed on under two numbers is recorded twice.
void utunConnectionIncomingRecord(HVXUTunConnection& connection, const HVXUTunConnection::IncomingMessage& in,
                                  size_t length) {
  connection._addIncomingMessageSizeForTopic(length, in.topic);
  if (auto metrics = HVXQMTLogging::sharedInstance()) {
    metrics->messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(
        in.topicText, connection._isFluxarConnection(), length, connection._currentLink());
  }
}

void utunConnectionIncomingDeliver(const HVXUTunConnection::IncomingMessage& in, HVXUTunConnection::IncomingCall call,
                                   const hvx::Data& data, const std::optional<std::string>& fromID, uint32_t n,
                                   bool compressed) {
  // The delegate is held weakly by the connection and may be gone; the acknowledgement and the
  // size records do not depend on it.
  if (!in.delegate) return;
  const HVXSocketPairMessage& m = *in.message;
  // Both calls take the same arguments and differ only in the delegate method. The sender ID is
  // left to the caller, because device payloads use the default device ID and the proxied and
  // wrapped kinds use cbuuid_.
  if (call == HVXUTunConnection::IncomingCall::kData) {
    in.delegate
        ->connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
            in.self, data, in.topicText, in.outerCommand, fromID, n, m.wantsAppAck(), m.expectsPeerResponse(),
            m.peerResponseIdentifier(), m.messageUUID(), compressed);
  } else {
    in.delegate
        ->connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
            in.self, data, in.topicText, in.outerCommand, fromID, n, m.wantsAppAck(), m.expectsPeerResponse(),
            m.peerResponseIdentifier(), m.messageUUID(), compressed);
  }
}

// Decompressed, acknowledged when asked, then handed on once per sequence number; false when the
// payload does not decompress.
template <typename Deliver>
bool utunConnectionIncomingReceive(HVXUTunConnection& connection, const HVXUTunConnection::IncomingMessage& in,
                                   bool acknowledge, const Deliver& deliver) {
  // Decompression has to come before the acknowledgement: once acknowledged, the sender's copy
  // counts as delivered, even if the payload then proved unusable here.
  auto payload = utunConnectionIncomingPayload(connection, *in.message);
  if (!payload) return false;
  if (acknowledge) connection._sendAckForMessage(in.message);
  // The payload is unpacked once and shared by all sequence numbers. The block borrows payload and
  // deliver from this frame, so it has to run before the call returns.
  HVXUTunConnection::_processMessageWithSequenceNumberBlock(*in.message, [&](uint32_t n) { deliver(*payload, n); });
  return true;
}

}  // namespace

bool HVXUTunConnection::_receiveDevicePayload(const IncomingMessage& in, IncomingCall call, bool acknowledge) {
  // The result is that of the decompression step; a refused payload makes
  // _processIncomingDataMessage stop right after dispatch.
  return utunConnectionIncomingReceive(
      *this, in, acknowledge, [&](const UTunConnectionIncomingPayload& payload, uint32_t n) {
        utunConnectionIncomingRecord(*this, in, payload.data.size());
        utunConnectionIncomingDeliver(in, call, payload.data, in.defaultDeviceID, n, payload.compressed);
      });
}

bool HVXUTunConnection::_receiveAcknowledgement(const IncomingMessage& in, int64_t responseCode) {
  // Without a sequence number there is no send to match, so such an ack is consumed without
  // effect.
  if (in.message->answers(HVXSocketPairProperty::kSequenceNumber)) {
    processAcknowledgementResponseCode(*in.message, responseCode);
  }
  return true;
}

bool HVXUTunConnection::_receiveProtobuf(const IncomingMessage& in, const HVXSocketPairProtobufMessage* proto) {
  if (!proto) {
    QLLog("LocalDelivery: HVXSocketPairCommandProtobufMessage received incompatible data message of type %u",
          static_cast<unsigned>(in.message->command()));
    return true;
  }
  // Built once with the bytes as received, for its type and response flag; the block then replaces
  // the data with the decompressed payload before handing it on.
  HVXProtobuf protobuf =
      HVXProtobuf::initWithProtobufDataTypeIsResponse(proto->data(), proto->type(), proto->isResponse());
  // No acknowledgement is sent from here for protobufs, as for plain data.
  return utunConnectionIncomingReceive(*this, in, false, [&](const UTunConnectionIncomingPayload& payload, uint32_t n) {
    protobuf.setData(payload.data);
    utunConnectionIncomingRecord(*this, in, payload.data.size());
    // Checked after recording, so the traffic is counted even when nobody is there to receive it.
    if (!in.delegate) return;
    const HVXSocketPairMessage& m = *in.message;
    in.delegate
        ->connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
            in.self, protobuf, in.topicText, in.outerCommand, in.defaultDeviceID, n, m.wantsAppAck(),
            m.expectsPeerResponse(), m.peerResponseIdentifier(), m.messageUUID(), payload.compressed);
  });
}

bool HVXUTunConnection::_receiveHandshake(const HVXSocketPairHandshake* handshake) {
  QLLog("%@ [%@] received handshake with version %u. We require %u. Needs handshake? %@", identifier_, "",
        handshake ? handshake->versionNumber() : 0u, kHVXUTunConnectionHandshakeVersion,
        needsHandshake_ ? "YES" : "NO");
  // This opens the gate in _processIncomingDataMessage: from the next message on, kinds other than
  // the handshake are let through.
  needsHandshake_ = false;
  return true;
}

bool HVXUTunConnection::_receiveAppAck(const IncomingMessage& in) {
  // An application-level ack carries nothing to unpack or record and is not itself acknowledged,
  // so it bypasses utunConnectionIncomingReceive and goes straight to the delegate.
  _processMessageWithSequenceNumberBlock(*in.message, [&](uint32_t n) {
    if (in.delegate) {
      in.delegate->connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
          in.self, in.topicText, in.defaultDeviceID, n, in.message->peerResponseIdentifier());
    }
  });
  return true;
}

bool HVXUTunConnection::_receiveResourceTransfer(const IncomingMessage& in) {
  const HVXSocketPairMessage& m = *in.message;
  // Transfers have a path of their own: neither decompression, acknowledgement nor size recording
  // happens in this handler, and the optional topic is passed on rather than its text.
  _processIncomingResourceTransferMessageMessageUUIDStreamIDTopicWantsAppAckExpectsPeerResponsePeerResponseIdentifierIsDefaultPairedDevice(
      in.message, m.messageUUID(), in.streamID, in.topic, m.wantsAppAck(), m.expectsPeerResponse(),
      m.peerResponseIdentifier(), _isFluxarConnection());
  return true;
}

bool HVXUTunConnection::_receiveProxiedOutgoing(const IncomingMessage& in) {
  // A send on this device's behalf is acted on only when it is known to be the paired device's:
  // while OTR is on, that means it came out of an encrypted envelope.
  if (enableOTR_ && !in.message->openedFromEncryptedEnvelope()) {
    QLWarn("%@ dropping command 25 message %u that came outside an encrypted envelope", identifier_,
           in.message->sequenceNumber());
    // Returned before the common receive step, so the dropped message is not acknowledged.
    return false;
  }
  // Acknowledged, then delivered as data with cbuuid_ as the sender, even on the paired device's
  // connection, where device payloads carry the default ID instead.
  return utunConnectionIncomingReceive(*this, in, true, [&](const UTunConnectionIncomingPayload& payload, uint32_t n) {
    utunConnectionIncomingDeliver(in, IncomingCall::kData, payload.data, cbuuid_, n, payload.compressed);
  });
}

bool HVXUTunConnection::_receiveProxiedIncoming(const IncomingMessage& in) {
  return utunConnectionIncomingReceive(*this, in, true, [&](const UTunConnectionIncomingPayload& payload, uint32_t n) {
    // The content may have been compressed before it was proxied and then again for the link,
    // hence the second pass; the compressed flag still describes the first.
    utunConnectionIncomingDeliver(in, IncomingCall::kMessage, utunConnectionIncomingDecompressedAgain(payload.data),
                                  cbuuid_, n, payload.compressed);
  });
}

// The messaging kinds reach the delegate wrapped in a dictionary: payload "dd", message UUID "U".
bool HVXUTunConnection::_receiveWrappedMessage(const IncomingMessage& in) {
  return utunConnectionIncomingReceive(*this, in, true, [&](const UTunConnectionIncomingPayload& payload, uint32_t n) {
    hvx::ValueDictionary wrapped;
    // A kind without data still reaches the delegate, as an empty dictionary. The UUID is added
    // only along with data.
    if (in.message->answers(HVXSocketPairProperty::kData)) {
      wrapped.set("dd", hvx::Value(utunConnectionIncomingDecompressedAgain(payload.data)));
      if (const auto& uuid = in.message->messageUUID()) wrapped.set("U", hvx::Value(*uuid));
    }
    auto encoded = QJEncodeDictionary(wrapped);
    // If encoding fails the delegate is still called, with empty data, because the message has
    // been acknowledged by this point.
    utunConnectionIncomingDeliver(in, IncomingCall::kMessage, encoded.value_or(hvx::Data{}), cbuuid_, n,
                                  payload.compressed);
  });
}

bool HVXUTunConnection::_receiveServiceMap(const HVXSocketPairServiceMapMessage* map) {
  if (!map) return true;
  QLLog("Got ServiceMapMessage reason %u serviceName %@ streamID %u", map->reason(), map->serviceName(),
        map->mappedStreamID());
  bool changed = false;
  // The peer announces which stream it uses for a service, so the mapping goes into the outgoing
  // map and this side can use the same stream for that name.
  if (outgoingServiceMap_) {
    outgoingServiceMap_->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(
        map->serviceName(), map->mappedStreamID(), remoteInstanceID_, &changed);
  }
  // Called after the mapping is stored. A new name goes to the back of the list, so if the limit
  // is exceeded an older name and its mappings are dropped, not this one.
  notePeerServiceName(map->serviceName());
  return true;
}

}  // namespace hvx::tunneldelivery
