#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/messages/HVXBaseMessage.h"

namespace platform {
class Timer;
}

class PXMessageQueue;

// Told when a message the queue times has waited its time-out.
class PXMessageQueueDelegate {
 public:
  virtual ~PXMessageQueueDelegate() = default;
  // Main queue. The message may still be in the queue or already taken off it.
  virtual void queueHitTimeoutForMessage(PXMessageQueue& queue, const std::shared_ptr<HVXBaseMessage>& message) = 0;
};

// Messages waiting for their delivery, first in first out, each timed from addMessage for its
// own timeout (30 s when 0 or less). The timing goes on after dequeueTopMessage, so that the
// holder hears of a message that was taken and never finished, until the holder calls
// stopTimingMessage or the time-out is told (once). Formats: docs/formats.md, "Message queue".
// Main queue.
class PXMessageQueue : public std::enable_shared_from_this<PXMessageQueue> {
 public:
  static std::shared_ptr<PXMessageQueue> create();
  PXMessageQueue() = default;  // use create(): the timers hold the queue weakly
  ~PXMessageQueue();
  PXMessageQueue(const PXMessageQueue&) = delete;
  PXMessageQueue& operator=(const PXMessageQueue&) = delete;

  // Held weakly.
  void setDelegate(std::weak_ptr<PXMessageQueueDelegate> delegate) { delegate_ = std::move(delegate); }

  // Appends the message and starts its time-out. A null message is ignored; a message already
  // timed starts its time-out again.
  void addMessage(std::shared_ptr<HVXBaseMessage> message);
  size_t count() const { return messages_.size(); }
  // Takes the first message off the queue (its time-out keeps running); null when empty.
  std::shared_ptr<HVXBaseMessage> dequeueTopMessage();
  // The waiting messages, first first.
  std::vector<std::shared_ptr<HVXBaseMessage>> messages() const;
  // Ends the time-out of a message; nothing for one not timed.
  void stopTimingMessage(const std::shared_ptr<HVXBaseMessage>& message);
  // Whether the message's time-out is still running.
  bool isTimingMessage(const std::shared_ptr<HVXBaseMessage>& message) const;

 private:
  void timedOut(const HVXBaseMessage* message);

  std::weak_ptr<PXMessageQueueDelegate> delegate_;
  std::deque<std::shared_ptr<HVXBaseMessage>> messages_;
  struct Timing {
    std::shared_ptr<HVXBaseMessage> message;
    std::shared_ptr<platform::Timer> timer;
  };
  std::map<const HVXBaseMessage*, Timing> timings_;
};
