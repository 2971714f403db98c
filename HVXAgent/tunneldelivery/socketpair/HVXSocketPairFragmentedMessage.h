#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

// The most fragments one message may be cut into: a peer's set above it is refused, and the
// sender never needs more (docs/formats.md, "Socket-pair messages").
inline constexpr uint32_t kHVXSocketPairMaxFragmentCount = 4096;

// Command 21: one piece of a message too long to go whole. The pieces of one message share its
// fragmented-message ID; joined in index order their payloads are the original's bytes.
class HVXSocketPairFragmentedMessage final : public HVXSocketPairMessage {
 public:
  static constexpr uint8_t kCommand = 21;
  HVXSocketPairFragmentedMessage() : HVXSocketPairMessage(kCommand) {}
  HVXSocketPairFragmentedMessage(uint32_t fragmentedMessageID, uint32_t fragmentIndex, uint32_t totalFragmentCount,
                                 hvx::Data data);

  uint32_t fragmentedMessageID() const { return fragmentedMessageID_; }
  uint32_t fragmentIndex() const { return fragmentIndex_; }
  uint32_t totalFragmentCount() const { return totalFragmentCount_; }

  // `bytes` cut into pieces of `fragmentSize` (the last one shorter); empty when `fragmentSize`
  // is 0, `bytes` is empty or more than kHVXSocketPairMaxFragmentCount pieces would be needed.
  static std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>>
  createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(std::span<const uint8_t> bytes,
                                                                               uint32_t fragmentedMessageID,
                                                                               uint32_t fragmentSize);
  // The message the pieces make, in any order; none unless they are one complete set (one ID,
  // one count, every index once) whose joined bytes decode as a message.
  static std::shared_ptr<HVXSocketPairMessage> createOriginalMessageFromFragmentedMessages(
      const std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>>& fragments);

 protected:
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;
  bool readField(uint8_t type, std::span<const uint8_t> value) override;
  bool isWellFormed() const override;

 private:
  uint32_t fragmentedMessageID_ = 0;
  uint32_t fragmentIndex_ = 0;
  uint32_t totalFragmentCount_ = 0;
  bool hasID_ = false;
  bool hasIndex_ = false;
};
