#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

class HVXPeerAggregateMessage;

// One destination of a fan-out chunk: its token, session token, URI and payload, and the
// callbacks of that destination. A plain value object (copying copies, the callbacks shared);
// the fan-out holds its entries by pointer, so one entry completes once whichever copy of the
// chunk hears its answer. Main queue, like the chunk.
class HVXPeerAggregatableMessage {
 public:
  // Called when the push server takes the chunk (with the chunk).
  using AckBlock = std::function<void(const std::shared_ptr<HVXPeerAggregateMessage>& message)>;
  // Called once with this destination's result code and error.
  using CompletionBlock = std::function<void(int64_t responseCode, const std::optional<HVXError>& error)>;

  HVXPeerAggregatableMessage() = default;
  // `wantsDeliveryStatus` is kept as YES when true and left unset when false.
  HVXPeerAggregatableMessage(std::optional<hvx::Data> targetToken, std::optional<hvx::Data> sessionToken,
                             std::optional<std::string> targetPeerID, std::optional<hvx::Data> encryptedData,
                             bool wantsDeliveryStatus, AckBlock ackBlock, CompletionBlock completionBlock);
  static std::shared_ptr<HVXPeerAggregatableMessage>
  initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
      std::optional<hvx::Data> targetToken, std::optional<hvx::Data> sessionToken,
      std::optional<std::string> targetPeerID, std::optional<hvx::Data> encryptedData, bool wantsDeliveryStatus,
      AckBlock ackBlock, CompletionBlock completionBlock);
  std::shared_ptr<HVXPeerAggregatableMessage> copy() const {
    return std::make_shared<HVXPeerAggregatableMessage>(*this);
  }

  // The entry on the wire: "t", "sT", "tP", "P" (each missing one warned about and left out),
  // then "D" when delivery status is wanted.
  hvx::ValueDictionary dictionaryRepresentation() const;
  // Bytes of the payload, token and session token plus the URI's UTF-8 bytes; key names and
  // encoding overhead are not counted.
  uint64_t sizeOfKeysWithValues() const;

  const std::optional<hvx::Data>& targetToken() const { return targetToken_; }
  void setTargetToken(std::optional<hvx::Data> token) { targetToken_ = std::move(token); }
  const std::optional<hvx::Data>& targetSessionToken() const { return targetSessionToken_; }
  void setTargetSessionToken(std::optional<hvx::Data> token) { targetSessionToken_ = std::move(token); }
  const std::optional<std::string>& targetPeerID() const { return targetPeerID_; }
  void setTargetPeerID(std::optional<std::string> uri) { targetPeerID_ = std::move(uri); }
  const std::optional<hvx::Data>& encryptedData() const { return encryptedData_; }
  void setEncryptedData(std::optional<hvx::Data> data) { encryptedData_ = std::move(data); }
  const std::optional<bool>& wantsDeliveryStatus() const { return wantsDeliveryStatus_; }
  void setWantsDeliveryStatus(std::optional<bool> wants) { wantsDeliveryStatus_ = wants; }
  const AckBlock& ackBlock() const { return ackBlock_; }
  void setAckBlock(AckBlock block) { ackBlock_ = std::move(block); }
  const CompletionBlock& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }

 private:
  std::optional<hvx::Data> targetToken_;
  std::optional<hvx::Data> targetSessionToken_;
  std::optional<std::string> targetPeerID_;
  std::optional<hvx::Data> encryptedData_;
  std::optional<bool> wantsDeliveryStatus_;
  AckBlock ackBlock_;
  CompletionBlock completionBlock_;
};
