// Files between the two devices: the receiving side's transfers by message UUID (start, pieces,
// resume and restart requests, cancels) and the sending side's answers to the other device's
// resume and cancel messages.
#include <algorithm>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"
#include "platform/runtime/QLTimer.h"

namespace hvx::tunneldelivery {

namespace {

// Runs both ends of a file transfer, matched by message UUID. With resume support on, a start
// creates a receiver, pieces append to it, and a piece that does not fit is answered with a resume
// or cancel reply. The resuming and resetting sets remember which files have been answered, so
// pieces still on their way do not each cause another reply. Once a receiver is complete, its
// dictionary goes to the delegate and the UUID is remembered as finished. Resume and cancel
// messages from the other device look for the matching sender first among the messages in flight,
// then in the delivery queue.
constexpr int64_t kUTunConnectionResourceTransfersDefaultReceiverError = 4;
constexpr int64_t kUTunConnectionResourceTransfersCancelledTooLargeResponse = 16;
constexpr int64_t kUTunConnectionResourceTransfersCancelledResponse = 2;

// The receiver error a start is refused with while "ResourceTransferReceiverError" is set.
uint8_t utunConnectionResourceTransfersForcedError() {
  // An override that is absent or not a number gives 4. The result is narrowed to eight bits, so
  // an override of 260 comes out as 4 as well.
  auto value = QLGetCachedDomainValueForKey(platform::kDaemonPreferencesDomain, "ResourceTransferErrorOverride");
  const std::optional<int64_t> number = value ? value->as<int64_t>() : std::nullopt;
  return static_cast<uint8_t>(number.value_or(kUTunConnectionResourceTransfersDefaultReceiverError));
}

}  // namespace

// The set answers lookups and the deque keeps arrival order, so both must change together. A UUID
// already present returns early and keeps its old place. Once the limit is passed, the oldest UUID
// leaves the set before the deque, because the set's erase still needs the deque's front.
void HVXUTunConnection::noteFinishedIncomingResourceTransfer(const std::string& messageUUID) {
  if (!finishedIncomingResourceTransferSet_.insert(messageUUID).second) return;
  finishedIncomingResourceTransfers_.push_back(messageUUID);
  if (finishedIncomingResourceTransfers_.size() <= kHVXUTunConnectionFinishedResourceTransfersKept) return;
  finishedIncomingResourceTransferSet_.erase(finishedIncomingResourceTransfers_.front());
  finishedIncomingResourceTransfers_.pop_front();
}

void HVXUTunConnection::sendResourceTransferReply(const std::shared_ptr<HVXSocketPairResourceTransferMessage>& reply,
                                                  const std::optional<std::string>& topic) {
  if (supportDynamicServices_) {
    if (supportDynamicServicesOptimization_) {
      reply->setStreamID(1);
    } else {
      reply->setTopic(topic);
      reply->setUseDynamicServiceName(topic.has_value());
    }
  }
  _sendSocketMessage(reply, true);
}

void HVXUTunConnection::
    _processIncomingResourceTransferMessageMessageUUIDStreamIDTopicWantsAppAckExpectsPeerResponsePeerResponseIdentifierIsDefaultPairedDevice(
        const std::shared_ptr<HVXSocketPairMessage>& received, const std::optional<std::string>& messageUUIDOrNone,
        uint16_t streamID, const std::optional<std::string>& topic, bool wantsAppAck, bool expectsPeerResponse,
        const std::optional<std::string>& peerResponseIdentifier, bool isDefaultPairedDevice) {
  assertPriorityQueue();
  if (!messageUUIDOrNone) {
    QLLog("HVXSocketPairCommandResourceTransferMessage requires a messageUUID");
    return;
  }
  auto message = std::dynamic_pointer_cast<HVXSocketPairResourceTransferMessage>(received);
  if (!message) {
    QLLog("HVXSocketPairCommandResourceTransferMessage should be HVXSocketPairResourceTransferMessage");
    return;
  }
  const std::string& uuid = *messageUUIDOrNone;
  const platform::ResourceTransferFields fields = message->fields();
  auto resumeAt = [&](uint64_t offset) {
    sendResourceTransferReply(
        HVXSocketPairResourceTransferMessage::resumeMessageWithSequenceNumberStreamIDMessageUUIDNextByteOffset(
            0, streamID, uuid, offset),
        topic);
  };
  auto cancelWith = [&](uint8_t reason) {
    sendResourceTransferReply(
        HVXSocketPairResourceTransferMessage::cancelMessageWithSequenceNumberStreamIDMessageUUIDCancelReason(
            0, streamID, uuid, reason),
        topic);
  };
  auto completion = [&] {
    completeIncomingResourceTransfer(*message, uuid, topic, wantsAppAck, expectsPeerResponse, peerResponseIdentifier,
                                     isDefaultPairedDevice);
  };

  // Its sender goes on with it (or starts it again): no longer waited for.
  if (message->type() == platform::kResourceTransferTypeStart || message->type() == platform::kResourceTransferTypePiece ||
      !resumeResourceTransfers_) {
    orphanedIncomingResourceTransfers_.erase(uuid);
  }

  if (!resumeResourceTransfers_) {
    if (finishedIncomingResourceTransferSet_.count(uuid) && !incomingResourceTransfers_.count(uuid)) {
      QLLog("HVXSocketPairCommandResourceTransferMessage dropping %@: already received", uuid);
      return;
    }
    auto found = incomingResourceTransfers_.find(uuid);
    if (found != incomingResourceTransfers_.end()) {
      if (found->second->appendMessageReceiverError(fields, nullptr)) {
        completion();
        return;
      }
      found->second->abortTransfer();
      if (auto replacement =
              HVXSocketPairResourceTransferReceiver::initWithMessageResumeResourceTransfersReceiverError(fields, false,
                                                                                                          nullptr)) {
        found->second = std::move(replacement);
      } else {
        // The aborted receiver has nothing left to give; a broken transfer starts again.
        incomingResourceTransfers_.erase(found);
      }
    } else if (incomingResourceTransfers_.size() >= kHVXUTunConnectionMaxIncomingResourceTransfers) {
      QLLog("HVXSocketPairCommandResourceTransferMessage refusing %@: %lu transfers under way", uuid,
            incomingResourceTransfers_.size());
    } else if (auto receiver =
                   HVXSocketPairResourceTransferReceiver::initWithMessageResumeResourceTransfersReceiverError(
                       fields, false, nullptr)) {
      incomingResourceTransfers_[uuid] = std::move(receiver);
    }
    if (incomingResourceTransfers_.count(uuid)) {
      completion();
    } else {
      QLLog("HVXSocketPairCommandResourceTransferMessage could not create receiver from message %@", uuid);
    }
    return;
  }

  switch (message->type()) {
    case platform::kResourceTransferTypeStart: {
      if (resettingIncomingResourceTransfers_) resettingIncomingResourceTransfers_->erase(uuid);
      if (auto found = incomingResourceTransfers_.find(uuid); found != incomingResourceTransfers_.end()) {
        if (!resumingIncomingResourceTransfers_ || !resumingIncomingResourceTransfers_->count(uuid)) {
          const uint64_t have = found->second->totalBytesReceived();
          resumeAt(have);
          if (!resumingIncomingResourceTransfers_) resumingIncomingResourceTransfers_.emplace();
          resumingIncomingResourceTransfers_->insert(uuid);
          QLLog("HVXSocketPairCommandResourceTransferMessage already receiving message %@ @%llu", uuid, have);
        }
      } else if (finishedIncomingResourceTransferSet_.count(uuid)) {
        // Delivered once already: a second file of it would reach the daemon twice.
        QLLog("HVXSocketPairCommandResourceTransferMessage dropping %@: already received", uuid);
      } else {
        uint8_t error = 0;
        std::unique_ptr<HVXSocketPairResourceTransferReceiver> receiver;
        if (QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "ResourceTransferReceiverError")) {
          error = utunConnectionResourceTransfersForcedError();
        } else if (incomingResourceTransfers_.size() >= kHVXUTunConnectionMaxIncomingResourceTransfers) {
          error = kHVXUTunConnectionResourceTransferTooMany;
        } else {
          receiver = HVXSocketPairResourceTransferReceiver::initWithMessageResumeResourceTransfersReceiverError(
              fields, true, &error);
        }
        if (receiver) {
          if (resumingIncomingResourceTransfers_) resumingIncomingResourceTransfers_->erase(uuid);
          incomingResourceTransfers_[uuid] = std::move(receiver);
          completion();
        } else {
          QLLog("HVXSocketPairCommandResourceTransferMessage could not create receiver from message %@ (reason %d)", uuid,
                static_cast<int>(error));
          if (error != 0) {
            cancelWith(error);
            if (!resettingIncomingResourceTransfers_) resettingIncomingResourceTransfers_.emplace();
            resettingIncomingResourceTransfers_->insert(uuid);
          }
        }
      }
      if (resettingIncomingResourceTransfers_ && resettingIncomingResourceTransfers_->empty()) {
        resettingIncomingResourceTransfers_.reset();
      }
      break;
    }
    case platform::kResourceTransferTypePiece: {
      auto found = incomingResourceTransfers_.find(uuid);
      if (found == incomingResourceTransfers_.end()) {
        if (resettingIncomingResourceTransfers_ && resettingIncomingResourceTransfers_->count(uuid)) break;
        if (finishedIncomingResourceTransferSet_.count(uuid)) break;
        resumeAt(0);
        if (!resettingIncomingResourceTransfers_) resettingIncomingResourceTransfers_.emplace();
        resettingIncomingResourceTransfers_->insert(uuid);
        QLLog("HVXSocketPairCommandResourceTransferMessage cannot find receiver for message %@ - asking sender to reset",
              uuid);
        break;
      }
      uint8_t error = 0;
      if (found->second->appendMessageReceiverError(fields, &error)) {
        if (resumingIncomingResourceTransfers_) {
          resumingIncomingResourceTransfers_->erase(uuid);
          if (resumingIncomingResourceTransfers_->empty()) resumingIncomingResourceTransfers_.reset();
        }
        completion();
        break;
      }
      if (error != 0) {
        // Past the declared size, or the file cannot take it: the transfer ends here, its
        // partial file with it; the sender must start again.
        QLLog("HVXSocketPairCommandResourceTransferMessage cancelling %@ @%llu (reason %d)", uuid, message->byteOffset(),
              static_cast<int>(error));
        incomingResourceTransfers_.erase(found);
        if (resumingIncomingResourceTransfers_) resumingIncomingResourceTransfers_->erase(uuid);
        cancelWith(error);
        if (!resettingIncomingResourceTransfers_) resettingIncomingResourceTransfers_.emplace();
        resettingIncomingResourceTransfers_->insert(uuid);
        break;
      }
      if (resumingIncomingResourceTransfers_ && resumingIncomingResourceTransfers_->count(uuid)) break;
      const uint64_t have = found->second->totalBytesReceived();
      resumeAt(have);
      if (!resumingIncomingResourceTransfers_) resumingIncomingResourceTransfers_.emplace();
      resumingIncomingResourceTransfers_->insert(uuid);
      QLLog("HVXSocketPairCommandResourceTransferMessage received %@ @ incorrect offset %llu (should be @%llu)", uuid,
            message->byteOffset(), have);
      break;
    }
    case platform::kResourceTransferTypeResume:
      processResourceTransferResume(uuid, message->byteOffset());
      break;
    case platform::kResourceTransferTypeCancel:
      processResourceTransferCancel(uuid, message->cancelReason());
      break;
    default:
      break;
  }
}

// Called after each accepted message in both modes. The receiver decides whether the file is
// whole: without a dictionary the method returns and the receiver stays for the next piece. The
// file enters the incoming statistics once, at its end and with its full size, not piece by piece.
void HVXUTunConnection::completeIncomingResourceTransfer(const HVXSocketPairResourceTransferMessage& message,
                                                         const std::string& uuid, const std::optional<std::string>& topic,
                                                         bool wantsAppAck, bool expectsPeerResponse,
                                                         const std::optional<std::string>& peerResponseIdentifier,
                                                         bool isDefaultPairedDevice) {
  auto found = incomingResourceTransfers_.find(uuid);
  if (found == incomingResourceTransfers_.end()) return;
  std::optional<hvx::ValueDictionary> dictionary = found->second->finalizedMessageDictionaryIfDone();
  if (!dictionary) {
    QLLog("HVXSocketPairCommandResourceTransferMessage received - waiting for more");
    return;
  }
  QLLog("HVXSocketPairCommandResourceTransferMessage received and completed");
  _addIncomingMessageSizeForTopic(found->second->totalBytesReceived(), topic);
  if (auto metrics = HVXQMTLogging::sharedInstance()) {
    metrics->messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(
        topic.value_or(""), isDefaultPairedDevice, message.data().size(), _currentLink());
  }
  const int64_t command = _socketToNuvoCommand(message.command());
  auto delegate = delegate_.lock();
  std::shared_ptr<::HVXUTunConnection> self = shared_from_this();
  // The block captures the dictionary and the arguments by reference, so it has to run before this
  // method returns.
  _processMessageWithSequenceNumberBlock(message, [&](uint32_t sequenceNumber) {
    const std::optional<hvx::Data> encoded = QJEncodeDictionary(*dictionary);
    if (!delegate || !encoded) return;
    delegate->connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
        self, *encoded, topic.value_or(""), command, cbuuid_, sequenceNumber, wantsAppAck, expectsPeerResponse,
        peerResponseIdentifier, uuid, false);
  });
  // The finished file is the daemon's now; the receiver only forgets it.
  incomingResourceTransfers_.erase(found);
  noteFinishedIncomingResourceTransfer(uuid);
}

// Repositions an outgoing file to the offset the receiver asked for. A sender in flight may need
// to go back into the queue, while one still queued only has its position changed. An unknown UUID
// is just logged.
void HVXUTunConnection::processResourceTransferResume(const std::string& uuid, uint64_t offset) {
  auto matches = [&](const std::shared_ptr<HVXLocalDeliveryMessage>& local) {
    return local && local->messageUUID() == uuid;
  };
  for (auto it = sendingMessages_.begin(); it != sendingMessages_.end(); ++it) {
    auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(*it);
    if (!sender) continue;
    auto local = sendingContexts_.count(it->get()) ? sendingContexts_[it->get()] : sender->context();
    if (!matches(local)) continue;
    QLLog("HVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu (was sending %llu)", uuid, offset,
          sender->nextByte());
    // The sender stays among the messages in flight and continues from the offset. The position is
    // set before isDone is asked, so the answer reflects the bytes now due again. The contains
    // test keeps the same message from being queued twice.
    if (offset != 0) {
      sender->setNextByte(offset);
      // A sender that had read its last piece left the queue; the rest goes again from there.
      if (!sender->isDone() && !deliveryQueue_.contains(local)) {
        deliveryQueue_.pushMessage(local);
        invalidateCachedBytes(local->dataProtectionClass());
      }
    } else {
      // Offset 0 moves the message from in flight back to the queue and rewinds its sender. The
      // context entry is keyed by the sender's pointer, so it must be erased before the list entry
      // that `it` refers to.
      deliveryQueue_.pushMessage(local);
      invalidateCachedBytes(local->dataProtectionClass());
      sender->reset();
      sendingContexts_.erase(it->get());
      sendingMessages_.erase(it);
    }
    _dequeueMessages();
    return;
  }
  for (const auto& local : deliveryQueue_.messages()) {
    if (!matches(local)) continue;
    auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(local->socketPairMessage());
    if (!sender) {
      QLLog("HVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu (ignoring nonmatching message "
            "%@)",
            uuid, offset, local->messageID());
      return;
    }
    QLLog("HVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu (was sending %llu)", uuid, offset,
          sender->nextByte());
    if (offset != 0) {
      sender->setNextByte(offset);
    } else {
      sender->reset();
    }
    return;
  }
  QLLog("HVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu (sender not found)", uuid, offset);
}

// A cancel can concern either direction, and a receiver with this UUID is tried first; if one
// exists, no sender is looked for. For an outgoing file, both searches end in `matched`, so the
// fallback removal and the completion block are handled once, below.
void HVXUTunConnection::processResourceTransferCancel(const std::string& uuid, uint8_t reason) {
  if (auto found = incomingResourceTransfers_.find(uuid); found != incomingResourceTransfers_.end()) {
    QLLog("Got cancel message for incoming file %@ cancelReason %u", uuid, static_cast<unsigned>(reason));
    found->second->abortTransfer();
    incomingResourceTransfers_.erase(found);
    return;
  }
  std::shared_ptr<HVXLocalDeliveryMessage> matched;
  for (auto it = sendingMessages_.begin(); it != sendingMessages_.end(); ++it) {
    auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(*it);
    if (!sender) continue;
    auto local = sendingContexts_.count(it->get()) ? sendingContexts_[it->get()] : sender->context();
    if (!local || local->messageUUID() != uuid) continue;
    QLLog("Got cancel message for %@ cancelReason %u", uuid, static_cast<unsigned>(reason));
    // A message in flight can be in the queue too, because a resume at a nonzero offset pushes it
    // there while its sender stays in flight. Both places must let go of it.
    deliveryQueue_.dequeueMessage(local);
    invalidateCachedBytes(local->dataProtectionClass());
    _removeMessageFromStatistics(*local);
    sendingContexts_.erase(it->get());
    sender->setContext(nullptr);
    sender->setCancelled(true);
    sendingMessages_.erase(it);
    if (sendingMessages_.empty()) _clearSendingPowerAssertionWithReason("No in flight messages remaining");
    matched = local;
    break;
  }
  if (!matched) {
    for (const auto& local : deliveryQueue_.messages()) {
      if (local->messageUUID() != uuid) continue;
      // A queued message with this UUID is cancelled only if its command maps to a resource
      // transfer. The search stops at the first matching UUID either way.
      if (local->command() &&
          HVXLocalDeliveryMessage::_nuvoToSocketCommand(*local->command()) == HVXSocketPairResourceTransferMessage::kCommand) {
        matched = local;
      }
      break;
    }
    // A cancelled file that stayed queued would be sent again after its end was reported.
    if (matched) {
      deliveryQueue_.dequeueMessage(matched);
      invalidateCachedBytes(matched->dataProtectionClass());
      matched->clearSocketPairMessage();
    }
  }
  if (!matched) {
    QLLog("HVXSocketPairCommandResourceTransferMessage got cancel message for %@ cancelReason %u, but no sender or "
          "receiver found",
          uuid, static_cast<unsigned>(reason));
    return;
  }
  QLLog("Got cancel message for outgoing file %@ cancelReason %u", uuid, static_cast<unsigned>(reason));
  removeFromFallbackMessages(matched);
  // Reason 4 is reported as 16 and any other reason as 2. The block and device ID are copied into
  // the task because it runs later on the main queue, when the message may be gone.
  if (const auto& completion = matched->completionBlock()) {
    const int64_t code = reason == 4 ? kUTunConnectionResourceTransfersCancelledTooLargeResponse
                                     : kUTunConnectionResourceTransfersCancelledResponse;
    platform::Queue::main().async([completion, code, toDeviceID = matched->toDeviceID()] { completion(code, toDeviceID); });
  }
}

void HVXUTunConnection::awaitSendersOfIncomingResourceTransfers() {
  if (incomingResourceTransfers_.empty()) return;
  for (const auto& [uuid, receiver] : incomingResourceTransfers_) orphanedIncomingResourceTransfers_.insert(uuid);
  QLLog("%@ keeps %lu incoming files for %.0f s for their senders to go on with them", identifier_,
        static_cast<uint64_t>(incomingResourceTransfers_.size()), kHVXUTunConnectionOrphanedResourceTransferSeconds);
  if (orphanedResourceTransfersTimer_) orphanedResourceTransfersTimer_->invalidate();
  orphanedResourceTransfersTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kHVXUTunConnectionOrphanedResourceTransferSeconds, "", false, shared_from_this(),
      &HVXUTunConnection::_orphanedResourceTransfersTimerFired, {}, priorityQueue());
}

void HVXUTunConnection::_orphanedResourceTransfersTimerFired() {
  assertPriorityQueue();
  orphanedResourceTransfersTimer_.reset();
  for (const std::string& uuid : orphanedIncomingResourceTransfers_) {
    auto found = incomingResourceTransfers_.find(uuid);
    if (found == incomingResourceTransfers_.end()) continue;
    QLLog("Dropping incoming file %@ @%llu: its sender did not go on with it", uuid, found->second->totalBytesReceived());
    found->second->abortTransfer();
    incomingResourceTransfers_.erase(found);
    if (resumingIncomingResourceTransfers_) resumingIncomingResourceTransfers_->erase(uuid);
    if (resettingIncomingResourceTransfers_) resettingIncomingResourceTransfers_->erase(uuid);
  }
  orphanedIncomingResourceTransfers_.clear();
  if (resumingIncomingResourceTransfers_ && resumingIncomingResourceTransfers_->empty()) resumingIncomingResourceTransfers_.reset();
  if (resettingIncomingResourceTransfers_ && resettingIncomingResourceTransfers_->empty()) resettingIncomingResourceTransfers_.reset();
}

void HVXUTunConnection::forgetIncomingResourceTransfersForReopen() {
  // Receivers and their bytes survive a reopen so that transfers can go on. The marks must not:
  // they stand for requests made before the reopen and would suppress new ones.
  if (resumeResourceTransfers_) {
    resumingIncomingResourceTransfers_.reset();
    resettingIncomingResourceTransfers_.reset();
  } else {
    // Each receiver removes its partial file as it goes.
    incomingResourceTransfers_.clear();
  }
}

}  // namespace hvx::tunneldelivery
