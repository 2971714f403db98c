#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/log/LogFormatter.h"

// One event waiting in the incoming-message broadcast queues: an incoming message (or another
// event that must not be lost) on its way to the clients of its service, with what the
// acknowledgement needs to find it again and to answer the sender.
//
// Threads: the creator fills the record on any queue; once enqueued it is read and changed only
// on the queue that owns the map of its priority (100, 200, 300: that priority's serial queue;
// any other value: the main queue), and the acknowledgement reads it there after removing it.
// The identifier is assigned from a process-wide counter, incremented atomically.
class HVXIncomingMessageBroadcast {
 public:
  // Called with `drop` false to retry a delivery, true to end the record without one. Answers
  // true when the event was delivered or ended, false when it must wait.
  using BroadcastBlock = std::function<bool(bool drop)>;

  // An identifier only; no callback, no acknowledgement, empty strings, priority 0.
  HVXIncomingMessageBroadcast() : broadcastID_(nextBroadcastID()) {}
  HVXIncomingMessageBroadcast(BroadcastBlock broadcastBlock, bool needsClientAck, std::string messageUUID,
                              int64_t priority, std::string senderID, uint32_t sequenceNumber)
      : broadcastID_(nextBroadcastID()),
        broadcastBlock_(std::move(broadcastBlock)),
        broadcastNeedsClientAck_(needsClientAck),
        messageUUID_(std::move(messageUUID)),
        messagePriority_(priority),
        messageSenderID_(std::move(senderID)),
        messageSequenceNumber_(sequenceNumber) {}

  HVXIncomingMessageBroadcast(const HVXIncomingMessageBroadcast&) = delete;
  HVXIncomingMessageBroadcast& operator=(const HVXIncomingMessageBroadcast&) = delete;

  // Unique in the process and increasing; the first record made gets 1.
  int64_t broadcastID() const { return broadcastID_; }

  // While queued: the retry callback made at enqueueing. Before that: what the creator stored.
  const BroadcastBlock& broadcastBlock() const { return broadcastBlock_; }
  void setBroadcastBlock(BroadcastBlock block) { broadcastBlock_ = std::move(block); }

  // The event stays queued, once delivered, until a client acknowledges it.
  bool broadcastNeedsClientAck() const { return broadcastNeedsClientAck_; }
  void setBroadcastNeedsClientAck(bool needsAck) { broadcastNeedsClientAck_ = needsAck; }

  // The event has been delivered (and, when it needs an acknowledgement, waits for it).
  bool broadcastPerformed() const { return broadcastPerformed_; }
  void setBroadcastPerformed(bool performed) { broadcastPerformed_ = performed; }

  // The message's UUID; the acknowledgement matches it ignoring letter case.
  const std::string& messageUUID() const { return messageUUID_; }
  void setMessageUUID(std::string uuid) { messageUUID_ = std::move(uuid); }

  // 100, 200 or 300; 0 for an event without a message. Chooses the queue that owns the record.
  int64_t messagePriority() const { return messagePriority_; }
  void setMessagePriority(int64_t priority) { messagePriority_ = priority; }

  // The sending device or peer and its sequence number, for acknowledging the sender.
  const std::string& messageSenderID() const { return messageSenderID_; }
  void setMessageSenderID(std::string senderID) { messageSenderID_ = std::move(senderID); }
  uint32_t messageSequenceNumber() const { return messageSequenceNumber_; }
  void setMessageSequenceNumber(uint32_t sequenceNumber) { messageSequenceNumber_ = sequenceNumber; }

  // "<HVXIncomingMessageBroadcast 0x...: ID 7 UUID ... priority 300 needsAck YES performed NO>".
  std::string description() const {
    return hvx::formatLog("<HVXIncomingMessageBroadcast %p: ID %lld UUID %@ priority %lld needsAck %@ performed %@>",
                          static_cast<const void*>(this), broadcastID_, messageUUID_, messagePriority_,
                          broadcastNeedsClientAck_, broadcastPerformed_);
  }

 private:
  // One counter for the process: an inline function's static is shared by every user.
  static int64_t nextBroadcastID() {
    static std::atomic<int64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  const int64_t broadcastID_;
  BroadcastBlock broadcastBlock_;
  bool broadcastNeedsClientAck_ = false;
  bool broadcastPerformed_ = false;
  std::string messageUUID_;
  int64_t messagePriority_ = 0;
  std::string messageSenderID_;
  uint32_t messageSequenceNumber_ = 0;
};
