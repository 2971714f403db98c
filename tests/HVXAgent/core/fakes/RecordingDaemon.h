#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/value/Value.h"

namespace hvx::testing {

// A daemon for the tests of other subsystems: every broadcaster gives a proxy that records each
// event sent through it, with the audience the caller asked for. Install it with
// hvx::Instances::installForTesting<HVXDaemon>(daemon). Any thread.
class RecordingDaemon final : public ::HVXDaemon {
 public:
  // Who a proxy was asked for: the broadcaster's name and its arguments as given.
  struct Audience {
    std::string broadcaster;
    std::optional<std::string> topic;
    std::optional<std::string> entitlement;
    std::optional<int64_t> command;
    bool ignoreServiceListener = false;
    bool hasMessageContext = false;
    uint32_t capabilities = 0;
  };
  // One error message the daemon was asked to send; its completion waits in `completion` until
  // the test calls it.
  struct ErrorMessage {
    std::optional<ValueDictionary> message;
    std::optional<std::string> fromID;
    std::vector<std::string> destinations;
    std::string accountUniqueID;
    bool useDictAsTopLevel = false;
    bool wantsResponse = false;
    double timeout = 0;
    std::optional<int64_t> command;
    int64_t priority = 0;
    std::shared_ptr<accounts::AccountMessageSend::Completion> completion;
  };
  // One event: its audience, its selector and the encoded call (selector and arguments).
  struct Event {
    Audience audience;
    std::string selector;
    Value message;
  };

  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& target,
                                                const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>& entitlement,
                                                     const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicEntitlementCommandMessageContext(
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>& topic,
                                                          const std::optional<std::string>& entitlement,
                                                          const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                           const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                               const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(
      const std::optional<std::string>& topic, bool ignoreServiceListener,
      const std::shared_ptr<QLMessageContext>& context) override;

  // Delivers at once through a recording proxy whose audience is "enqueueBroadcast" with the
  // topic, entitlement, command and capabilities (null while broadcasts are refused).
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) override;
  // The same with the caller's record, which is kept (records()); the audience is
  // "enqueueIncomingMessageBroadcast".
  void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::shared_ptr<HVXIncomingMessageBroadcast>& broadcast,
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) override;
  void _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
      const std::optional<ValueDictionary>& message, const std::optional<std::string>& fromID,
      const std::vector<std::string>& destinations, const std::string& accountUniqueID, bool useDictAsTopLevel,
      const std::optional<Data>& dataToEncrypt, bool wantsResponse, double timeout, std::optional<int64_t> command,
      int64_t priority, accounts::AccountMessageSend::Completion completion) override;

  std::set<std::string> _pushTopics() override;
  void updateTopics() override;
  void _updatePushCommandsLocked() override;
  void _cleanupOutgoingMessageDatabase() override;
  void shutdown() override;
  uint8_t deviceIsAsleep() const override { return hvx::kDaemonAwake; }
  void logState() override {}

  // What _pushTopics answers (empty at first).
  void setPushTopics(std::set<std::string> topics);

  // While set, every broadcaster gives null, as after a hard reset.
  void setRefusesBroadcasts(bool refuses);

  std::vector<Event> events() const;
  std::vector<std::string> selectors() const;
  int updateTopicsCount() const;
  int updatePushCommandsCount() const;
  int cleanupCount() const;
  int shutdownCount() const;
  std::vector<ErrorMessage> errorMessages() const;
  std::vector<std::shared_ptr<HVXIncomingMessageBroadcast>> records() const;
  void clear();

 private:
  // The recorded events, shared with the proxies so that a proxy kept after the daemon is gone
  // still has somewhere to record.
  struct EventLog {
    std::mutex mutex;
    std::vector<Event> events;
  };

  EventProxy recordingProxy(Audience audience);

  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  mutable std::mutex mutex_;
  bool refuses_ = false;
  std::set<std::string> pushTopics_;
  int updateTopics_ = 0;
  int updatePushCommands_ = 0;
  int cleanups_ = 0;
  int shutdowns_ = 0;
  std::vector<ErrorMessage> errorMessages_;
  std::vector<std::shared_ptr<HVXIncomingMessageBroadcast>> records_;
};

}  // namespace hvx::testing
