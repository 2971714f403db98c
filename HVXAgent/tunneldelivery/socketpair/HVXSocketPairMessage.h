#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

class HVXLocalDeliveryMessage;

namespace hvx::tunneldelivery {
class SocketPairFieldWriter;
}

// Field types of socket-pair bodies (docs/formats.md, "Socket-pair messages"). A kind writes
// the fields it carries; a reader ignores types it does not know and refuses a repeated one.
enum HVXSocketPairFieldType : uint8_t {
  kHVXSocketPairFieldSequenceNumber = 1,
  kHVXSocketPairFieldStreamID = 2,
  kHVXSocketPairFieldTopic = 3,
  kHVXSocketPairFieldFlags = 4,
  kHVXSocketPairFieldPeerResponseIdentifier = 5,
  kHVXSocketPairFieldMessageUUID = 6,
  kHVXSocketPairFieldExpiryDate = 7,
  kHVXSocketPairFieldData = 8,  // always in the long form (0x88)
  kHVXSocketPairFieldProtobufType = 9,
  kHVXSocketPairFieldProtobufIsResponse = 10,
  kHVXSocketPairFieldFragmentedMessageID = 11,
  kHVXSocketPairFieldFragmentIndex = 12,
  kHVXSocketPairFieldTotalFragmentCount = 13,
  kHVXSocketPairFieldOTRVersion = 14,
  kHVXSocketPairFieldOTRFlags = 15,
  kHVXSocketPairFieldProtectionClass = 16,
  kHVXSocketPairFieldPriority = 17,
  kHVXSocketPairFieldHandshakeVersion = 18,
  kHVXSocketPairFieldServiceMapReason = 19,
  kHVXSocketPairFieldMappedStreamID = 20,
  kHVXSocketPairFieldServiceName = 21,
};

// The optional properties a received message may answer; a reader asks `answers` before it reads
// one and uses its own default otherwise.
enum class HVXSocketPairProperty : uint16_t {
  kSequenceNumber = 1 << 0,
  kStreamID = 1 << 1,
  kTopic = 1 << 2,
  kData = 1 << 3,
  kCompressed = 1 << 4,
  kMessageUUID = 1 << 5,
  kPeerResponseIdentifier = 1 << 6,
  kExpectsPeerResponse = 1 << 7,
  kWantsAppAck = 1 << 8,
  kExpiryDate = 1 << 9,
};

// Bits of the flags field.
inline constexpr uint8_t kHVXSocketPairFlagExpectsPeerResponse = 0x01;
inline constexpr uint8_t kHVXSocketPairFlagWantsAppAck = 0x02;
inline constexpr uint8_t kHVXSocketPairFlagCompressed = 0x04;

// The largest body a reader accepts from any peer: above every message a connection writes whole
// (docs/formats.md). The default paired device's connection has its owner's tighter limit.
inline constexpr uint32_t kHVXSocketPairMaxBodyLength = 16u * 1024 * 1024;

// One message of the paired-device message channel: an 8-byte header (command u8, flags u8,
// reserved u16, body length u32 big-endian) and a body of typed fields. Messages are built on
// one queue and then handed on; no lock.
class HVXSocketPairMessage {
 public:
  virtual ~HVXSocketPairMessage() = default;
  HVXSocketPairMessage(const HVXSocketPairMessage&) = default;
  HVXSocketPairMessage& operator=(const HVXSocketPairMessage&) = delete;

  uint8_t command() const { return command_; }

  // The local-delivery message this one was made from; held weakly (it holds this message).
  std::shared_ptr<HVXLocalDeliveryMessage> context() const { return context_.lock(); }
  void setContext(const std::shared_ptr<HVXLocalDeliveryMessage>& context) { context_ = context; }
  const std::optional<std::string>& topic() const { return topic_; }
  void setTopic(std::optional<std::string> topic) { topic_ = std::move(topic); }
  bool cancelled() const { return cancelled_; }
  void setCancelled(bool cancelled) { cancelled_ = cancelled; }
  // Received: whether the message came out of an encrypted OTR envelope (only then is it known
  // to be the paired device's own).
  bool openedFromEncryptedEnvelope() const { return openedFromEncryptedEnvelope_; }
  void setOpenedFromEncryptedEnvelope(bool opened) { openedFromEncryptedEnvelope_ = opened; }
  // With it set, the topic travels in the body.
  bool useDynamicServiceName() const { return useDynamicServiceName_; }
  void setUseDynamicServiceName(bool use) { useDynamicServiceName_ = use; }

  // Whether this kind carries `property`; the accessors below answer zero, NO or none otherwise.
  bool answers(HVXSocketPairProperty property) const {
    return (answeredProperties() & static_cast<uint16_t>(property)) != 0;
  }

  // The fields a kind may carry; a kind that does not carry one answers zero, NO or none.
  uint32_t sequenceNumber() const { return sequenceNumber_; }
  void setSequenceNumber(uint32_t sequenceNumber) { sequenceNumber_ = sequenceNumber; }
  uint16_t streamID() const { return streamID_; }
  void setStreamID(uint16_t streamID) { streamID_ = streamID; }
  const hvx::Data& data() const { return data_; }
  bool compressed() const { return compressed_; }
  bool expectsPeerResponse() const { return expectsPeerResponse_; }
  bool wantsAppAck() const { return wantsAppAck_; }
  const std::optional<std::string>& messageUUID() const { return messageUUID_; }
  const std::optional<std::string>& peerResponseIdentifier() const { return peerResponseIdentifier_; }
  std::optional<double> expiryDate() const { return expiryDate_; }

  // The encoded message, header included.
  hvx::Data underlyingData() const;
  // Its length, counted without making it.
  size_t underlyingDataLength() const;

  static constexpr size_t headerDataSize() { return 8; }
  // The body length a header announces; 0 for fewer than headerDataSize() bytes.
  static uint32_t dataLengthFromHeaderData(std::span<const uint8_t> header);
  // The message of one frame; none for a header of another size, a body of another length than
  // the header announces, a command without a kind here, or a body its kind refuses.
  static std::shared_ptr<HVXSocketPairMessage> messageWithHeaderDataData(std::span<const uint8_t> header,
                                                                         std::span<const uint8_t> body);
  // The message of one whole encoding (header and body, nothing after it); none as above.
  static std::shared_ptr<HVXSocketPairMessage> messageWithData(std::span<const uint8_t> bytes);

 protected:
  explicit HVXSocketPairMessage(uint8_t command) : command_(command) {}

  // The properties of HVXSocketPairProperty this kind answers, OR-ed.
  virtual uint16_t answeredProperties() const { return 0; }
  static constexpr uint16_t kAllPayloadProperties = 0x3ff;

  // The kind's own fields; the topic is written before them.
  virtual void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const = 0;
  // One field read back; false refuses the message. This one reads the shared fields.
  virtual bool readField(uint8_t type, std::span<const uint8_t> value);
  // After the last field: false when a field the kind needs is missing or out of range.
  virtual bool isWellFormed() const { return true; }

  // Writers of the shared fields, for the kinds.
  void writeSequenceAndStream(hvx::tunneldelivery::SocketPairFieldWriter& writer) const;
  void writeFlags(hvx::tunneldelivery::SocketPairFieldWriter& writer) const;
  void writeText(hvx::tunneldelivery::SocketPairFieldWriter& writer, uint8_t type,
                 const std::optional<std::string>& text) const;
  void writeData(hvx::tunneldelivery::SocketPairFieldWriter& writer) const;

  uint32_t sequenceNumber_ = 0;
  uint16_t streamID_ = 0;
  hvx::Data data_;
  bool compressed_ = false;
  bool expectsPeerResponse_ = false;
  bool wantsAppAck_ = false;
  std::optional<std::string> messageUUID_;
  std::optional<std::string> peerResponseIdentifier_;
  std::optional<double> expiryDate_;

 private:
  // The topic when it travels, then the kind's fields.
  void writeFields(hvx::tunneldelivery::SocketPairFieldWriter& writer) const;

  friend struct HVXSocketPairMessageDecoder;
  uint8_t command_;
  std::weak_ptr<HVXLocalDeliveryMessage> context_;
  std::optional<std::string> topic_;
  bool cancelled_ = false;
  bool openedFromEncryptedEnvelope_ = false;
  bool useDynamicServiceName_ = false;
};
