#include "HVXAgent/store/messaging/HVXDaemonMessaging.h"

#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/OutgoingDatabaseCleanup.h"
#include "HVXAgent/store/availability/ResourceAvailabilityForwarding.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");
constexpr uint64_t kStoredIncomingBatchLimit = 5000;
constexpr uint8_t kRemoteTransportType = 2;

}  // namespace

HVXDaemonMessaging::HVXDaemonMessaging(std::shared_ptr<NonUrgentInternetSendWindow> window)
    : window_(std::move(window)) {
  // The receive path and the draining outlive no pipeline: the per-topic queue and the replay
  // are this pipeline's.
  draining_ = OfflineStorageDraining::create([this](const std::optional<std::set<std::string>>& guids) {
    _processStoredIncomingRemoteMessagesWithGUIDs(guids);
  });
  incoming_ = IncomingRemoteMessages::create(
      draining_, [this](QLMultiQueue::Block block, double timeoutSeconds, const std::string& key) {
        _enqueueBlockWithTimeoutForKey(std::move(block), timeoutSeconds, key);
      });
}

std::shared_ptr<HVXDaemonMessaging> HVXDaemonMessaging::create() {
  return std::make_shared<HVXDaemonMessaging>(NonUrgentInternetSendWindow::create());
}

void HVXDaemonMessaging::_cleanupOutgoingMessageDatabase() {
  if (std::shared_ptr<OutgoingDatabaseCleanup> cleanup = OutgoingDatabaseCleanup::sharedInstance()) {
    cleanup->run();
    return;
  }
  logNotYetAvailable("HVXDaemon", "_cleanupOutgoingMessageDatabase");
}

void HVXDaemonMessaging::_processStoredMessagesIncludingClassD(bool) {
  logNotYetAvailable("HVXDaemon", "_processStoredMessagesIncludingClassD");
  incoming_->processMessagesWaitingForFirstUnlock();
  window_->_updateNonUrgentInternetSendTimer();
}

void HVXDaemonMessaging::_processOutgoingNonUrgentInternetMessages() {
  window_->_processOutgoingNonUrgentInternetMessages();
}

void HVXDaemonMessaging::_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
    const std::vector<std::string>& identifiers, const std::optional<std::vector<int64_t>>& priorities,
    const std::optional<std::vector<uint64_t>>& classes) {
  forwardResourceAvailabilityChanged(identifiers, priorities, classes);
}

void HVXDaemonMessaging::handlerDidReceiveMessageForTopicFromIDMessageContext(
    const hvx::ValueDictionary& message, const std::string& topic, const std::optional<std::string>& fromID,
    const hvx::ValueDictionary& deliveryFacts) {
  draining_->noteIncomingPushForTopicWithStorageFlags(topic, storageFlagsOf(message, deliveryFacts));
  incoming_->handlerDidReceiveMessageForTopicFromIDMessageContext(message, topic, fromID, deliveryFacts);
}

void HVXDaemonMessaging::deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage& message) {
  incomingLocal_->deliveryControllerDidReceiveLocalMessage(message);
}

void HVXDaemonMessaging::handlerReceivedOfflineMessagePendingForTopicMessageContext(
    const std::string& topic, const hvx::ValueDictionary& messageContext) {
  draining_->handlerReceivedOfflineMessagePendingForTopicMessageContext(topic, messageContext);
}

void HVXDaemonMessaging::handlerReceivedNoStorageResponseForTopicMessageContext(
    const std::string& topic, const hvx::ValueDictionary& messageContext) {
  draining_->handlerReceivedNoStorageResponseForTopicMessageContext(topic, messageContext);
}

void HVXDaemonMessaging::_processStoredIncomingRemoteMessagesWithGUIDs(
    const std::optional<std::set<std::string>>& guids) {
  platform::assertMainQueue();
  QLLog(kDaemonLog, "%s: GUIDs count %lu", "_processStoredIncomingRemoteMessagesWithGUIDs",
        static_cast<uint64_t>(guids ? guids->size() : 0));
  const HVXDMessageStore::IncomingMessages stored =
      HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(kStoredIncomingBatchLimit,
                                                                                 kRemoteTransportType);
  QLLog(kDaemonLog, "Processing %lu stored incoming remote messages", static_cast<uint64_t>(stored.size()));
  for (const std::shared_ptr<HVXDIncomingMessage>& record : stored) {
    const std::string guid = record->guid();
    if (guids && !guids->count(guid)) {
      QLLog(kDaemonLog, "Filtering message with guid %@", guid);
      continue;
    }
    const std::string fromID = record->fromID();
    incoming_->_processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(
        record->message(), record->topic(), fromID.empty() ? std::nullopt : std::optional<std::string>(fromID), guid,
        nullptr);
  }
  QLLog(kDaemonLog, "Finished processing stored incoming messages");
}

void HVXDaemonMessaging::_enqueueBlockWithTimeoutForKey(QLMultiQueue::Block block, double timeoutSeconds,
                                                        const std::string& key) {
  hvx::logDebug(kDaemonLog, " Enqueued item for key: %@    timeout: %f", key, timeoutSeconds);
  std::shared_ptr<QLMultiQueue> queue;
  {
    std::lock_guard<std::mutex> guard(multiQueueMutex_);
    if (!incomingMessageMultiQueue_) incomingMessageMultiQueue_ = QLMultiQueue::create(platform::Queue::main());
    queue = incomingMessageMultiQueue_;
  }
  queue->addBlockForKeyWithTimeoutDescription(std::move(block), key, timeoutSeconds, "enqueued message");
}

std::shared_ptr<QLMultiQueue> HVXDaemonMessaging::incomingMessageMultiQueue() const {
  std::lock_guard<std::mutex> guard(multiQueueMutex_);
  return incomingMessageMultiQueue_;
}

void installDaemonMessagingFactory() {
  Instances::setFactory<hvx::core::DaemonMessagePipeline>(
      []() -> std::shared_ptr<hvx::core::DaemonMessagePipeline> { return HVXDaemonMessaging::create(); });
}

}  // namespace hvx::store
