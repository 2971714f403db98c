/*
 * Describes an envelope message that carries another message's encoding along with the values that
 * say how it was wrapped. The shared fields sit in the base class and just the envelope's own are
 * added here.
 */
#pragma once

#include <cstdint>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

// Command 24: a message wrapped for an OTR session. `data` is the inner message's encoding,
// sealed when `encrypted` is YES.
class HVXSocketPairOTRMessage final : public HVXSocketPairMessage {
 public:
  // Has to match the label 24 in the decoder's switch; 23 creates a different kind.
  static constexpr uint8_t kCommand = 24;
  HVXSocketPairOTRMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairOTRMessage(uint8_t version, bool encrypted, bool shouldEncrypt, uint32_t protectionClass,
                          uint16_t streamID, uint16_t priority, uint32_t sequenceNumber, hvx::Data data);

  uint8_t version() const { return version_; }
  bool encrypted() const { return encrypted_; }
  bool shouldEncrypt() const { return shouldEncrypt_; }
  uint32_t protectionClass() const { return protectionClass_; }
  uint16_t priority() const { return priority_; }
  // A constant: no field of the envelope carries this value.
  bool fileXfer() const { return false; }

 protected:
  uint16_t answeredProperties() const override;
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;

 private:
  // These defaults also stand for fields missing from a received body, since this kind does not
  // override isWellFormed to require them.
  uint8_t version_ = 0;
  bool encrypted_ = false;
  bool shouldEncrypt_ = false;
  uint32_t protectionClass_ = 0;
  uint16_t priority_ = 0;
};
