/*
 * Declares the message kinds that share one set of payload fields, together with a protobuf-bodied
 * kind and an application acknowledgement. The plain payload kinds are instances of one template,
 * so their encoding and answered properties live once in a common base and just the command number
 * varies. Each class serves both directions: a sender fills it through the long constructor and
 * underlyingData() then calls writeBody, while the decoder default-constructs it and fills it
 * field by field through readField. Through answeredProperties a kind tells a receiver which
 * accessors are meaningful for it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "platform/messaging/HVXProtobuf.h"

// The payload kinds of the message channel: a sequence number, a stream ID, the three flags,
// the peer-response identifier, the message UUID, a payload and an expiry date. One class per
// command; they differ only in the command they carry.
class HVXSocketPairPayloadMessage : public HVXSocketPairMessage {
 protected:
  HVXSocketPairPayloadMessage(uint8_t command, uint32_t sequenceNumber, uint16_t streamID, bool expectsPeerResponse,
                              bool wantsAppAck, bool compressed, std::optional<std::string> peerResponseIdentifier,
                              std::optional<std::string> messageUUID, hvx::Data data, std::optional<double> expiryDate);
  // Leaves the shared fields at zero, false or none for the decoder to fill, so a field missing
  // from a received body keeps that default.
  explicit HVXSocketPairPayloadMessage(uint8_t command) : HVXSocketPairMessage(command) {}
  // The mask 0x3ff covers the ten bits 1 << 0 to 1 << 9 of HVXSocketPairProperty, so answers() is
  // true for each of them even when the received body left the field out. A property added at 1 <<
  // 10 would need a wider mask.
  uint16_t answeredProperties() const override { return kAllPayloadProperties; }
  // There is no matching readField override: the base reader already handles the fields these
  // kinds share.
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
};

// Command feeds kCommand and both constructors, so the static number and the command() of an
// instance cannot drift apart. Two aliases with the same number would name the same type.
template <uint8_t Command>
class HVXSocketPairPayloadKind final : public HVXSocketPairPayloadMessage {
 public:
  static constexpr uint8_t kCommand = Command;
  // Must stay public and free of arguments, because socketPairEmptyKind creates the kind with
  // make_shared before any field is read.
  HVXSocketPairPayloadKind() : HVXSocketPairPayloadMessage(Command) {}
  HVXSocketPairPayloadKind(uint32_t sequenceNumber, uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck,
                           bool compressed, std::optional<std::string> peerResponseIdentifier,
                           std::optional<std::string> messageUUID, hvx::Data data, std::optional<double> expiryDate)
      : HVXSocketPairPayloadMessage(Command, sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                                    std::move(peerResponseIdentifier), std::move(messageUUID), std::move(data),
                                    expiryDate) {}
};

using HVXSocketPairDataMessage = HVXSocketPairPayloadKind<0>;
using HVXSocketPairDictionaryMessage = HVXSocketPairPayloadKind<6>;
using HVXSocketPairSessionInvitationMessage = HVXSocketPairPayloadKind<8>;
using HVXSocketPairSessionAcceptMessage = HVXSocketPairPayloadKind<9>;
using HVXSocketPairSessionDeclineMessage = HVXSocketPairPayloadKind<10>;
using HVXSocketPairSessionCancelMessage = HVXSocketPairPayloadKind<11>;
using HVXSocketPairSessionMessage = HVXSocketPairPayloadKind<12>;
using HVXSocketPairSessionEndMessage = HVXSocketPairPayloadKind<13>;
using HVXSocketPairSMSTextMessage = HVXSocketPairPayloadKind<14>;
using HVXSocketPairSMSTextDownloadMessage = HVXSocketPairPayloadKind<15>;
using HVXSocketPairSMSOutgoing = HVXSocketPairPayloadKind<16>;
using HVXSocketPairSMSDownloadOutgoing = HVXSocketPairPayloadKind<17>;
using HVXSocketPairSMSDeliveryReceipt = HVXSocketPairPayloadKind<18>;
using HVXSocketPairSMSReadReceipt = HVXSocketPairPayloadKind<19>;
using HVXSocketPairSMSFailure = HVXSocketPairPayloadKind<20>;
using HVXSocketPairProxyOutgoingNuvoMessage = HVXSocketPairPayloadKind<25>;
using HVXSocketPairProxyIncomingNuvoMessage = HVXSocketPairPayloadKind<26>;
using HVXSocketPairTextMessage = HVXSocketPairPayloadKind<27>;
using HVXSocketPairDeliveryReceipt = HVXSocketPairPayloadKind<28>;
using HVXSocketPairReadReceipt = HVXSocketPairPayloadKind<29>;
using HVXSocketPairAttachmentMessage = HVXSocketPairPayloadKind<30>;
using HVXSocketPairPlayedReceipt = HVXSocketPairPayloadKind<31>;
using HVXSocketPairSavedReceipt = HVXSocketPairPayloadKind<32>;
using HVXSocketPairReflectedDeliveryReceipt = HVXSocketPairPayloadKind<33>;
using HVXSocketPairGenericCommandMessage = HVXSocketPairPayloadKind<34>;
using HVXSocketPairGenericGroupMessageCommand = HVXSocketPairPayloadKind<35>;
using HVXSocketPairLocationShareOfferCommand = HVXSocketPairPayloadKind<36>;
using HVXSocketPairErrorMessage = HVXSocketPairPayloadKind<38>;

// Command 3: the payload fields with a protobuf body (its bytes travel as the payload).
class HVXSocketPairProtobufMessage final : public HVXSocketPairMessage {
 public:
  // Must equal the case label that creates this kind in socketPairEmptyMessageForCommand;
  // otherwise received messages of this command would become another kind.
  static constexpr uint8_t kCommand = 3;
  HVXSocketPairProtobufMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairProtobufMessage(uint32_t sequenceNumber, uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck,
                               bool compressed, std::optional<std::string> peerResponseIdentifier,
                               std::optional<std::string> messageUUID, std::optional<double> expiryDate,
                               const HVXProtobuf& protobuf);
  int64_t type() const { return type_; }
  bool isResponse() const { return isResponse_; }
  // The protobuf as it travelled: its bytes (none when it had none), type and response flag.
  HVXProtobuf protobuf() const;

 protected:
  uint16_t answeredProperties() const override { return kAllPayloadProperties; }
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  // The base reader has no case for the protobuf type and response fields and would skip them as
  // unknown, so this kind needs a reader of its own.
  bool readField(uint8_t type, std::span<const uint8_t> value) override;

 private:
  int64_t type_ = 0;
  bool isResponse_ = false;
  // data_ is an empty buffer both when there were no protobuf bytes and when there were zero of
  // them, so that difference needs a flag of its own.
  bool hasProtobufData_ = false;
};

// Command 7: an application-level acknowledgement; only a sequence number, a stream ID and the
// peer-response identifier.
class HVXSocketPairAppAckMessage final : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 7;
  HVXSocketPairAppAckMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairAppAckMessage(uint32_t sequenceNumber, uint16_t streamID,
                             std::optional<std::string> peerResponseIdentifier);

 protected:
  // The base answers no property at all, so the few this kind carries have to be declared here or
  // receivers would fall back to their own defaults.
  uint16_t answeredProperties() const override;
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
};
