/*
 * Builds the messaging pipeline and wires its parts together, then forwards the daemon's calls to
 * them. The constructor links the parts through callbacks: the end of a drain starts a replay of
 * stored messages, the replay feeds messages back into the receive path, and the receive path
 * queues its work by key here. copyOffers_ is shared between the receive path and the client
 * set-up and departure calls, which decide what is replayed to a new client. The installer at the
 * end registers the pipeline and a dispatch tied to its paired-device side.
 */
#include "HVXAgent/store/messaging/HVXDaemonMessaging.h"

#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/OutgoingDatabaseCleanup.h"
#include "HVXAgent/store/availability/ResourceAvailabilityForwarding.h"
#include "HVXAgent/store/messaging/PairedMessageDispatch.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");

}  // namespace

HVXDaemonMessaging::HVXDaemonMessaging(std::shared_ptr<NonUrgentInternetSendWindow> window)
    : window_(std::move(window)) {
  // The receive path and the draining outlive no pipeline: the per-topic queue and the replay
  // are this pipeline's. A drained burst replays the stored copies of its own pushes.
  draining_ = OfflineStorageDraining::create([this](const std::optional<std::set<std::string>>& guids) {
    // storedIncoming_ is still null when this callback is made and is read when it runs, so the
    // callback must not run before the constructor has assigned it.
    storedIncoming_->_processStoredIncomingRemoteMessagesWithGUIDs(guids);
  });
  // Needs draining_ to be set already, because the pointer itself is passed on here, not looked up
  // later.
  incoming_ = IncomingRemoteMessages::create(
      draining_, [this](QLMultiQueue::Block block, double timeoutSeconds, const std::string& key) {
        _enqueueBlockWithTimeoutForKey(std::move(block), timeoutSeconds, key);
      });
  // This is the object clientSetUpForServices takes copies from; with a separate one, hand-overs
  // noted by the receive path would not be found there.
  incoming_->setStoredCopyOffers(copyOffers_);
  // Replayed push messages re-enter the receive path with the GUID of their stored copy.
  storedIncoming_ = std::make_shared<StoredIncomingReplay>(
      [this](const hvx::ValueDictionary& message, const std::string& topic, const std::optional<std::string>& fromID,
             const std::string& storedGuid) {
        // Passing the stored GUID ties the message to the copy it came from. No message context is
        // passed.
        incoming_->_processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(message, topic, fromID,
                                                                                      storedGuid, nullptr);
      });
  storedOutgoing_ = StoredOutgoingProcessing::create({
      .processStoredIncomingMessages =
          [this] {
            // Stored messages are started first, then those that waited in memory.
            storedIncoming_->_processStoredIncomingMessages();
            // Messages whose class-D store failed before the first unlock waited in memory.
            incoming_->processMessagesWaitingForFirstUnlock();
          },
      .updateNonUrgentInternetSendTimer = [this] { window_->_updateNonUrgentInternetSendTimer(); },
      .resourceAvailabilityChanged =
          [this] {
            // Reports a change that names no identifiers and gives no priorities or classes, by
            // the same route as a report from outside.
            _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses({}, std::nullopt, std::nullopt);
          },
  });
}

std::shared_ptr<HVXDaemonMessaging> HVXDaemonMessaging::create() {
  return std::make_shared<HVXDaemonMessaging>(NonUrgentInternetSendWindow::create());
}

void HVXDaemonMessaging::_cleanupOutgoingMessageDatabase() {
  // The clean-up is optional: when none is installed, the request is logged and nothing is
  // deleted.
  if (std::shared_ptr<OutgoingDatabaseCleanup> cleanup = OutgoingDatabaseCleanup::sharedInstance()) {
    cleanup->run();
    return;
  }
  logNotYetAvailable("HVXDaemon", "_cleanupOutgoingMessageDatabase");
}

void HVXDaemonMessaging::_processStoredMessagesIncludingClassD(bool includingClassD) {
  storedOutgoing_->_processStoredMessagesIncludingClassD(includingClassD);
}

void HVXDaemonMessaging::_processMessagesUponUnpairing() { storedOutgoing_->_processMessagesUponUnpairing(); }

void HVXDaemonMessaging::_processDisallowedMessages() { storedOutgoing_->_processDisallowedMessages(); }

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
  // The draining is told first. The receive path holds the same draining object, so by the time it
  // handles the message this push has already been noted.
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

void HVXDaemonMessaging::clientSetUpForServices(const std::set<std::string>& services) {
  // Taking a copy also forgets it, so a second client that sets up right afterwards is not offered
  // it too, unless it has been handed on again in between.
  const std::set<std::string> guids = copyOffers_->takeCopiesToOfferAgain(services);
  if (guids.empty()) return;
  // Only the copies still stored: an acknowledged one is gone.
  StoredIncomingReplay::Records records;
  for (std::shared_ptr<HVXDIncomingMessage>& record : HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(
           StoredIncomingReplay::kReplayLimit, StoredIncomingReplay::kTransportTypeRemote)) {
    // Keeps the stored records whose GUID was taken. The others, such as messages still waiting
    // for their first hand-over, are left alone.
    if (record && guids.count(record->guid())) records.push_back(std::move(record));
  }
  if (records.empty()) return;
  QLLog(kDaemonLog, "Offering %lu unacknowledged stored messages of %@ to the new client",
        static_cast<uint64_t>(records.size()), services);
  // Goes through the same replay as a finished drain, and so back into the receive path under the
  // stored GUIDs.
  storedIncoming_->_processStoredIncomingRemoteMessages(std::move(records), guids);
}

// Raises the vacancy count of each service, which makes the copies handed on before this moment
// ready for the next clientSetUpForServices.
void HVXDaemonMessaging::servicesLeftWithoutClients(const std::set<std::string>& services) {
  copyOffers_->noteServicesLeftWithoutClients(services);
}

void HVXDaemonMessaging::_enqueueBlockWithTimeoutForKey(QLMultiQueue::Block block, double timeoutSeconds,
                                                        const std::string& key) {
  hvx::logDebug(kDaemonLog, " Enqueued item for key: %@    timeout: %f", key, timeoutSeconds);
  std::shared_ptr<QLMultiQueue> queue;
  {
    std::lock_guard<std::mutex> guard(multiQueueMutex_);
    // Made on first use under the lock, so that two threads enqueuing at once share one queue;
    // with two queues, blocks of the same key could overlap.
    if (!incomingMessageMultiQueue_) incomingMessageMultiQueue_ = QLMultiQueue::create(platform::Queue::main());
    queue = incomingMessageMultiQueue_;
  }
  // Called after the lock is released: the mutex guards the pointer, not the work of the queue.
  queue->addBlockForKeyWithTimeoutDescription(std::move(block), key, timeoutSeconds, "enqueued message");
}

std::shared_ptr<QLMultiQueue> HVXDaemonMessaging::incomingMessageMultiQueue() const {
  std::lock_guard<std::mutex> guard(multiQueueMutex_);
  return incomingMessageMultiQueue_;
}

// Both factories share one weak pointer to the latest pipeline made. Being weak, it does not keep
// a replaced pipeline alive.
void installDaemonMessagingFactory() {
  // The last pipeline these factories made, so that the dispatch below finds its receive side
  // without asking the installed pipeline what it is.
  auto made = std::make_shared<std::weak_ptr<HVXDaemonMessaging>>();
  using Pipeline = hvx::core::DaemonMessagePipeline;
  Instances::setFactory<Pipeline>([made]() -> std::shared_ptr<Pipeline> {
    std::shared_ptr<HVXDaemonMessaging> messaging = HVXDaemonMessaging::create();
    *made = messaging;
    return messaging;
  });
  // The replay's road for stored paired-device messages: the installed pipeline's own receive
  // side; none when the installed pipeline is not one these factories made.
  Instances::setFactory<IncomingLocalMessageDispatch>([made]() -> std::shared_ptr<IncomingLocalMessageDispatch> {
    // Asked for before the weak pointer is locked: if this call makes the pipeline through the
    // factory above, the pointer is filled in time for the next line.
    std::shared_ptr<Pipeline> installed = Pipeline::sharedInstance();
    std::shared_ptr<HVXDaemonMessaging> messaging = made->lock();
    // Gives null when no pipeline is installed, when the one made here is gone, or when the two
    // differ. If the factory made A and then B while A is the installed one, the pointer names B
    // and the result is null.
    if (!installed || !messaging || installed != messaging) return nullptr;
    // The dispatch is given the paired-device receiver, not the pipeline that owns it.
    return std::make_shared<PairedMessageDispatch>(messaging->incomingLocalMessages());
  });
}

}  // namespace hvx::store
