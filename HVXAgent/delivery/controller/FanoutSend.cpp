/*
 * Carries one queued send to its devices: it settles where the payload travels, selects the
 * devices and packs an entry for each into aggregate chunks that go to the controller. Data to
 * encrypt is encrypted per device first, and a result that is too large leaves the chunks for an
 * attachment upload. processed_ counts devices towards total_, and reaching it releases the final
 * chunk. Separately, pendingSend_ and pendingAck_ hold a GUID per open device, and emptying them
 * triggers the caller's final or interim report.
 */
#include "HVXAgent/delivery/controller/FanoutSend.h"

#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"
#include "HVXAgent/delivery/controller/DeliverySendErrors.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXEncryptionType.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("Delivery");
// Encryption for a destination token always runs on the urgent queue.
constexpr int64_t kEncryptionPriority = 300;
// The type that makes pack() leave the chunk's encryption type alone.
constexpr int64_t kNoEncryption = 2;

hvx::Value identityValue(const std::optional<hvx::Data>& identity) {
  return identity ? hvx::Value(*identity) : hvx::Value();
}

}  // namespace

// The checks come first because the constructor reads record->message. The object must be owned by
// a shared_ptr before start(), which uses shared_from_this(). No reference is kept here: from then
// on the callbacks that capture it keep the send alive.
void FanoutSend::run(const std::shared_ptr<HVXDeliveryController>& controller, std::shared_ptr<QueuedSend> record,
                     std::vector<std::string> uris, std::string service) {
  if (!controller || !record || !record->message) return;
  std::make_shared<FanoutSend>(controller, std::move(record), std::move(uris), std::move(service))->start();
}

// message_ is read from record_, not from the moved-from parameter, so record_ has to be declared
// ahead of message_ in the class.
FanoutSend::FanoutSend(const std::shared_ptr<HVXDeliveryController>& controller, std::shared_ptr<QueuedSend> record,
                       std::vector<std::string> uris, std::string service)
    : controller_(controller),
      record_(std::move(record)),
      message_(record_->message),
      uris_(std::move(uris)),
      service_(std::move(service)) {}

// Null once the controller is gone; the caller's blocks are still called then, with a null
// controller.
std::shared_ptr<::HVXDeliveryController> FanoutSend::controllerForCallbacks() const { return controller_.lock(); }

// Builds an empty chunk from the send's current state, so maxPayload_, additional_, payloadMoved_
// and encryptionType_ must be settled before the call. A negative limit becomes 0, as the unsigned
// conversion would otherwise turn it into a huge one.
std::shared_ptr<HVXPeerAggregateMessage> FanoutSend::newChunk() const {
  std::shared_ptr<HVXPeerAggregateMessage> chunk = HVXPeerAggregateMessage::initWithPeerMessageServiceFromIdentityMaxSize(
      *message_, service_, record_->fromIdentity, static_cast<uint64_t>(maxPayload_ < 0 ? 0 : maxPayload_));
  // A payload that moved into the attachment never travels in the clear beside it.
  if (payloadMoved_) chunk->setAdditionalDictionary(additional_);
  // Set once a device has been packed encrypted, so that chunks opened after a split carry the
  // same type as the one before.
  if (encryptionType_) chunk->setEncryptionType(encryptionType_);
  return chunk;
}

// Settles the payload, selects the devices and hands each one on. Encryption and sending may
// finish during the loop or long after it, so the reports hang on the pending sets and not on the
// end of this method.
void FanoutSend::start() {
  std::shared_ptr<HVXDeliveryController> controller = controller_.lock();
  if (!controller) return;
  if (std::optional<std::string> id = message_->messageID()) {
    messageID_ = *id;
  } else {
    messageID_ = StringGUID();
    QLLog(kLog, "Couldn't pull message guid out of %@, using %@", message_->description(), messageID_);
  }
  maxPayload_ = controller->_maxPayloadSizeForMessage(*record_);
  additional_ = message_->additionalDictionary().value_or(hvx::ValueDictionary());
  if (const hvx::Value* command = additional_.find(HVXCommandKey)) command_ = command->as<int64_t>();
  dataToEncrypt_ = record_->dataToEncrypt;

  // Data given with the record is not measured here; its size is checked only after encryption, in
  // encryptionFinished(). The bulked payload is looked at only when the plain payload key is
  // absent.
  if (!dataToEncrypt_) {
    const hvx::Value* payload = additional_.find(HVXPayloadKey);
    if (!payload) payload = additional_.find(HVXBulkedPayloadKey);
    const hvx::Data* bytes = payload ? payload->dataValue() : nullptr;
    const bool forced = controller->_forceAttachmentForMessage(*record_);
    std::optional<int64_t> size;
    if (bytes) size = static_cast<int64_t>(bytes->size());
    // The limit itself already counts as too large: with maxPayload_ at 1965, a payload of 1965
    // bytes goes as an attachment and one of 1964 does not. A payload that is no byte string has
    // no size, so only the forced flag can choose an attachment for it.
    const bool asAttachment = sendsAsAttachment(command_, size, maxPayload_, forced);
    QLLog(kLog, " sendAsAttachment? %@ The payload is %lu bytes.", asAttachment ? "YES" : "NO", size.value_or(0));
    if (asAttachment) {
      if (bytes) dataToEncrypt_ = *bytes;
      additional_.erase(HVXPayloadKey);
      additional_.erase(HVXBulkedPayloadKey);
      payloadMoved_ = true;
      QLLog(kLog, " message is bigger than max size, sending as an attachment message with GUID %@. This will "
                  "require encryption.", messageID_);
    }
  }

  // A placeholder in both sets while devices are still being added. Without it, a first device
  // that finishes inside the loop would empty the set and trigger the final report before the
  // second one is registered.
  const std::string sentinel = StringGUID();
  pendingSend_.insert(sentinel);
  pendingAck_.insert(sentinel);
  // Made only now, after the payload keys may have been erased, because newChunk() copies that
  // decision into the chunk.
  chunk_ = newChunk();

  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  const std::string from = record_->from.value_or(std::string());
  hvx::PeerSessionTokensByURI table;
  if (peers) {
    table = peers->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
        uris_, from, service_, identityValue(record_->fromIdentity), false, record_->alwaysSkipSelf);
  }
  const bool report = static_cast<bool>(record_->willSendBlock);
  // hasProperty captures locals by reference, which holds because the selection calls it before
  // returning and does not keep it.
  TokenSelectionRequest request{
      .table = &table,
      .onePerToken = record_->onePerToken,
      .properties = record_->registrationProperties ? &*record_->registrationProperties : nullptr,
      .report = report,
      .hasProperty = [&peers, &from, this](const std::string& property, const std::string& uri,
                                           const hvx::Data& token) {
        return peers && peers->hasPropertyForURIPushTokenFromURIService(property, uri, token, from, service_);
      }};
  const TokenSelection selection = selectDestinationTokens(request);
  // Must be set before the loop: pack() and countProcessed() compare processed_ with it to find
  // the last device. It includes the skipped tokens, which is why they are counted as well.
  total_ = selection.totalDestinations;

  for (const DestinationStep& step : selection.steps) {
    if (step.picked) {
      handlePicked(selection.picked[*step.picked]);
    } else {
      if (processed_ + 1 == total_) {
        QLLog(kLog, "Were about to skip, but we are the last one in the loop, just send if we need to and go ahead "
                    "and skip");
      }
      // Skipped devices count too. With three tokens of which the last is skipped, this call
      // brings processed_ to 3 and releases the chunk holding the others, if they have been packed
      // by then.
      countProcessed();
    }
  }

  // Called after the devices have been handed on, so chunks may already be with the controller by
  // now. The map is absent, not empty, when the send has no property lists.
  if (record_->willSendBlock) {
    std::optional<::HVXDeliveryController::PropertyMap> map;
    if (record_->registrationProperties && record_->registrationProperties->hasAnyList()) map = selection.propertyMap;
    record_->willSendBlock(controllerForCallbacks(), selection.pickedIDs, selection.skippedIDs, map);
  }

  // The placeholder goes only after the loop and the will-send callback. If every device finished
  // in the meantime, the reports are triggered here, since no later callback would do it. sent_
  // keeps a send without devices out of both paths; it gets its one report below.
  pendingAck_.erase(sentinel);
  if (sent_ && pendingAck_.empty()) allAcknowledged();
  pendingSend_.erase(sentinel);
  if (sent_ && pendingSend_.empty()) allSent();
  QLLogDebug(kLog, "Sent anything? %@", sent_ ? "YES" : "NO");
  if (!sent_ && record_->block) {
    const int64_t code = selection.skippedIDs.empty() ? kSendNoTokensCode : kSendFilteredOutCode;
    record_->block(controllerForCallbacks(), uris_, code, sendError(code), true);
  }
}

// Registers one device as pending and starts it on its way: reported at once for a fake send,
// packed directly when there is nothing to encrypt, otherwise encrypted first.
void FanoutSend::handlePicked(const PickedDestination& picked) {
  // A fake send reports each URI once and looks no further into that URI's devices.
  if (record_->fakeMessage && fakeReportedURIs_.count(picked.uri) != 0) return;
  auto destination = std::make_shared<Destination>();
  destination->picked = picked;
  destination->guid = StringGUID();
  destination->peerAck = message_->deliveryAcknowledgementBlock();
  // Both sets get the GUID before any work starts, because the steps below may complete the device
  // before they return.
  pendingSend_.insert(destination->guid);
  pendingAck_.insert(destination->guid);

  if (record_->fakeMessage) {
    // A fake device's GUID stays in the pending sets, so allSent() is not reached for it and this
    // direct report is the one the caller gets for the URI. processed_ is not raised either, so no
    // chunk goes out.
    fakeReportedURIs_.insert(picked.uri);
    sent_ = true;
    if (record_->block) record_->block(controllerForCallbacks(), uris_, 0, std::nullopt, true);
    return;
  }
  // Set before the outcome is known: a device that fails encryption is then reported with its own
  // code through allSent(), not as a send without tokens.
  sent_ = true;
  if (!dataToEncrypt_) {
    // No data of its own: the device gets the message's dictionary as the chunk carries it.
    pack(destination, std::nullopt, kNoEncryption);
    return;
  }
  std::shared_ptr<HVXEncryptionController> encryption = HVXEncryptionController::sharedInstance();
  if (!encryption) {
    // A missing encryption controller takes the ordinary failure path, so the device still counts
    // and the send still ends.
    encryptionFinished(destination, kNoEncryption, false, std::nullopt, 0);
    return;
  }
  // The callback holds the object strongly, since after start() returns it may be the only owner
  // left.
  encryption->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      *dataToEncrypt_, record_->from.value_or(std::string()), identityValue(record_->fromIdentity), picked.uri,
      picked.pushToken, service_, kEncryptionPriority,
      [self = shared_from_this(), destination](const std::optional<hvx::Data>&, int64_t type, bool success,
                                               const std::optional<hvx::Data>& result, int64_t errorCode) {
        self->encryptionFinished(destination, type, success, result, errorCode);
      });
}

// Chooses the way on for one device once its data is encrypted. Success needs all three: the flag,
// a zero error code and actual data.
void FanoutSend::encryptionFinished(const DestinationPtr& destination, int64_t type, bool success,
                                    const std::optional<hvx::Data>& encrypted, int64_t errorCode) {
  if (success && errorCode == 0 && encrypted) {
    QLLogDebug(kLog, " message encryption success:  Size %u  Max size: %d", static_cast<int64_t>(encrypted->size()),
          maxPayload_);
    std::shared_ptr<HVXDeliveryController> controller = controller_.lock();
    const bool forced = controller && controller->_forceAttachmentForMessage(*record_);
    // Measured again on the encrypted bytes, as these are what travels; the check in start() saw
    // the plain payload at most.
    const bool tooLarge = static_cast<int64_t>(encrypted->size()) >= maxPayload_;
    if (tooLarge && command_ == kAttachmentPointerCommand) {
      // A pointer too large for a message would only become another attachment, and its pointer
      // another, without end: the push server's limits leave no room for it.
      QLWarn(kLog, "The attachment pointer %@ is %u bytes, at least the largest payload %d; not sent", messageID_,
             static_cast<int64_t>(encrypted->size()), maxPayload_);
      failDestination(destination, kSendTooLargeCode,
                      sendError(kSendTooLargeCode, "The attachment pointer is larger than the push server allows"));
    } else if (forced || tooLarge) {
      sendAsAttachment(destination, *encrypted);
    } else {
      pack(destination, encrypted, type);
    }
    return;
  }
  QLLog(kLog, " message encryption failure: %@ (Type: %d)", destination->picked.tokenID, type);
  failDestination(destination, kSendEncryptionFailedCode,
                  sendError(kSendEncryptionFailedCode, "Failed encrypting message " + std::to_string(errorCode)));
}

// Ends a device that never reached a chunk or an upload. The error is noted first so that
// allSent() can report it. The GUID stays in pendingAck_, so a send with such a device makes no
// interim report, only the final one.
void FanoutSend::failDestination(const DestinationPtr& destination, int64_t code, HVXError error) {
  // The failure is kept for the send's one final report; the destination still counts, so the
  // others' final chunk goes out.
  noteResult(code, std::move(error));
  destination->completed = true;
  countProcessed();
  pendingSend_.erase(destination->guid);
  if (pendingSend_.empty()) allSent();
}

// Moves one device out of the chunks into an upload of its own. It counts as processed at once, so
// the other devices' final chunk does not wait for the upload, while its GUID keeps the final
// report open until the upload completes.
void FanoutSend::sendAsAttachment(const DestinationPtr& destination, hvx::Data encrypted) {
  std::shared_ptr<HVXDeliveryController> controller = controller_.lock();
  countProcessed();
  AttachmentRequest request{.guid = messageID_,
                            .service = service_,
                            .topic = message_->topic(),
                            .originalCommand = command_,
                            .additionalDictionary = additional_,
                            .encryptedData = std::move(encrypted),
                            .toToken = destination->picked.pushToken,
                            .toID = destination->picked.uri,
                            .fromID = record_->from.value_or(std::string()),
                            .fromIdentity = record_->fromIdentity,
                            .canUseLargePayload = record_->useLargeSize};
  auto self = shared_from_this();
  // No chunk carries this device, so the acknowledgement passes the original message on.
  auto ack = [self, destination] { self->destinationAcknowledged(destination, self->message_); };
  auto completion = [self, destination](const std::shared_ptr<::HVXDeliveryController>&,
                                        const std::optional<::HVXDeliveryController::URIs>&, int64_t code,
                                        const std::optional<HVXError>& error, bool lastCall) {
    // Earlier calls are interim reports; taking one as the result would complete the device too
    // soon.
    if (lastCall) self->destinationCompleted(destination, code, error);
  };
  if (!controller) {
    completion(nullptr, std::nullopt, kSendAttachmentFailedCode, sendError(kSendAttachmentFailedCode), true);
    return;
  }
  controller->_sendAttachment(std::move(request), std::move(ack), std::move(completion));
}

// Adds one device's entry to the open chunk, sending that chunk off first when the entry does not
// fit, and sends the final chunk when this was the last device.
void FanoutSend::pack(const DestinationPtr& destination, std::optional<hvx::Data> data, int64_t type) {
  if (type != kNoEncryption) {
    // Remembered as well as set, because a split below replaces chunk_ and newChunk() has to
    // repeat the type.
    encryptionType_ = HVXEncryptionTypeStringFromEncryptionType(type);
    chunk_->setEncryptionType(encryptionType_);
  }
  const PickedDestination& picked = destination->picked;
  // The sender's own URI is not asked for a delivery status. A record without a sender URI differs
  // from every target, so the message's wish then stands.
  const bool wantsDeliveryStatus = message_->wantsDeliveryStatus() && record_->from != picked.uri;
  // The entry ends up in chunk_, which this object owns; strong references in its blocks would
  // form a cycle and the send would never be freed.
  std::weak_ptr<FanoutSend> weak = weak_from_this();
  auto entry = HVXPeerAggregatableMessage::
      initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
          picked.pushToken, picked.sessionToken, picked.uri, std::move(data), wantsDeliveryStatus,
          [weak, destination](const std::shared_ptr<HVXPeerAggregateMessage>& chunk) {
            if (auto self = weak.lock()) self->destinationAcknowledged(destination, chunk);
          },
          [weak, destination](int64_t code, const std::optional<HVXError>& error) {
            if (auto self = weak.lock()) self->destinationCompleted(destination, code, error);
          });
  ++processed_;
  // A chunk never goes out empty: an entry that does not fit an empty chunk goes in alone.
  if (!chunk_->hasSpaceForAggregatableMessage(*entry) && !chunk_->individualPeerMessages().empty()) {
    QLLog(kLog, "Fanout message is full, going ahead and sending it");
    // A chunk without a number counts as 1, so the first split opens chunk 2 and the next one
    // chunk 3.
    const int64_t number = chunk_->chunkNumber().value_or(1);
    sendChunk(false);
    chunk_ = newChunk();
    chunk_->setChunkNumber(number + 1);
  }
  chunk_->addAggregatableMessage(entry);
  if (picked.expireDate) {
    const double left = picked.expireDate->secondsSince2001 - platform::Clock::now();
    if (left > 0 && left < message_->timeout()) {
      QLLog(kLog, "Message timeout %f is longer than session token timeout %f, capping.", message_->timeout(), left);
      chunk_->setTimeout(left);
    }
  }
  // Encryptions may finish in any order, so the last device is recognised by the count and not by
  // its place in the table.
  if (processed_ == total_) {
    QLLogDebug(kLog, "We have added the last message, lets go ahead and send out now");
    sendChunk(true);
  }
}

// Counts a device that adds nothing to a chunk: skipped, failed or gone to an upload. An empty
// chunk here means that no device was packed at all, since a split is followed at once by adding
// the entry that caused it.
void FanoutSend::countProcessed() {
  ++processed_;
  if (processed_ != total_) return;
  if (chunk_->individualPeerMessages().empty()) {
    QLLog(kLog, "There is nothing in the fanout message, no need to send it");
    return;
  }
  sendChunk(true);
}

// Sends a copy of the open chunk, so the final mark and the blocks set here do not touch chunk_.
void FanoutSend::sendChunk(bool final) {
  std::shared_ptr<HVXDeliveryController> controller = controller_.lock();
  auto sent = std::dynamic_pointer_cast<HVXPeerAggregateMessage>(chunk_->copy());
  if (!sent) return;
  if (final) sent->setIsFinalMessage(true);
  QLLogDebug(kLog, "    Told to send Fanout Message: %@ Chunk: %@ isFinal?: %@ ", messageID_,
        sent->chunkNumber().value_or(1), final ? "YES" : "NO");
  // The chunk's blocks hold the send strongly, which makes no cycle because this object does not
  // keep the copy. They also keep it alive for the entries' weak references.
  auto self = shared_from_this();
  sent->setDeliveryAcknowledgementBlock(
      [self](const std::shared_ptr<HVXMessage>& message) { self->chunkAcknowledged(message); });
  std::weak_ptr<HVXPeerAggregateMessage> weakChunk = sent;
  auto completion = [self, weakChunk](const std::shared_ptr<::HVXDeliveryController>&,
                                      const std::optional<::HVXDeliveryController::URIs>&, int64_t code,
                                      const std::optional<HVXError>& error,
                                      bool) { self->chunkCompleted(weakChunk, code, error); };
  if (!controller) {
    // Without a controller nobody would answer the entries. Failing each with code 2 empties
    // pendingSend_ and so brings the final report.
    sent->callAllIndividualCompletionBlocksWithResponseCodeAndError(kSendFailedCode, sendError(kSendFailedCode));
    return;
  }
  controller->_sendPXFanoutMessage(sent, uris_, std::move(completion));
}

// One acknowledgement of the chunk is spread to its entries, each of which ends in
// destinationAcknowledged().
void FanoutSend::chunkAcknowledged(const std::shared_ptr<HVXMessage>& message) {
  if (auto chunk = std::dynamic_pointer_cast<HVXPeerAggregateMessage>(message)) chunk->callAllAckBlocks();
}

void FanoutSend::chunkCompleted(const std::weak_ptr<HVXPeerAggregateMessage>& weakChunk, int64_t code,
                                const std::optional<HVXError>& error) {
  // Noted before the entries are answered, because the last of them may trigger allSent(), which
  // reads the result.
  noteResult(code, error);
  std::shared_ptr<HVXPeerAggregateMessage> chunk = weakChunk.lock();
  if (!chunk) return;
  // The entries of the chunk that completed; with per-token answers those answered already.
  if (!message_->wantsResponse()) {
    chunk->callAllIndividualCompletionBlocksWithResponseCodeAndError(code, error);
  }
}

// Repeated acknowledgements of a device are dropped, so the message's own block hears of each
// device once.
void FanoutSend::destinationAcknowledged(const DestinationPtr& destination,
                                         const std::shared_ptr<HVXMessage>& message) {
  if (destination->acknowledged) return;
  destination->acknowledged = true;
  pendingAck_.erase(destination->guid);
  if (pendingAck_.empty()) allAcknowledged();
  if (destination->peerAck) destination->peerAck(message);
}

// The completed flag lets only the first result of a device count, whether it comes from its chunk
// or its upload.
void FanoutSend::destinationCompleted(const DestinationPtr& destination, int64_t code,
                                      const std::optional<HVXError>& error) {
  if (destination->completed) return;
  destination->completed = true;
  noteResult(code, error);
  pendingSend_.erase(destination->guid);
  if (pendingSend_.empty()) {
    QLLogDebug(kLog, " recived last 255 for this message, and there are no more messages to send for this one");
    allSent();
  }
}

// Any nonzero code makes the whole send a failure, but only the first error is kept. An error that
// comes with code 0 is ignored.
void FanoutSend::noteResult(int64_t code, const std::optional<HVXError>& error) {
  if (code != 0) success_ = false;
  if (error && code != 0 && !firstError_) firstError_ = error;
}

// Example: a first error of code 3 from HVXSendErrorDomain gives 3 even if a chunk fails later
// with another code. A first error from a different domain, or a failure without an error, gives
// 2.
int64_t FanoutSend::resultCode() const {
  if (success_) return 0;
  // A destination that failed its encryption (3) or upload (4) keeps its own code.
  if (firstError_ && firstError_->domain() == HVXSendErrorDomain && firstError_->code() != 0) {
    return firstError_->code();
  }
  return kSendFailedCode;
}

// Makes the final report, once: the flag is set before the caller's block runs, so a call arriving
// from inside it does nothing.
void FanoutSend::allSent() {
  if (sendingFinished_) return;
  sendingFinished_ = true;
  if (record_->block) record_->block(controllerForCallbacks(), uris_, resultCode(), firstError_, true);
  firstError_.reset();
}

// Makes the interim report, marked as not the last call, once every device has acknowledged while
// results are still open.
void FanoutSend::allAcknowledged() {
  if (sendingFinished_ || !record_->block) return;
  // Reported behind what the main queue holds already: the server answers a device's frame
  // with its acknowledgement and its result together, and when that result was the last one
  // the final report says it all, so that the caller hears of each device once.
  std::shared_ptr<FanoutSend> self = shared_from_this();
  platform::Queue::main().async([self] {
    // Asked again because the last result may have arrived while this waited in the queue; an
    // interim report after the final one would then reach the caller.
    if (self->sendingFinished_ || !self->record_->block) return;
    // The first error stays for the final report.
    self->record_->block(self->controllerForCallbacks(), self->uris_, self->resultCode(), self->firstError_, false);
  });
}

}  // namespace hvx::delivery
