/*
 * Runs at most one drain per topic and holds at most one more request in reserve. A request sends
 * a reply through the delivery controller, and when that send completes a timer starts waiting for
 * the server. The server's answer, or running out of retries, ends the drain and starts the
 * reserved request if there is one; an earlier time-out with nothing in reserve sends the reply
 * again with a higher retry count. The sets and maps are keyed by topic and have no lock, so calls
 * belong on the main queue.
 */
#include "HVXAgent/delivery/storage/HVXServerStorageStateMachine.h"

#include <optional>
#include <utility>

#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("ServerStorage");

}  // namespace

// Shared ownership is required: weak_from_this() is empty for an object that no shared_ptr owns,
// and completions and timers would then do nothing.
std::shared_ptr<HVXServerStorageStateMachine> HVXServerStorageStateMachine::create() {
  return std::make_shared<HVXServerStorageStateMachine>();
}

void HVXServerStorageStateMachine::incomingStorageRequestForTopicMessageContext(const std::string& topic,
                                                                                const hvx::ValueDictionary&) {
  platform::assertMainQueue();
  // Of three requests in a row on one topic, the first starts a drain, the second becomes the
  // backup and the third is dropped.
  if (inflightStorageRequests_.count(topic)) {
    QLLog(kLog, "We allready have an inflight request for topic %@, checking if we have a backup", topic);
    if (pendingStorageRequests_.count(topic)) {
      QLLog(kLog, "We allready have a backup request for topic %@, throwing this request away", topic);
      return;
    }
    pendingStorageRequests_.insert(topic);
    QLLog(kLog, "We allready have an inflight request for this topic %@, adding it to the backup que", topic);
    return;
  }
  QLLog(kLog, "This is the first request for topic %@, kicking off a server message for it", topic);
  // Marked before sending, because the completion can run inside the send call and arms a timer
  // only for a topic in flight.
  inflightStorageRequests_.insert(topic);
  _sendServerStorageMessageForTopicRetryCount(topic, 0);
}

void HVXServerStorageStateMachine::recievedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                                                   const hvx::ValueDictionary&) {
  platform::assertMainQueue();
  QLLog(kLog, "We recived a 165 from the server for topic %@", topic);
  terminateStateMachineForTopic(topic);
}

void HVXServerStorageStateMachine::recievedLastMessageFromStorageForTopic(const std::string& topic) {
  platform::assertMainQueue();
  QLLog(kLog, "We recived a last from storage from the server for topic %@", topic);
  terminateStateMachineForTopic(topic);
}

void HVXServerStorageStateMachine::terminateStateMachineForTopic(const std::string& topic) {
  platform::assertMainQueue();
  QLLog(kLog, "Told to terminate state machine for topic %@", topic);
  // The timer is missing, for one, when the server answers before the completion of the send has
  // armed it.
  if (deathTimerToTopicMap_.count(topic)) {
    stopTimeoutTimer(topic);
  } else {
    QLLog(kLog, "Unable to find a topic timeout timer, This will likely cause a bug");
  }
  inflightStorageRequests_.erase(topic);
  currentStorageRetriesPerTopic_.erase(topic);
  // With this entry gone, a late completion of the ended drain finds no match and arms no timer.
  replyOfTopic_.erase(topic);
  if (pendingStorageRequests_.count(topic)) {
    QLLog(kLog, "We terminated our state machine for %@, however we have another backed up, kicking off another state machine",
          topic);
    // The backup is removed before it is started, else it would start once more when its own drain
    // ends. The in-flight entry is already erased, so the call below takes the first-request path
    // with retry count 0.
    pendingStorageRequests_.erase(topic);
    incomingStorageRequestForTopicMessageContext(topic, hvx::ValueDictionary());
  }
}

void HVXServerStorageStateMachine::_sendServerStorageMessageForTopicRetryCount(const std::string& topic,
                                                                                int64_t retryCount) {
  auto reply = std::make_shared<HVXPendingOfflineMessageResponse>();
  reply->setRetryCount(retryCount);
  const uint64_t replyID = ++lastReply_;
  // Stored before the send, since the completion compares against it. IDs count across topics, so
  // a retry or a backup gets a new one: once reply 2 has replaced reply 1, the completion of reply
  // 1 fails the check below.
  replyOfTopic_[topic] = replyID;
  std::weak_ptr<HVXServerStorageStateMachine> weakSelf = weak_from_this();
  // Shared by the copies of the completion, so a second call does nothing whichever copy it goes
  // through.
  auto answered = std::make_shared<bool>(false);
  auto completion = [weakSelf, topic, replyID, answered](const std::shared_ptr<::HVXDeliveryController>&,
                                                          const std::optional<::HVXDeliveryController::URIs>&,
                                                          int64_t resultCode, const std::optional<HVXError>& error,
                                                          bool) {
    if (*answered) return;
    *answered = true;
    std::shared_ptr<HVXServerStorageStateMachine> self = weakSelf.lock();
    if (!self) return;
    const std::string errorText = error ? error->description() : std::string("(null)");
    if (resultCode == 0) {
      QLLog(kLog, "Finished sending pending message request response for topic %@  [%@]", topic, errorText);
    } else {
      QLLog(kLog, "Failed sending pending message request response for topic %@. Result code %ld. Error %@.", topic,
            resultCode, errorText);
    }
    // Only the latest reply of a drain still running waits for the server.
    auto latest = self->replyOfTopic_.find(topic);
    if (latest == self->replyOfTopic_.end() || latest->second != replyID || !self->isInFlight(topic)) return;
    self->_startTimeoutTimerForTopic(topic);
  };
  std::shared_ptr<::HVXDeliveryController> controller = ::HVXDeliveryController::sharedInstance();
  if (!controller) {
    // With no controller the completion is called directly with a non-zero result, so the time-out
    // and the retries still run.
    completion(nullptr, std::nullopt, 2, std::nullopt, true);
    return;
  }
  controller->sendHVXMessageServiceTopicCompletionBlock(std::move(reply), std::nullopt, topic, std::move(completion));
}

void HVXServerStorageStateMachine::_startTimeoutTimerForTopic(const std::string& topic) {
  // An earlier timer is invalidated first; overwriting the map entry would only drop the reference
  // to it.
  stopTimeoutTimer(topic);
  std::weak_ptr<HVXServerStorageStateMachine> weakSelf = weak_from_this();
  deathTimerToTopicMap_[topic] = platform::Timer::start(platform::Queue::main(), kTimeoutSeconds, 0, [weakSelf, topic] {
    if (std::shared_ptr<HVXServerStorageStateMachine> self = weakSelf.lock()) self->_stateMachineTimedOut(topic);
  });
}

void HVXServerStorageStateMachine::_stateMachineTimedOut(const std::string& topic) {
  QLLog(kLog, "Topic %@, has timed out waiting for server response", topic);
  if (pendingStorageRequests_.count(topic)) {
    QLLog(kLog,
          "We timed out with our request for %@ however we have one in the pending queue, Not retrying and instead "
          "letting that take over",
          topic);
    terminateStateMachineForTopic(topic);
    return;
  }
  const int64_t retries = retriesMade(topic);
  // The count is of retries already made: the first time-out sees 0 and sends count 1, the second
  // sees 1 and sends count 2, the third sees 2, which exceeds 1, and ends the drain.
  if (retries > kAvailableRetries) {
    QLLog(kLog, "We have used up all available retries for topic %@: Terminating state machine", topic);
    terminateStateMachineForTopic(topic);
    return;
  }
  QLLog(kLog, "We have not used up our remaining retries on topic %@: Used: %d Available: %d", topic, retries,
        kAvailableRetries);
  stopTimeoutTimer(topic);
  currentStorageRetriesPerTopic_[topic] = retries + 1;
  _sendServerStorageMessageForTopicRetryCount(topic, retries + 1);
}

void HVXServerStorageStateMachine::stopTimeoutTimer(const std::string& topic) {
  auto found = deathTimerToTopicMap_.find(topic);
  if (found == deathTimerToTopicMap_.end()) return;
  found->second->invalidate();
  deathTimerToTopicMap_.erase(found);
}

int64_t HVXServerStorageStateMachine::retriesMade(const std::string& topic) const {
  auto found = currentStorageRetriesPerTopic_.find(topic);
  return found == currentStorageRetriesPerTopic_.end() ? 0 : found->second;
}

}  // namespace hvx::delivery
