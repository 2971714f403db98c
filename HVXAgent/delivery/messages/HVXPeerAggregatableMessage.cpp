/*
 * Builds one destination's entry and turns it into its wire dictionary or a byte count. Fields are
 * optional throughout, and an absent one never stops either operation: the dictionary leaves it
 * out with a warning for the four main keys, and the count adds nothing. The callbacks are merely
 * stored here and take no part in either result.
 */
#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"

#include "HVXAgent/delivery/messages/PeerMessageBody.h"

HVXPeerAggregatableMessage::HVXPeerAggregatableMessage(std::optional<hvx::Data> targetToken,
                                                       std::optional<hvx::Data> sessionToken,
                                                       std::optional<std::string> targetPeerID,
                                                       std::optional<hvx::Data> encryptedData,
                                                       bool wantsDeliveryStatus, AckBlock ackBlock,
                                                       CompletionBlock completionBlock)
    : targetToken_(std::move(targetToken)),
      targetSessionToken_(std::move(sessionToken)),
      targetPeerID_(std::move(targetPeerID)),
      encryptedData_(std::move(encryptedData)),
      ackBlock_(std::move(ackBlock)),
      completionBlock_(std::move(completionBlock)) {
  // False is left unset rather than stored, which keeps "D" out of the dictionary altogether.
  if (wantsDeliveryStatus) wantsDeliveryStatus_ = true;
}

std::shared_ptr<HVXPeerAggregatableMessage>
HVXPeerAggregatableMessage::initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
    std::optional<hvx::Data> targetToken, std::optional<hvx::Data> sessionToken,
    std::optional<std::string> targetPeerID, std::optional<hvx::Data> encryptedData, bool wantsDeliveryStatus,
    AckBlock ackBlock, CompletionBlock completionBlock) {
  return std::make_shared<HVXPeerAggregatableMessage>(std::move(targetToken), std::move(sessionToken),
                                                      std::move(targetPeerID), std::move(encryptedData),
                                                      wantsDeliveryStatus, std::move(ackBlock),
                                                      std::move(completionBlock));
}

hvx::ValueDictionary HVXPeerAggregatableMessage::dictionaryRepresentation() const {
  using hvx::delivery::kPeerMessageLog;
  using hvx::delivery::warnMissingKey;
  hvx::ValueDictionary entry;
  // Room for the four main keys and the optional "D".
  entry.reserve(5);
  if (targetToken_) {
    entry.set("t", *targetToken_);
  } else {
    // A missing value is not an error to the caller: the entry is still returned, just without
    // this key. The three checks below behave alike.
    warnMissingKey(kPeerMessageLog, "t", "dictionary");
  }
  if (targetSessionToken_) {
    entry.set("sT", *targetSessionToken_);
  } else {
    warnMissingKey(kPeerMessageLog, "sT", "dictionary");
  }
  if (targetPeerID_) {
    entry.set("tP", *targetPeerID_);
  } else {
    warnMissingKey(kPeerMessageLog, "tP", "dictionary");
  }
  if (encryptedData_) {
    entry.set("P", *encryptedData_);
  } else {
    warnMissingKey(kPeerMessageLog, "P", "dictionary");
  }
  // Writes the stored value, so a false given through setWantsDeliveryStatus does appear as "D";
  // only an unset one is omitted, and without a warning.
  if (wantsDeliveryStatus_) entry.set("D", *wantsDeliveryStatus_);
  return entry;
}

// A 100-byte payload, two 32-byte tokens and a 20-byte URI give 184. The delivery-status flag is
// not counted, so the encoded entry is larger than this number.
uint64_t HVXPeerAggregatableMessage::sizeOfKeysWithValues() const {
  uint64_t size = 0;
  if (encryptedData_) size += encryptedData_->size();
  if (targetToken_) size += targetToken_->size();
  if (targetSessionToken_) size += targetSessionToken_->size();
  if (targetPeerID_) size += targetPeerID_->size();  // std::string holds UTF-8: its size is the byte count
  return size;
}
