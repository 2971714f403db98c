#pragma once

#include <cstdint>
#include <string>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

// The channel's own messages: the greeting, acknowledgements, the service map and the two
// envelopes. Each reads only its own fields and passes over the shared ones it does not carry.

// Command 4: the first frame each side writes on a new socket; names the channel version.
class HVXSocketPairHandshake final : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 4;
  HVXSocketPairHandshake() : HVXSocketPairMessage(kCommand) {}
  explicit HVXSocketPairHandshake(uint32_t versionNumber) : HVXSocketPairMessage(kCommand), versionNumber_(versionNumber) {}
  uint32_t versionNumber() const { return versionNumber_; }

 protected:
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override { return hasVersion_; }

 private:
  uint32_t versionNumber_ = 0;
  bool hasVersion_ = false;
};

// Commands 1 and 37: the sequence number of a message the other side handled, or dropped as
// expired.
class HVXSocketPairSequenceAckMessage : public HVXSocketPairMessage {
 protected:
  HVXSocketPairSequenceAckMessage(uint8_t command, uint32_t sequenceNumber) : HVXSocketPairMessage(command) {
    sequenceNumber_ = sequenceNumber;
    hasSequenceNumber_ = true;
  }
  explicit HVXSocketPairSequenceAckMessage(uint8_t command) : HVXSocketPairMessage(command) {}
  uint16_t answeredProperties() const override { return static_cast<uint16_t>(HVXSocketPairProperty::kSequenceNumber); }
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override { return hasSequenceNumber_; }

 private:
  bool hasSequenceNumber_ = false;
};

class HVXSocketPairAckMessage final : public HVXSocketPairSequenceAckMessage {
 public:
  static constexpr uint8_t kCommand = 1;
  HVXSocketPairAckMessage() : HVXSocketPairSequenceAckMessage(kCommand) {}
  explicit HVXSocketPairAckMessage(uint32_t sequenceNumber) : HVXSocketPairSequenceAckMessage(kCommand, sequenceNumber) {}
};

class HVXSocketPairExpiredAckMessage final : public HVXSocketPairSequenceAckMessage {
 public:
  static constexpr uint8_t kCommand = 37;
  HVXSocketPairExpiredAckMessage() : HVXSocketPairSequenceAckMessage(kCommand) {}
  explicit HVXSocketPairExpiredAckMessage(uint32_t sequenceNumber)
      : HVXSocketPairSequenceAckMessage(kCommand, sequenceNumber) {}
};

// Command 39: tells the other side which stream ID stands for a service name from now on.
class HVXSocketPairServiceMapMessage final : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 39;
  HVXSocketPairServiceMapMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairServiceMapMessage(uint32_t reason, uint16_t mappedStreamID, std::string serviceName);
  uint32_t reason() const { return reason_; }
  uint16_t mappedStreamID() const { return mappedStreamID_; }
  const std::string& serviceName() const { return serviceName_; }

 protected:
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override { return hasReason_ && hasMappedStreamID_ && hasServiceName_; }

 private:
  uint32_t reason_ = 0;
  uint16_t mappedStreamID_ = 0;
  std::string serviceName_;
  bool hasReason_ = false;
  bool hasMappedStreamID_ = false;
  bool hasServiceName_ = false;
};

// Command 5: a message sealed to the other device's public key; `data` is the sealed bytes.
class HVXSocketPairEncryptedMessage final : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 5;
  HVXSocketPairEncryptedMessage() : HVXSocketPairMessage(kCommand) {}
  explicit HVXSocketPairEncryptedMessage(hvx::Data data);

 protected:
  uint16_t answeredProperties() const override { return static_cast<uint16_t>(HVXSocketPairProperty::kData); }
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override { return hasData_; }

 private:
  bool hasData_ = false;
};

// Command 23: a message wrapped for a per-topic OTR session. `data` is the inner message's
// encoding, sealed when `encrypted` is YES.
class HVXSocketPairOTREncryptedMessage final : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 23;
  HVXSocketPairOTREncryptedMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairOTREncryptedMessage(uint8_t version, bool encrypted, uint16_t streamID, uint16_t priority,
                                   uint32_t sequenceNumber, bool fileXfer, hvx::Data data);

  uint8_t version() const { return version_; }
  bool encrypted() const { return encrypted_; }
  // A per-topic session is not filed under a protection class.
  uint32_t protectionClass() const { return 0; }
  uint16_t priority() const { return priority_; }
  bool fileXfer() const { return fileXfer_; }

 protected:
  uint16_t answeredProperties() const override;
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override { return hasVersion_ && hasData_; }

 private:
  uint8_t version_ = 0;
  bool encrypted_ = false;
  uint16_t priority_ = 0;
  bool fileXfer_ = false;
  bool hasVersion_ = false;
  bool hasData_ = false;
};
