// Acknowledgements the connection sends for received messages and the ones it receives for its
// own, the flushes of its queue and in-flight messages, and the socket-pair command map.
#include <algorithm>
#include <array>
#include <atomic>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {

namespace {

// Delivery error reported to the metrics for a flushed in-flight message.
constexpr uint64_t kUTunConnectionAcksFlushDeliveryError = 102;
// Weight of the previous round-trip time in the smoothed one.
constexpr double kUTunConnectionAcksRTTWeight = 0.9;

// Outer command of each socket-pair command 0-41; -1 where there is none.
constexpr std::array<int64_t, 42> kUTunConnectionAcksOuterCommands = {
    242, -1,  -1,  243, -1,  -1,  227, 244, 232, 233, 234, 235, 236, 237,  // 0-13
    140, 141, 143, 144, 146, 147, 149, -1,  227, -1,  -1,  228, 229,       // 14-26
    100, 101, 102, 104, 105, 106, 107, 180, 190, 195, -1,  -1,  -1,        // 27-39
    196, 238};                                                             // 40-41

}  // namespace

void HVXUTunConnection::sendAckForMessageWithSequenceNumber(uint32_t sequenceNumber) {
  assertPriorityQueue();
  auto ack = std::make_shared<HVXSocketPairAckMessage>(sequenceNumber);
  setEnabled(true);
  QLLogDebug("Sending ack %@ for received sequence number %d", "HVXSocketPairAckMessage", sequenceNumber);
  _sendSocketMessage(ack, true);
}

// Runs the block only when the message declares a sequence number, so both ack senders below skip
// a message without one instead of acknowledging a meaningless number. An empty block is accepted
// and does nothing.
void HVXUTunConnection::_processMessageWithSequenceNumberBlock(const HVXSocketPairMessage& message,
                                                               const std::function<void(uint32_t)>& block) {
  if (block && message.answers(HVXSocketPairProperty::kSequenceNumber)) block(message.sequenceNumber());
}

void HVXUTunConnection::_sendAckForMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  _processMessageWithSequenceNumberBlock(*message, [this](uint32_t n) { sendAckForMessageWithSequenceNumber(n); });
}

// Differs from _sendAckForMessage only in the ack type it sends, which tells the peer that the
// message arrived but had expired.
void HVXUTunConnection::_sendExpiredAckForMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  _processMessageWithSequenceNumberBlock(*message, [this](uint32_t n) {
    auto ack = std::make_shared<HVXSocketPairExpiredAckMessage>(n);
    setEnabled(true);
    QLLog("Sending Expired ack %@ for received sequence number %d", "HVXSocketPairExpiredAckMessage", n);
    _sendSocketMessage(ack, true);
  });
}

// The bounds check comes before the lookup, so a command past the table gets the same -1 as a gap
// inside it: 7 gives 244, 1 gives -1 and 42 gives -1.
int64_t HVXUTunConnection::_socketToNuvoCommand(uint32_t command) {
  return command < kUTunConnectionAcksOuterCommands.size() ? kUTunConnectionAcksOuterCommands[command] : -1;
}

bool HVXUTunConnection::_dumpLogs() {
  static std::atomic<bool> dumped{false};
  // The flag is static, so it is shared by all connections in the process. The atomic exchange
  // returns the earlier value, which lets exactly one caller through even when several race; later
  // calls return false.
  if (dumped.exchange(true)) return false;
  // The diagnostic-log collection framework is absent here: only the line is logged.
  QLLog("Popping dialog to alert the user of the HVX version mismatch");
  return true;
}

void HVXUTunConnection::processAcknowledgementResponseCode(const HVXSocketPairMessage& ack, int64_t responseCode) {
  const uint32_t sequenceNumber = ack.sequenceNumber();
  auto found = std::find_if(sendingMessages_.begin(), sendingMessages_.end(),
                            [&](const auto& m) { return m->sequenceNumber() == sequenceNumber; });
  if (found == sendingMessages_.end()) {
    QLLog("  => Message id %d ACK'd but it already timed out...", sequenceNumber);
    return;
  }
  const auto index = static_cast<size_t>(found - sendingMessages_.begin());
  const std::shared_ptr<HVXSocketPairMessage> matched = *found;
  std::shared_ptr<HVXLocalDeliveryMessage> local = matched->context();
  if (local) {
    local->processAckForSocketPairMessage(matched);
    if (local->isDoneSending()) {
      const double sample = QLTimeOfDay() - local->timeSent();
      rtt_ = rtt_ == 0 ? sample : kUTunConnectionAcksRTTWeight * rtt_ + (1 - kUTunConnectionAcksRTTWeight) * sample;
      if (_shouldQMTLogMessage(*local)) {
        if (auto metrics = HVXQMTLogging::sharedInstance()) {
          metrics->messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
              local->qmtTopic().value_or(""), _isFluxarConnection(), local->sentMessageDataSize(), _currentLink(), 0,
              static_cast<uint64_t>(sample * 1000), static_cast<uint64_t>(local->priority()));
        }
      }
      // A file's sender acknowledged before its last piece went keeps its message queued and
      // its completion for later.
      auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(matched);
      if (!sender || sender->isDone()) {
        local->clearSocketPairMessage();
        deliveryQueue_.dequeueMessage(local);
        invalidateCachedBytes(local->dataProtectionClass());
        if (const auto& completion = local->completionBlock()) {
          platform::Queue::main().async(
              [completion, responseCode, toDeviceID = local->toDeviceID()] { completion(responseCode, toDeviceID); });
        }
      }
    }
  }
  QLLogDebug("Removing ack'd message[%u] with sequenceNumber %u (index=%lu)", static_cast<unsigned>(matched->command()),
             sequenceNumber, index);
  if (local) _removeMessageFromStatistics(*local);
  sendingMessages_.erase(sendingMessages_.begin() + static_cast<std::ptrdiff_t>(index));
  sendingContexts_.erase(matched.get());
  if (sendingMessages_.empty()) _clearSendingPowerAssertionWithReason("No in flight messages remaining");
  if (local) removeFromFallbackMessages(local);
  matched->setContext(nullptr);
  matched->setCancelled(true);
  _dequeueMessages();
}

void HVXUTunConnection::flushAllMessagesForReason(int64_t reason) {
  assertPriorityQueue();
  // A reason of 0 stands for no particular reason and is reported to the completions as unpaired;
  // another value is passed on unchanged.
  _flushMessagesAllResponse(true, reason == 0 ? kHVXUTunConnectionResponseUnpaired : reason);
}

void HVXUTunConnection::dropDisallowedMessages() {
  assertPriorityQueue();
  _flushMessagesAllResponse(false, kHVXUTunConnectionResponseTrafficClassDisallowed);
}

// Works in two passes, first over the in-flight messages and then over the delivery queue. With
// all false, only messages whose topic is currently not allowed are completed and removed.
void HVXUTunConnection::_flushMessagesAllResponse(bool all, int64_t responseCode) {
  QLLog("Flush all messages for peer %@", std::string(kHVXDefaultPairedDeviceID));
  auto flushed = [&](const HVXLocalDeliveryMessage& local) {
    return all || !_messageIsAllowedToSendMessageOnTopic(local.topic());
  };
  auto complete = [responseCode](const HVXLocalDeliveryMessage& local) {
    if (const auto& completion = local.completionBlock()) {
      platform::Queue::main().async(
          [completion, responseCode, toDeviceID = local.toDeviceID()] { completion(responseCode, toDeviceID); });
    }
  };
  const auto sending = sendingMessages_;
  std::vector<std::shared_ptr<HVXSocketPairMessage>> removed;
  for (const auto& message : sending) {
    auto local = message->context();
    // A message without a local message has nobody to notify and no topic to test, so this loop
    // leaves it in flight even when all is true.
    if (!local || !flushed(*local)) continue;
    if (_shouldQMTLogMessage(*local)) {
      if (auto metrics = HVXQMTLogging::sharedInstance()) {
        metrics->messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
            local->qmtTopic().value_or(""), _isFluxarConnection(), local->sentMessageDataSize(), _currentLink(),
            kUTunConnectionAcksFlushDeliveryError, 0, static_cast<uint64_t>(local->priority()));
      }
    }
    _removeMessageFromStatistics(*local);
    complete(*local);
    // Taking the local message out of the queue here keeps the second pass, whose snapshot is made
    // afterwards, from completing it a second time.
    deliveryQueue_.dequeueMessage(local);
    invalidateCachedBytes(local->dataProtectionClass());
    message->setContext(nullptr);
    message->setCancelled(true);
    removed.push_back(message);
  }
  for (const auto& message : removed) {
    // sendingContexts_ is keyed by the raw address, so its entry must go together with the
    // message; otherwise a later message allocated at the same address could be taken for this
    // one.
    sendingContexts_.erase(message.get());
    sendingMessages_.erase(std::remove(sendingMessages_.begin(), sendingMessages_.end(), message),
                           sendingMessages_.end());
  }
  // A copy, because the loop dequeues from the very collection it walks.
  const auto queued = deliveryQueue_.messages();
  for (const auto& local : queued) {
    if (!flushed(*local)) continue;
    _removeMessageFromStatistics(*local);
    complete(*local);
    local->clearSocketPairMessage();
    deliveryQueue_.dequeueMessage(local);
    invalidateCachedBytes(local->dataProtectionClass());
  }
  fallbackMessages_.clear();
  tokenToOTREncryptionQueue_.clear();
}

}  // namespace hvx::tunneldelivery
