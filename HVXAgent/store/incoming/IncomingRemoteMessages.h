#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/store/incoming/IncomingStorageDraining.h"
#include "platform/base/UniqueFunction.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class QLMessageContext;

namespace hvx::store {

struct DecodedIncomingPayloads;
class StoredCopyOffers;

// The daemon's receive path for messages from the server: the push entry (deferral before the
// first unlock, the server-storage branch), the admission checks (topic, block list, expiry,
// duplicate, registration update, recipient account), storage in the message store of the
// service's data-protection class, one message at a time per push topic, decryption or the
// attachment download, decoding, the non-messaging test and the hand-over of each payload to
// the clients. Every path that gives up on a message deletes its stored copy. Main queue.
class IncomingRemoteMessages : public std::enable_shared_from_this<IncomingRemoteMessages> {
 public:
  // Runs `block` after the earlier blocks of `key` (the pipeline's per-topic multi-queue); the
  // next one starts when the block calls its done callback or after the time-out.
  using Enqueue = std::function<void(hvx::UniqueFunction<void(std::function<void()> done)> block,
                                     double timeoutSeconds, const std::string& key)>;

  // Seconds a message of one topic may take before the next one starts: attachments, others.
  static constexpr double kAttachmentQueueTimeoutSeconds = 300.0;
  static constexpr double kMessageQueueTimeoutSeconds = 30.0;
  // How far in the past an expiry may lie before the message is dropped.
  static constexpr double kExpiryGraceSeconds = 5.0;
  // The pairing messages of the cloud wait this long; the power assertion is held a little longer.
  static constexpr double kNimbroPairingDelaySeconds = 30.0;
  static constexpr double kNimbroPairingAssertionSeconds = 35.0;
  static constexpr const char* kNimbroPairingTopic = "com.vexlo.private.ferrix.nimbropairing";

  // Decryption, attachments and duplicates are the shared IncomingMessageDecryption and
  // IncomingMessageGUIDs; `draining` may be null (never collecting).
  static std::shared_ptr<IncomingRemoteMessages> create(std::shared_ptr<IncomingStorageDraining> draining,
                                                        Enqueue enqueue);

  // The push entry: `deliveryFacts` the push connection's facts about the delivery.
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& deliveryFacts);

  // Checks, stores (without a storage GUID) and processes one message; the stored-message
  // replay calls it with the GUID of the stored copy.
  void _processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(
      const hvx::ValueDictionary& message, const std::optional<std::string>& topic,
      const std::optional<std::string>& fromID, const std::optional<std::string>& storedGuid,
      std::shared_ptr<QLMessageContext> messageContext);

  // Where the stored copies whose events reached the clients are noted; none by default.
  void setStoredCopyOffers(std::shared_ptr<StoredCopyOffers> offers) { copyOffers_ = std::move(offers); }

  // The first unlock: processes the messages that had to wait in memory because their class-D
  // store failed before it.
  void processMessagesWaitingForFirstUnlock();
  size_t messagesWaitingForFirstUnlock() const { return waitingForFirstUnlock_.size(); }

  IncomingRemoteMessages(std::shared_ptr<IncomingStorageDraining> draining, Enqueue enqueue);

 private:
  struct Message;
  struct Waiting {
    hvx::ValueDictionary message;
    std::string topic;
    std::optional<std::string> fromID;
    hvx::ValueDictionary deliveryFacts;
  };

  void storeFromServerStorage(const std::shared_ptr<Message>& message, const std::shared_ptr<HVXDService>& service,
                              uint64_t storageFlags);
  void deferUntilFirstUnlock(const hvx::ValueDictionary& message, const std::string& topic,
                             const std::optional<std::string>& fromID, const hvx::ValueDictionary& deliveryFacts);
  void afterStorage(const std::shared_ptr<Message>& message, const std::optional<std::string>& storageGuid,
                    bool stored);
  void stage2(const std::shared_ptr<Message>& message, std::function<void()> done);
  // Names the stored copy of `message` to the duplicate check of its decryption while the
  // result lives; null for a message without a stored copy.
  static std::shared_ptr<void> claimOpeningOfStoredCopy(const Message& message);
  void stage3(const std::shared_ptr<Message>& message, hvx::ValueDictionary topLevel, const std::function<void()>& done);

  const std::shared_ptr<IncomingStorageDraining> draining_;
  const Enqueue enqueue_;
  std::deque<Waiting> waitingForFirstUnlock_;
  std::shared_ptr<StoredCopyOffers> copyOffers_;
};

// The message context of a push: boosted, under the server's message id when the delivery facts
// name one. Pure.
std::shared_ptr<QLMessageContext> messageContextForDeliveryFacts(const hvx::ValueDictionary& deliveryFacts);

// The server-storage flags of a push ("H": 1 from storage, 2 the last stored one of its topic),
// those of the delivery facts joined in. Pure.
uint64_t storageFlagsOf(const hvx::ValueDictionary& message, const hvx::ValueDictionary& deliveryFacts);

// Whether an expiry (whole seconds since 1970; 0 or none: no expiry) has passed by more than
// the grace at `nowUnixTime`. Pure.
bool incomingMessageHasExpired(std::optional<double> expiryUnixTime, double nowUnixTime);

}  // namespace hvx::store
