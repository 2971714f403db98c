#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"
#include "platform/messages/AtomicProperty.h"
#include "platform/messages/HVXMessage.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

class HVXPeerMessage;

// A fan-out chunk: one message to many destination tokens in one push command. What all
// destinations share stands once at the top of the body, and each destination is one entry of
// "dtl" (HVXPeerAggregatableMessage) that keeps its own callbacks; the per-token answers of the
// server become per-destination results. Body keys: docs/formats.md, "Push messages".
//
// Its own properties may be read and written from any queue; the response path never changes
// the entry set or the pending tokens in place, it stores changed copies. Entries are filled on
// the delivery controller's queue and answered on the main queue, where the delivery runs.
class HVXPeerAggregateMessage : public HVXMessage, public std::enable_shared_from_this<HVXPeerAggregateMessage> {
 public:
  using Entry = std::shared_ptr<HVXPeerAggregatableMessage>;
  using Entries = std::vector<Entry>;  // a set: no order is promised
  using Tokens = std::set<hvx::Data>;

  // wantsResponse YES.
  HVXPeerAggregateMessage();
  HVXPeerAggregateMessage(const HVXPeerAggregateMessage&) = default;
  // As above with highPriority (a chunk that is not high priority gets the peer message's
  // normal timeout, 1200 s) and chunk number 1.
  static std::shared_ptr<HVXPeerAggregateMessage> initWithHighPriority(bool highPriority);
  // The chunk of a prepared peer message: its priority, timeout (the peer message's own when high
  // priority, else 1200 s), sender, message ID, fire-and-forget, wantsResponse, topic, additional
  // dictionary, encryption type, wantsMultipleResponses (= its wantsResponse), priority,
  // delivery-status context, userInfo, serviceData and clientInfo; chunk number 1, the service
  // and identity given. Not its expiration date, destination fields or callbacks.
  static std::shared_ptr<HVXPeerAggregateMessage> initWithPeerMessageServiceFromIdentityMaxSize(
      const HVXPeerMessage& peerMessage, std::optional<std::string> service, std::optional<hvx::Data> fromIdentity,
      uint64_t maxSize);

  // A copy with sets of its own (the same entries).
  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXPeerAggregateMessage"; }
  // The base's keys, then "dtl".
  std::vector<std::string> requiredKeys() const override;
  std::optional<hvx::ValueDictionary> messageBody() const override;

  // ---- filling ----
  // currentSize + the entry's size <= maxSize, as unsigned 64-bit numbers.
  bool hasSpaceForAggregatableMessage(const HVXPeerAggregatableMessage& entry) const;
  // Adds the entry (without testing the space: the caller does), its token to the pending set
  // when several responses are wanted, and its size to currentSize. Always true.
  bool addAggregatableMessage(Entry entry);
  // Empties the entry set; currentSize stays. Always true.
  bool removeAllAggregatableMessages();

  // ---- answers ----
  // Every entry's ackBlock with this chunk, then hasRecivedVPSDAck.
  void callAllAckBlocks();
  // Every entry's completion with the code and error as given.
  void callAllIndividualCompletionBlocksWithResponseCodeAndError(int64_t responseCode,
                                                                 const std::optional<HVXError>& error);
  void clearAllPendingResponseTokens();
  // One token's answer completes its entry once (the result classified: 0, 1, 1002 and 1003
  // succeed; 7000 rate limited; 5032 a bad signature, after which the peer lookup forgets the
  // destination's tokens; any other code fails); a token not pending is ignored. No token: every
  // remaining entry completes with the code and error as given and nothing stays pending. The
  // first answer runs the acknowledgements when they have not run.
  void noteResponseForTokenWithResponseAndError(const std::optional<hvx::Data>& token, int64_t responseCode,
                                                const std::optional<HVXError>& error) override;
  bool expectingMoreResponses() const override { return !pendingResponseTokens().empty(); }
  void logFailureInfo() const override;

  // ---- properties ----
  std::optional<std::string> sourcePeerID() const { return sourcePeerID_.get(); }
  void setSourcePeerID(std::optional<std::string> uri) { sourcePeerID_.set(std::move(uri)); }
  std::optional<std::string> encryptionType() const { return encryptionType_.get(); }
  void setEncryptionType(std::optional<std::string> type) { encryptionType_.set(std::move(type)); }
  std::optional<std::string> messageID() const { return messageID_.get(); }
  void setMessageID(std::optional<std::string> id) { messageID_.set(std::move(id)); }
  std::optional<std::string> targetService() const { return targetService_.get(); }
  void setTargetService(std::optional<std::string> service) { targetService_.set(std::move(service)); }
  std::optional<int64_t> priority() const { return priority_.get(); }
  void setPriority(std::optional<int64_t> priority) { priority_.set(priority); }
  std::optional<hvx::Date> expirationDate() const { return expirationDate_.get(); }
  void setExpirationDate(std::optional<hvx::Date> date) { expirationDate_.set(date); }
  std::optional<hvx::Data> fromIdentity() const { return fromIdentity_.get(); }
  void setFromIdentity(std::optional<hvx::Data> identity) { fromIdentity_.set(std::move(identity)); }
  std::optional<hvx::ValueDictionary> additionalDictionary() const { return additionalDictionary_.get(); }
  void setAdditionalDictionary(std::optional<hvx::ValueDictionary> entries) {
    additionalDictionary_.set(std::move(entries));
  }
  Entries individualPeerMessages() const { return individualPeerMessages_.get(); }
  void setIndividualPeerMessages(Entries entries) { individualPeerMessages_.set(std::move(entries)); }
  Tokens pendingResponseTokens() const { return pendingResponseTokens_.get(); }
  void setPendingResponseTokens(Tokens tokens) { pendingResponseTokens_.set(std::move(tokens)); }
  int64_t maxSize() const { return maxSize_.get(); }
  void setMaxSize(int64_t size) { maxSize_.set(size); }
  int64_t currentSize() const { return currentSize_.get(); }
  void setCurrentSize(int64_t size) { currentSize_.set(size); }
  bool fireAndForget() const { return fireAndForget_.get(); }
  void setFireAndForget(bool value) { fireAndForget_.set(value); }
  bool hasRecivedVPSDAck() const { return hasRecivedVPSDAck_.get(); }
  void setHasRecivedVPSDAck(bool value) { hasRecivedVPSDAck_.set(value); }
  std::optional<int64_t> chunkNumber() const { return chunkNumber_.get(); }
  void setChunkNumber(std::optional<int64_t> number) { chunkNumber_.set(number); }
  bool isFinalMessage() const { return isFinalMessage_.get(); }
  void setIsFinalMessage(bool value) { isFinalMessage_.set(value); }

 private:
  // The error of one destination's answer, or none when it succeeded.
  std::optional<HVXError> processResponse(const HVXPeerAggregatableMessage& entry,
                                          const std::optional<HVXError>& deliveryError, int64_t resultCode) const;

  hvx::AtomicProperty<std::optional<std::string>> sourcePeerID_;
  hvx::AtomicProperty<std::optional<std::string>> encryptionType_;
  hvx::AtomicProperty<std::optional<std::string>> messageID_;
  hvx::AtomicProperty<std::optional<std::string>> targetService_;
  hvx::AtomicProperty<std::optional<int64_t>> priority_;
  hvx::AtomicProperty<std::optional<hvx::Date>> expirationDate_;
  hvx::AtomicProperty<std::optional<hvx::Data>> fromIdentity_;
  hvx::AtomicProperty<std::optional<hvx::ValueDictionary>> additionalDictionary_;
  hvx::AtomicProperty<Entries> individualPeerMessages_;
  hvx::AtomicProperty<Tokens> pendingResponseTokens_;
  hvx::AtomicProperty<int64_t> maxSize_;
  hvx::AtomicProperty<int64_t> currentSize_;
  hvx::AtomicProperty<bool> fireAndForget_;
  hvx::AtomicProperty<bool> hasRecivedVPSDAck_;
  hvx::AtomicProperty<std::optional<int64_t>> chunkNumber_;
  hvx::AtomicProperty<bool> isFinalMessage_;
};
