#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/api/HVXDaemonSleepState.h"
#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"
#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;
class QLMessageContext;
class QLRemoteObject;

namespace hvx::core {

// The port of the daemon's own push handler; the peer-ID manager asks it for the device's token.
inline constexpr std::string_view kHVXDaemonPushPortName = "com.vexlo.halvixd.vps";

}  // namespace hvx::core

// What the other subsystems ask of the daemon object: event proxies chosen by audience, the
// recomputation of the push topics, queued broadcasts, the daemon's own error messages, the
// outgoing-store clean-up and shutdown.
//
// Every broadcaster gives an event proxy for the clients registered at the moment it is made,
// or null (after a hard reset, or where the form says so); a proxy with no clients delivers
// nothing. Callers run on the main queue or a priority queue.
class HVXDaemon : public hvx::SharedInstance<HVXDaemon> {
 public:
  using EventProxy = std::shared_ptr<HVXDaemonListenerProtocol>;
  // Sends one queued event through the proxy it is given; given null, the event ended without
  // delivery (no service has the topic, or it waited 300 s for a consumer).
  using BroadcastBlock = hvx::UniqueFunction<void(const EventProxy& proxy)>;

  virtual ~HVXDaemon() = default;

  // Every registered client.
  virtual EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) = 0;
  // The one target; every client when none is given.
  virtual EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& target,
                                                        const std::shared_ptr<QLMessageContext>& context) = 0;
  // The client owning the request proxy (to answer its request); null when it is not registered.
  virtual EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& localObject,
                                                             const std::shared_ptr<QLMessageContext>& context) = 0;
  // The holders of the entitlement (no service, no command).
  virtual EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>& entitlement,
                                                             const std::shared_ptr<QLMessageContext>& context) = 0;
  // The clients of the topic's service that hold the entitlement and handle the command.
  virtual EventProxy broadcasterForTopicEntitlementCommandMessageContext(
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) = 0;
  virtual EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>& topic,
                                                                  const std::optional<std::string>& entitlement,
                                                                  const std::shared_ptr<QLMessageContext>& context) = 0;
  // The registration clients of the three product topics; null for any other topic.
  virtual EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                                   const std::shared_ptr<QLMessageContext>& context) = 0;
  virtual EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                       const std::shared_ptr<QLMessageContext>& context) = 0;
  // The holders of any of the seven service entitlements for the topic's service; with
  // `ignoreServiceListener`, whether or not they listen to the service. The context is not
  // attached on this path.
  virtual EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(
      const std::optional<std::string>& topic, bool ignoreServiceListener,
      const std::shared_ptr<QLMessageContext>& context) = 0;

  // Queues an event for the clients of the topic's service that hold the entitlement, handle
  // the command and have every bit of `capabilities`, waking a client that is not running:
  // `block` gets a proxy for them once some are there, or null when no service has the topic
  // or the wait times out. Main queue.
  virtual void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) = 0;

  // As above for a record the caller made (an incoming message whose acknowledgement must find
  // it again: its message UUID, sender and sequence number). Runs on the queue of the record's
  // priority (100, 200, 300: that priority's serial queue; any other value: the main queue).
  virtual void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::shared_ptr<HVXIncomingMessageBroadcast>& broadcast,
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) = 0;

  // The sleep state (HVXDaemonSleepState.h). Main queue.
  virtual uint8_t deviceIsAsleep() const = 0;

  // Sends a message of the daemon's own (an error reply to a sender) through the account, not
  // through the message store: the caller ID is chosen from `fromID` among the account's
  // handles, the self-alias sentinel among the destinations becomes the account's own handle,
  // and the message expires `timeout` seconds from now. `completion` (may be empty) gets the
  // account's reports unchanged; without the account it gets (2, a send error, YES) at once.
  // Any queue: the account's send moves to the main queue itself.
  virtual void _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& fromID,
      const std::vector<std::string>& destinations, const std::string& accountUniqueID, bool useDictAsTopLevel,
      const std::optional<hvx::Data>& dataToEncrypt, bool wantsResponse, double timeout,
      std::optional<int64_t> command, int64_t priority,
      hvx::accounts::AccountMessageSend::Completion completion) = 0;

  // The push topics the daemon's push connection must deliver now (the topics of the services
  // that have a registered account and a client that names them or can be launched). Main queue.
  virtual std::set<std::string> _pushTopics() = 0;
  // Recomputes the push topics and gives them to the push handler, the paired-device delivery
  // and the relay allocator. Main queue.
  virtual void updateTopics() = 0;
  // Gives the fixed push commands joined with the commands the registered clients handle to the
  // push handler. Main queue.
  virtual void _updatePushCommandsLocked() = 0;
  // Cleans the outgoing-message stores. The sync (100) priority queue.
  virtual void _cleanupOutgoingMessageDatabase() = 0;
  // Writes the registered clients to the log for the state dump. Main queue.
  virtual void logState() = 0;
  // Closes both endpoints, synchronises the preferences and exits the process with status 0.
  // Main queue; returns only when a test's exit hook is installed.
  virtual void shutdown() = 0;
};
