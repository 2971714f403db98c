/*
 * Builds the record of one incoming broadcast and gives it a process-wide number, so that a later
 * acknowledgement can name it. Both constructors draw from the same counter, so their records
 * never share a number.
 */
#include "HVXAgent/core/broadcast/HVXIncomingMessageBroadcast.h"

#include <atomic>

#include "platform/log/LogFormatter.h"

namespace {

int64_t nextBroadcastID() {
  static std::atomic<int64_t> counter{0};
  // fetch_add returns the value before the addition, so the first record gets 1, not 0. Relaxed
  // order is enough because only uniqueness matters and no other data is published through the
  // counter.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

HVXIncomingMessageBroadcast::HVXIncomingMessageBroadcast() : broadcastID_(nextBroadcastID()) {}

HVXIncomingMessageBroadcast::HVXIncomingMessageBroadcast(BroadcastBlock broadcastBlock, bool needsClientAck,
                                                         std::string messageUUID, int64_t priority,
                                                         std::string senderID, uint32_t sequenceNumber)
    : broadcastID_(nextBroadcastID()),
      broadcastBlock_(std::move(broadcastBlock)),
      broadcastNeedsClientAck_(needsClientAck),
      messageUUID_(std::move(messageUUID)),
      messagePriority_(priority),
      messageSenderID_(std::move(senderID)),
      messageSequenceNumber_(sequenceNumber) {}

std::string HVXIncomingMessageBroadcast::description() const {
  // Sender and sequence number are left out of this text.
  return hvx::formatLog("<HVXIncomingMessageBroadcast %p: ID %lld UUID %@ priority %lld needsAck %@ performed %@>",
                        static_cast<const void*>(this), broadcastID_, messageUUID_, messagePriority_,
                        broadcastNeedsClientAck_, broadcastPerformed_);
}
