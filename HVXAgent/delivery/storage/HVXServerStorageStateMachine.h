#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "HVXAgent/delivery/api/HVXServerStorageStateMachine.h"
#include "platform/runtime/Timer.h"

namespace hvx::delivery {

// The server-storage drain per push topic (api/HVXServerStorageStateMachine.h). Replies go out
// through the shared delivery controller with no service; each one, sent or not, is followed by
// a 60 s time-out, so a reply the push connection could not send is retried like an unanswered
// one. Destroying the machine stops its timers. Main queue.
class HVXServerStorageStateMachine final : public ::HVXServerStorageStateMachine,
                                           public std::enable_shared_from_this<HVXServerStorageStateMachine> {
 public:
  static constexpr double kTimeoutSeconds = 60.0;
  // Retries after the first reply of a drain: replies with retry counts 0, 1 and 2.
  static constexpr int64_t kAvailableRetries = 1;

  static std::shared_ptr<HVXServerStorageStateMachine> create();

  void incomingStorageRequestForTopicMessageContext(const std::string& topic,
                                                    const hvx::ValueDictionary& messageContext) override;
  void recievedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                       const hvx::ValueDictionary& messageContext) override;
  void recievedLastMessageFromStorageForTopic(const std::string& topic) override;
  void terminateStateMachineForTopic(const std::string& topic) override;

  // ---- the state, for the state dump and tests ----
  bool isInFlight(const std::string& topic) const { return inflightStorageRequests_.count(topic) != 0; }
  bool hasBackup(const std::string& topic) const { return pendingStorageRequests_.count(topic) != 0; }
  bool hasTimeout(const std::string& topic) const { return deathTimerToTopicMap_.count(topic) != 0; }

 private:
  void _sendServerStorageMessageForTopicRetryCount(const std::string& topic, int64_t retryCount);
  void _startTimeoutTimerForTopic(const std::string& topic);
  void _stateMachineTimedOut(const std::string& topic);
  void stopTimeoutTimer(const std::string& topic);
  int64_t retriesMade(const std::string& topic) const;

  std::set<std::string> inflightStorageRequests_;
  std::set<std::string> pendingStorageRequests_;
  std::map<std::string, int64_t> currentStorageRetriesPerTopic_;
  std::map<std::string, std::shared_ptr<platform::Timer>> deathTimerToTopicMap_;
  // The latest reply of each topic: a completion of an earlier one (its drain ended or it was
  // retried meanwhile) arms nothing.
  std::map<std::string, uint64_t> replyOfTopic_;
  uint64_t lastReply_ = 0;
};

}  // namespace hvx::delivery
