/*
 * Holds messages in arrival order and, apart from that, a time-out for each, keyed by the
 * message's address. The deque and the timing map change independently: dequeueTopMessage leaves
 * the timing alone, and a time-out leaves the deque alone. A timer reaches the queue through a
 * weak pointer and ends in timedOut, which tells the delegate.
 */
#include "platform/delivery/PXMessageQueue.h"

#include <algorithm>

#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"

std::shared_ptr<PXMessageQueue> PXMessageQueue::create() { return std::make_shared<PXMessageQueue>(); }

PXMessageQueue::~PXMessageQueue() {
  for (auto& [key, timing] : timings_) timing.timer->invalidate();
}

void PXMessageQueue::addMessage(std::shared_ptr<HVXBaseMessage> message) {
  if (!message) {
    QLWarn("Asked to queue no message");
    return;
  }
  // Ends an earlier timer of the same message first; otherwise it would run on after its map entry
  // was replaced and report the new timing too early.
  stopTimingMessage(message);
  const double seconds = message->timeout() > 0 ? message->timeout() : HVXBaseMessage::kDefaultTimeout;
  std::weak_ptr<PXMessageQueue> weak = weak_from_this();
  const HVXBaseMessage* key = message.get();
  // Timing shares ownership of the message, so its address cannot pass to another message while it
  // serves as the key.
  Timing timing{message, platform::Timer::start(platform::Queue::main(), seconds, 0, [weak, key] {
                  if (std::shared_ptr<PXMessageQueue> self = weak.lock()) self->timedOut(key);
                })};
  timings_[key] = std::move(timing);
  messages_.push_back(std::move(message));
}

std::shared_ptr<HVXBaseMessage> PXMessageQueue::dequeueTopMessage() {
  if (messages_.empty()) return nullptr;
  std::shared_ptr<HVXBaseMessage> top = std::move(messages_.front());
  messages_.pop_front();
  return top;
}

std::vector<std::shared_ptr<HVXBaseMessage>> PXMessageQueue::messages() const {
  return std::vector<std::shared_ptr<HVXBaseMessage>>(messages_.begin(), messages_.end());
}

void PXMessageQueue::stopTimingMessage(const std::shared_ptr<HVXBaseMessage>& message) {
  auto found = timings_.find(message.get());
  if (found == timings_.end()) return;
  found->second.timer->invalidate();
  timings_.erase(found);
}

bool PXMessageQueue::isTimingMessage(const std::shared_ptr<HVXBaseMessage>& message) const {
  return timings_.count(message.get()) != 0;
}

void PXMessageQueue::timedOut(const HVXBaseMessage* key) {
  auto found = timings_.find(key);
  if (found == timings_.end()) return;
  // Message and timer are taken out and the entry erased before the delegate is told. The delegate
  // may then add the same message again, and the new timing is not erased afterwards.
  std::shared_ptr<HVXBaseMessage> message = std::move(found->second.message);
  const std::shared_ptr<platform::Timer> firing = std::move(found->second.timer);  // kept while it runs
  timings_.erase(found);
  QLLog("Message %@ hit its queue time-out", message->description());
  if (std::shared_ptr<PXMessageQueueDelegate> delegate = delegate_.lock()) delegate->queueHitTimeoutForMessage(*this, message);
}
