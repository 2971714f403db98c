#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"

#include <algorithm>
#include <iterator>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/broadcast/BroadcastTraceLog.h"
#include "HVXAgent/core/broadcast/ClientWake.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

namespace {

// One of these bits in the requested capabilities is enough to make an event wait for its client
// and to have that client woken.
constexpr uint32_t kLaunchOnDemandCapabilities =
    kHVXListenerCapConsumesLaunchOnDemandIncomingMessages | kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates |
    kHVXListenerCapConsumesLaunchOnDemandSessionMessages | kHVXListenerCapConsumesLaunchOnDemandIncomingData |
    kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf | kHVXListenerCapConsumesLaunchOnDemandIncomingResource;

// Zero falls into the default branch of the map choice and so stands for the main queue's map.
constexpr int64_t kPriorityOfOtherValues = 0;

bool isSerialQueuePriority(int64_t priority) { return priority == 100 || priority == 200 || priority == 300; }

// Marks a service queue as being walked for as long as the walk runs.
class WalkingScope {
 public:
  // The destructor clears the mark on early returns too; a mark left set would make later walks of
  // this queue refuse to start. Only a reference is held, so the caller must keep the queue alive.
  explicit WalkingScope(BroadcastServiceQueue& queue) : queue_(queue) { queue_.setWalking(true); }
  ~WalkingScope() { queue_.setWalking(false); }
  WalkingScope(const WalkingScope&) = delete;
  WalkingScope& operator=(const WalkingScope&) = delete;

 private:
  BroadcastServiceQueue& queue_;
};

// Without a registry the answer is null, which enqueueing treats like an unknown topic.
std::shared_ptr<::HVXDService> serviceFromRegistry(const std::string& topic) {
  std::shared_ptr<::HVXDServiceController> registry = ::HVXDServiceController::sharedInstance();
  return registry ? registry->serviceWithPushTopic(topic) : nullptr;
}

}  // namespace

// Marks a serial priority's map for as long as an enqueue runs (from before its target lookup),
// and clears the mark afterwards when nothing was left in the map.
class HVXDaemonBroadcastQueues::EnqueueScope {
 public:
  EnqueueScope(HVXDaemonBroadcastQueues& queues, int64_t priority)
      : queues_(queues), priority_(priority), mark_(queues.heldMarkOfPriority(priority)) {
    if (!mark_) return;
    ++mark_->enqueuesRunning;
    mark_->mayHold.store(true);
  }
  ~EnqueueScope() {
    if (!mark_) return;
    --mark_->enqueuesRunning;
    queues_.publishHeldMark(priority_);
  }
  EnqueueScope(const EnqueueScope&) = delete;
  EnqueueScope& operator=(const EnqueueScope&) = delete;

 private:
  HVXDaemonBroadcastQueues& queues_;
  const int64_t priority_;
  HeldMark* const mark_;
};

// Instances are made under a shared pointer because performOnEachPriorityQueue relies on
// weak_from_this. An empty lookup function is replaced by the shared service registry.
std::shared_ptr<HVXDaemonBroadcastQueues> HVXDaemonBroadcastQueues::create(std::weak_ptr<ClientTargetLookup> clients,
                                                                           ServiceForTopic serviceForTopic) {
  if (!serviceForTopic) serviceForTopic = serviceFromRegistry;
  return std::shared_ptr<HVXDaemonBroadcastQueues>(
      new HVXDaemonBroadcastQueues(std::move(clients), std::move(serviceForTopic)));
}

HVXDaemonBroadcastQueues::HVXDaemonBroadcastQueues(std::weak_ptr<ClientTargetLookup> clients,
                                                   ServiceForTopic serviceForTopic)
    : clients_(std::move(clients)), serviceForTopic_(std::move(serviceForTopic)) {}

// Must sort priorities the same way as isSerialQueuePriority, or the queue check would guard the
// wrong map. For example, 200 gives the default map, while 250 gives the main queue's map.
HVXDaemonBroadcastQueues::BroadcastAttemptMap& HVXDaemonBroadcastQueues::broadcastAttemptQueueFromPriority(
    int64_t priority) {
  switch (priority) {
    case 100: return syncQueuedBroadcastAttempts_;
    case 200: return defaultQueuedBroadcastAttempts_;
    case 300: return urgentQueuedBroadcastAttempts_;
    default: return queuedBroadcastAttempts_;
  }
}

HVXDaemonBroadcastQueues::HeldMark* HVXDaemonBroadcastQueues::heldMarkOfPriority(int64_t priority) {
  switch (priority) {
    case 100: return &syncHeld_;
    case 200: return &defaultHeld_;
    case 300: return &urgentHeld_;
    default: return nullptr;
  }
}

void HVXDaemonBroadcastQueues::publishHeldMark(int64_t priority) {
  HeldMark* mark = heldMarkOfPriority(priority);
  if (!mark) return;
  mark->mayHold.store(mark->enqueuesRunning > 0 || !broadcastAttemptQueueFromPriority(priority).empty());
}

bool HVXDaemonBroadcastQueues::anySerialQueueMayHold() const {
  return urgentHeld_.mayHold.load() || defaultHeld_.mayHold.load() || syncHeld_.mayHold.load();
}

void HVXDaemonBroadcastQueues::assertOnQueueOfPriority(int64_t priority) const {
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = hvx::core::HVXDaemonPriorityQueueController::shared();
  if (isSerialQueuePriority(priority)) {
    queues->assertRunningWithPriority(priority);
  } else {
    queues->assertRunningOnMain();
  }
}

void HVXDaemonBroadcastQueues::enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
    EventCallback callback, const Record& broadcast, const std::optional<std::string>& topic,
    const std::optional<std::string>& entitlement, std::optional<int64_t> command, uint32_t capabilities,
    const std::shared_ptr<QLMessageContext>& context) {
  Record record = broadcast ? broadcast : std::make_shared<HVXIncomingMessageBroadcast>();
  const int64_t priority = record->messagePriority();
  assertOnQueueOfPriority(priority);
  const EnqueueScope enqueueing(*this, priority);

  std::shared_ptr<ClientTargetLookup> clients = clients_.lock();
  if (!clients) {
    logBroadcast("No client registry, not enqueuing broadcast");
    return;
  }
  if (clients->isHardReset()) {
    logBroadcast("Daemon was hard reset, not enqueuing broadcast");
    return;
  }
  if (!callback) return;

  const int64_t id = record->broadcastID();
  traceBroadcast("Starting broadcast %lld for topic %@ priority %lld", id, topic, priority);
  if (!topic) {
    callback(clients->broadcasterWithMessageContext(context));
    return;
  }
  std::shared_ptr<::HVXDService> service = serviceForTopic_(*topic);
  if (!service || service->identifier().empty()) {
    traceBroadcast("No valid service found for topic %@, broadcast %lld not delivered", *topic, id);
    callback(nullptr);
    return;
  }

  const bool launchWanted = (capabilities & kLaunchOnDemandCapabilities) != 0;
  ClientTargetLookup::Targets targets =
      clients->lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(service, entitlement, command,
                                                                                         capabilities);
  const bool targetsAlive = !targets.empty();
  const bool needsAck = record->broadcastNeedsClientAck();
  traceBroadcast("Scheduling broadcast %lld for topic %@: needsAck %@ targetsAlive %@ launch %@", id, *topic, needsAck,
                 targetsAlive, launchWanted);

  const BroadcastDeliveryKey key{entitlement, command, capabilities};
  if (targetsAlive || (!launchWanted && !needsAck)) {
    // Earlier events of the service that the same clients would take go first.
    if (processQueuedBroadcasts({service->identifier()}, priority, false).holdsBack(key)) {
      traceBroadcast("Broadcast %lld for topic %@ could not be delivered now, queued for later", id, *topic);
      queueBroadcast(std::move(callback), record, priority, service, *topic, key, context);
    } else {
      traceBroadcast("Performing broadcast %lld for topic %@ to %lu targets", id, *topic, targets.size());
      callback(clients->broadcastProxyForTargets(targets, context));
      record->setBroadcastPerformed(true);
      if (needsAck) queueBroadcast(std::move(callback), record, priority, service, *topic, key, context);
    }
  } else {
    queueBroadcast(std::move(callback), record, priority, service, *topic, key, context);
  }

  if (!targetsAlive && launchWanted) wakeClientForServiceTopic(*service, *topic);
}

// For events without a message. The new record has priority 0 and needs no acknowledgement, so
// this must run on the main queue, and an event that has to wait is subject to the retry timeout.
void HVXDaemonBroadcastQueues::enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
    EventCallback callback, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) {
  Record record = std::make_shared<HVXIncomingMessageBroadcast>();
  traceBroadcast("Made broadcast %lld for topic %@", record->broadcastID(), topic);
  enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      std::move(callback), record, topic, entitlement, command, capabilities, context);
}

void HVXDaemonBroadcastQueues::queueBroadcast(EventCallback callback, const Record& broadcast, int64_t priority,
                                              const std::shared_ptr<::HVXDService>& service, const std::string& topic,
                                              const BroadcastDeliveryKey& key,
                                              const std::shared_ptr<QLMessageContext>& context) {
  auto delivery = std::make_shared<BroadcastDelivery>();
  delivery->eventCallback = std::move(callback);
  delivery->broadcast = broadcast;
  delivery->service = service;
  delivery->entitlement = key.entitlement;
  delivery->command = key.command;
  delivery->capabilities = key.capabilities;
  delivery->broadcastID = broadcast->broadcastID();
  delivery->topic = topic;
  delivery->context = context;
  if (!broadcast->broadcastNeedsClientAck()) delivery->startDate = platform::Clock::now();
  delivery->clients = clients_;
  broadcast->setBroadcastBlock(makeBroadcastRetryBlock(std::move(delivery)));

  std::shared_ptr<BroadcastServiceQueue>& queue = broadcastAttemptQueueFromPriority(priority)[service->identifier()];
  if (!queue) queue = std::make_shared<BroadcastServiceQueue>();
  queue->append(broadcast, key);
  traceBroadcast("Enqueued broadcast %lld for topic %@ priority %lld performed %@ (%lu queued)",
                 broadcast->broadcastID(), topic, priority, broadcast->broadcastPerformed(), queue->size());
  if (!broadcast->broadcastPerformed()) boundRecordsNoClientTakes(queue, service, key);
}

void HVXDaemonBroadcastQueues::boundRecordsNoClientTakes(const std::shared_ptr<BroadcastServiceQueue>& queue,
                                                         const std::shared_ptr<::HVXDService>& service,
                                                         const BroadcastDeliveryKey& key) {
  if (queue->laneLength(key) <= kMaxRecordsNoClientTakes) return;
  std::shared_ptr<ClientTargetLookup> clients = clients_.lock();
  if (!clients) return;
  // With no client of the service at all, every record waits for the first one, as before; with
  // one present that does not take this key, its records wait for a client that asks for it.
  if (clients->lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(service, key.entitlement,
                                                                                         std::nullopt, 0)
          .empty()) {
    return;
  }
  std::vector<Record> waiting = queue->unperformedWithKey(key);
  if (waiting.size() <= kMaxRecordsNoClientTakes) return;
  waiting.resize(waiting.size() - kMaxRecordsNoClientTakes);  // the oldest
  for (const Record& record : waiting) {
    QLWarn(kBroadcastLog, "No client of %@ takes command %@; ending its oldest queued broadcast %lld past the %lu kept",
           service->identifier(), key.command, record->broadcastID(), kMaxRecordsNoClientTakes);
    // Taken out first, so that what the callback does sees it gone.
    queue->remove(record);
    if (HVXIncomingMessageBroadcast::BroadcastBlock drop = record->broadcastBlock()) drop(true);
  }
}

HVXDaemonBroadcastQueues::WaitingKeys HVXDaemonBroadcastQueues::processServiceQueue(
    const std::shared_ptr<BroadcastServiceQueue>& queue) {
  // A callback further up the stack is delivering this queue; its walk reaches anything queued
  // meanwhile, in order, so a nested walk would only deliver out of turn.
  if (queue->walking()) return WaitingKeys{true, {}};
  WalkingScope walking(*queue);
  WaitingKeys waiting;
  // A record that finds no consumer holds back the later records of its key, which would reach
  // the same clients, and nothing else.
  while (Record record = queue->firstUnperformed(waiting.keys)) {
    // A copy: the call may replace the record's callback or drop the record.
    HVXIncomingMessageBroadcast::BroadcastBlock retry = record->broadcastBlock();
    const std::optional<BroadcastDeliveryKey> key = queue->keyOf(record);
    if (retry && !retry(false)) {
      waiting.keys.insert(key.value_or(BroadcastDeliveryKey{}));
      continue;
    }
    record->setBroadcastPerformed(true);
    if (!record->broadcastNeedsClientAck()) queue->remove(record);
  }
  return waiting;
}

HVXDaemonBroadcastQueues::WaitingKeys HVXDaemonBroadcastQueues::processQueuedBroadcasts(
    const ServiceIdentifiers& services, int64_t priority, bool forceRetry) {
  assertOnQueueOfPriority(priority);
  BroadcastAttemptMap& map = broadcastAttemptQueueFromPriority(priority);
  WaitingKeys waiting;
  if (map.empty() || services.empty()) return waiting;
  struct Publish {
    HVXDaemonBroadcastQueues& queues;
    int64_t priority;
    ~Publish() { queues.publishHeldMark(priority); }
  } publish{*this, priority};

  const ServiceIdentifiers serviceList = services;  // the caller's set may change under the callbacks
  size_t remaining = 0;
  for (const std::string& service : serviceList) {
    auto found = map.find(service);
    if (found == map.end()) continue;
    std::shared_ptr<BroadcastServiceQueue> queue = found->second;
    traceBroadcast("Processing queued broadcasts for %@ priority %lld force %@ (%lu queued)", service, priority,
                   forceRetry, queue->size());
    const WaitingKeys left = processServiceQueue(queue);
    waiting.all = waiting.all || left.all;
    waiting.keys.insert(left.keys.begin(), left.keys.end());
    found = map.find(service);
    if (queue->empty() && !queue->walking() && found != map.end() && found->second == queue) map.erase(found);
    if (left.any()) _printBroadcastAttemptMapForPriorityService(priority, service);
    remaining += queue->size();
  }
  if (remaining != 0) {
    logBroadcast("Processed queued broadcast attempts - %lu remaining for %@", remaining, serviceList);
  }
  traceBroadcast("Done processing queued broadcasts priority %lld force %@: %@", priority, forceRetry, !waiting.any());
  return waiting;
}

bool HVXDaemonBroadcastQueues::_processQueuedBroadcastsForServicesPriorityForceRetry(
    const ServiceIdentifiers& services, int64_t priority, bool forceRetry) {
  return !processQueuedBroadcasts(services, priority, forceRetry).any();
}

// Sends nothing itself: it clears the performed marks, so that the next processing delivers
// unacknowledged events again. Events that needed no acknowledgement were removed on delivery and
// are not repeated.
void HVXDaemonBroadcastQueues::_resetQueuedBroadcastsForServicesPriority(const ServiceIdentifiers& services,
                                                                         int64_t priority) {
  assertOnQueueOfPriority(priority);
  BroadcastAttemptMap& map = broadcastAttemptQueueFromPriority(priority);
  if (map.empty() || services.empty()) return;
  for (const std::string& service : services) {
    auto found = map.find(service);
    if (found == map.end()) continue;
    traceBroadcast("Resetting %lu queued broadcasts for %@ priority %lld", found->second->size(), service, priority);
    found->second->resetPerformed();
  }
}

void HVXDaemonBroadcastQueues::_dropQueuedBroadcastsForServicesPriority(const ServiceDefinitions& services,
                                                                        int64_t priority) {
  assertOnQueueOfPriority(priority);
  BroadcastAttemptMap& map = broadcastAttemptQueueFromPriority(priority);
  if (map.empty() || services.empty()) return;
  logBroadcast("Dropping queued broadcasts for all services priority %ld", priority);
  for (const std::shared_ptr<::HVXDService>& service : services) {
    if (!service) continue;
    const std::string identifier = service->identifier();
    auto found = map.find(identifier);
    if (found == map.end()) continue;
    // Taken out first, so that what the callbacks do sees the service's queue already empty.
    std::shared_ptr<BroadcastServiceQueue> queue = found->second;
    map.erase(found);
    for (const Record& record : queue->takeAll()) {
      logBroadcast("Dropping %@ for %@", record->messageUUID(), identifier);
      if (record->broadcastPerformed()) continue;
      HVXIncomingMessageBroadcast::BroadcastBlock drop = record->broadcastBlock();
      if (drop) drop(true);
    }
  }
  logBroadcast("Dropped queued broadcasts for all services priority %ld", priority);
  publishHeldMark(priority);
}

HVXDaemonBroadcastQueues::Record HVXDaemonBroadcastQueues::dequeueBroadcastWithIDForMessageUUIDServicePriority(
    int64_t broadcastID, const std::string& messageUUID, const std::string& service, int64_t priority) {
  assertOnQueueOfPriority(priority);
  BroadcastAttemptMap& map = broadcastAttemptQueueFromPriority(priority);
  if (map.empty() || service.empty()) return nullptr;
  traceBroadcast("Dequeueing broadcast %lld for %@ priority %lld", broadcastID, service, priority);
  auto found = map.find(service);
  if (found == map.end()) return nullptr;
  Record record = found->second->removeMatching(broadcastID, messageUUID);
  if (!record) return nullptr;
  traceBroadcast("Dequeued broadcast %lld (%@) for %@", broadcastID, messageUUID, service);
  // A queue being walked stays in the map until its walk ends.
  if (found->second->empty() && !found->second->walking()) map.erase(found);
  publishHeldMark(priority);
  return record;
}

// Uses find rather than indexing, so that tracing never adds an empty queue to the map.
void HVXDaemonBroadcastQueues::_printBroadcastAttemptMapForPriorityService(int64_t priority,
                                                                            const std::string& service) {
  BroadcastAttemptMap& map = broadcastAttemptQueueFromPriority(priority);
  auto found = map.find(service);
  std::vector<int64_t> ids;
  if (found != map.end()) ids = found->second->broadcastIDs();
  traceBroadcast("Queued broadcasts for %@ priority %lld: %@", service, priority, ids);
}

void HVXDaemonBroadcastQueues::performOnEachPriorityQueue(
    std::function<void(HVXDaemonBroadcastQueues&, int64_t priority)> work, bool onlyWhereHeld) {
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = hvx::core::HVXDaemonPriorityQueueController::shared();
  std::weak_ptr<HVXDaemonBroadcastQueues> weakSelf = weak_from_this();
  for (int32_t priority : {300, 200, 100}) {
    if (onlyWhereHeld && !heldMarkOfPriority(priority)->mayHold.load()) continue;
    queues->performBlockWithPriorityPriority(
        [weakSelf, work, priority] {
          if (std::shared_ptr<HVXDaemonBroadcastQueues> self = weakSelf.lock()) work(*self, priority);
        },
        priority);
  }
}

void HVXDaemonBroadcastQueues::_resetBroadcastQueuesForServices(const std::set<std::string>& services) {
  _resetQueuedBroadcastsForServicesPriority(services, kPriorityOfOtherValues);
  // A queue that holds nothing has nothing to reset.
  if (!anySerialQueueMayHold()) return;
  performOnEachPriorityQueue(
      [services](HVXDaemonBroadcastQueues& self, int64_t priority) {
        self._resetQueuedBroadcastsForServicesPriority(services, priority);
      },
      true);
}

void HVXDaemonBroadcastQueues::_flushBroadcastQueuesForServicesExistingServices(
    const std::set<std::string>& services, const std::set<std::string>& existingServices) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  ServiceIdentifiers both;
  std::set_intersection(services.begin(), services.end(), existingServices.begin(), existingServices.end(),
                        std::inserter(both, both.end()));
  if (both.empty()) return;
  _processQueuedBroadcastsForServicesPriorityForceRetry(both, kPriorityOfOtherValues, true);
  // Nor to flush.
  if (!anySerialQueueMayHold()) return;
  performOnEachPriorityQueue(
      [both](HVXDaemonBroadcastQueues& self, int64_t priority) {
        self._processQueuedBroadcastsForServicesPriorityForceRetry(both, priority, true);
      },
      true);
}

// Main queue only, like the reset: the priority 0 map is emptied at once, the others on their own
// queues.
void HVXDaemonBroadcastQueues::dropQueuedBroadcastsForServices(const ServiceDefinitions& services) {
  _dropQueuedBroadcastsForServicesPriority(services, kPriorityOfOtherValues);
  performOnEachPriorityQueue([services](HVXDaemonBroadcastQueues& self, int64_t priority) {
    self._dropQueuedBroadcastsForServicesPriority(services, priority);
  });
}

// Gives the number of queued records per service for the main queue's map alone; priorities 100,
// 200 and 300 are not counted. Two records for a and one for b give a 2 and b 1, and an empty map
// gives no dictionary at all.
std::optional<hvx::ValueDictionary> HVXDaemonBroadcastQueues::deliveryControllerQueuedIncomingMessageDictionary(
    const std::shared_ptr<HVXUTunDeliveryController>& /*deliveryController*/) {
  std::optional<hvx::ValueDictionary> counts;
  // The map belongs to the main queue: read it there, never from the caller's thread.
  auto read = [this, &counts] {
    if (queuedBroadcastAttempts_.empty()) return;
    counts.emplace();
    for (const auto& [service, queue] : queuedBroadcastAttempts_) {
      counts->set(service, hvx::Value(static_cast<int64_t>(queue->size())));
    }
  };
  platform::Queue main = platform::Queue::main();
  // Already on the main queue, the read runs directly, as waiting there for the same queue would
  // never end. Elsewhere sync waits for the read, which keeps the captured reference to counts
  // valid.
  if (main.isCurrent()) {
    read();
  } else {
    main.sync(read);
  }
  return counts;
}

}  // namespace hvx::core
