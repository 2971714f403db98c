#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "platform/resourcetransfer/ResourceTransferFields.h"

// Field types of the resource-transfer kind (docs/formats.md, "Socket-pair messages").
enum HVXSocketPairResourceTransferFieldType : uint8_t {
  kHVXSocketPairFieldResourceTransferType = 22,
  kHVXSocketPairFieldByteOffset = 23,
  kHVXSocketPairFieldCancelReason = 24,
  kHVXSocketPairFieldTotalSize = 25,
  kHVXSocketPairFieldResourceMetadata = 26,  // long form: the metadata dictionary's encoding
};

// Command 22: one message of a file's transfer to the other device. A start (type 1) also
// carries the file's total size and, when it has any, its metadata; a piece (0) its bytes at
// `byteOffset`; a resume request (2) the next byte wanted in `byteOffset`; a cancel (3) a reason.
class HVXSocketPairResourceTransferMessage : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 22;
  HVXSocketPairResourceTransferMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairResourceTransferMessage(uint8_t type, uint32_t sequenceNumber, uint16_t streamID,
                                       std::optional<std::string> messageUUID, uint64_t byteOffset, hvx::Data data);

  // The replies of a receiving side; both go without a sequence number (0).
  static std::shared_ptr<HVXSocketPairResourceTransferMessage> resumeMessageWithSequenceNumberStreamIDMessageUUIDNextByteOffset(
      uint32_t sequenceNumber, uint16_t streamID, const std::string& messageUUID, uint64_t nextByteOffset);
  static std::shared_ptr<HVXSocketPairResourceTransferMessage> cancelMessageWithSequenceNumberStreamIDMessageUUIDCancelReason(
      uint32_t sequenceNumber, uint16_t streamID, const std::string& messageUUID, uint8_t cancelReason);

  uint8_t type() const { return type_; }
  uint64_t byteOffset() const { return byteOffset_; }
  uint8_t cancelReason() const { return cancelReason_; }
  const std::optional<uint64_t>& totalSize() const { return totalSize_; }
  const std::optional<hvx::Data>& metadata() const { return metadata_; }
  void setStartFields(uint64_t totalSize, std::optional<hvx::Data> metadata);
  void setFlags(bool expectsPeerResponse, bool wantsAppAck, std::optional<std::string> peerResponseIdentifier);

  // What the receiver reads of it; the data is borrowed from this message.
  platform::ResourceTransferFields fields() const;

 protected:
  uint16_t answeredProperties() const override;
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override;

 private:
  uint8_t type_ = 0;
  // A message read without a sequence number answers none (its transfer is then not delivered).
  bool hasSequenceNumber_ = false;
  uint64_t byteOffset_ = 0;
  uint8_t cancelReason_ = 0;
  bool hasType_ = false;
  std::optional<uint64_t> totalSize_;
  std::optional<hvx::Data> metadata_;
};
