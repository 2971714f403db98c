#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/broadcast/BroadcastRetryBlock.h"
#include "HVXAgent/core/broadcast/BroadcastServiceQueue.h"
#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"
#include "HVXAgent/core/clients/BroadcastQueueHooks.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class HVXUTunDeliveryController;
class QLMessageContext;

namespace hvx::core {

class ClientTargetLookup;

// The incoming-message broadcast queues: an incoming message, or another event that must not be
// lost, goes to the clients that consume its service at once; when none is registered, or when
// a client must acknowledge it, it waits in a queue of its service and priority until a client
// turns up (the registry's flush), the client acknowledges it (dequeue), it times out or the
// queue is dropped. A client that is not running is woken when the event asks for it.
//
// Order: a queued event holds back only the later events of its service and priority that the
// same clients would take (the same entitlement, command and capability bits: its delivery
// key). One that no present client takes (a command no client registered) waits for a client
// that asks for it while the others go on in order; at most kMaxRecordsNoClientTakes of one key
// wait so while a client of the service is present, the oldest beyond ending as a drop does.
//
// Queues: there is one map of service queues per priority. The maps of 100, 200 and 300 belong
// to those priorities' serial queues (HVXDaemonPriorityQueueController), the map of every other
// priority (in practice 0) to the main queue. Each operation that takes a priority runs on the
// queue of that priority's map and asserts it (a call elsewhere aborts); the all-priority forms
// run on the main queue and hand the work for 300, 200 and 100 to those queues, in that order.
//
// Skipped hand-offs: a reset or a flush from the main queue goes to a serial queue only when its
// map may hold a record. An enqueue marks its map before it asks the registry for targets, and
// the registry changes its clients under the lock it looks them up under; so a reset or flush
// that reads the mark after a registry change either sees it, or the enqueue sees the change.
//
// Time-outs: nothing is timed. A queued event that needs no acknowledgement ends (its callback
// gets null) at the first processing more than 300 s after it was queued.
class HVXDaemonBroadcastQueues final : public BroadcastQueueHooks,
                                       public std::enable_shared_from_this<HVXDaemonBroadcastQueues> {
 public:
  using EventCallback = BroadcastEventCallback;
  using Record = std::shared_ptr<HVXIncomingMessageBroadcast>;
  using ServiceIdentifiers = std::set<std::string>;
  using ServiceDefinitions = std::vector<std::shared_ptr<::HVXDService>>;
  // The service of a push topic, or null. Any queue.
  using ServiceForTopic = std::function<std::shared_ptr<::HVXDService>(const std::string& topic)>;

  // How many events of one delivery key may wait while a client of their service is present
  // that takes none of them.
  static constexpr size_t kMaxRecordsNoClientTakes = 64;

  // `clients` is held weakly; while it is gone nothing is queued or delivered. An empty
  // `serviceForTopic` asks HVXDServiceController::sharedInstance(). Any thread.
  static std::shared_ptr<HVXDaemonBroadcastQueues> create(std::weak_ptr<ClientTargetLookup> clients,
                                                          ServiceForTopic serviceForTopic = {});

  // ---- enqueueing: the queue of the record's priority ----

  // Delivers or queues one event. Nothing happens (and `callback` is not called) after a hard
  // reset, without a callback, or without a client registry. Without a topic the callback gets
  // a proxy for every registered client at once. For a topic of no known service it gets null at
  // once. Otherwise, when a consumer is registered, or when the event asks for no launch and no
  // acknowledgement, what is queued for the service at this priority is retried first; unless
  // an earlier event of the same delivery key still waits, the callback then gets a proxy for
  // the consumers (none: a proxy that reaches nobody) and the record is kept, performed, only
  // when it needs an acknowledgement; otherwise the record waits behind that event. With no
  // consumer and a launch or acknowledgement asked for, the record waits, and with launch bits
  // the service's client is woken.
  void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      EventCallback callback, const Record& broadcast, const std::optional<std::string>& topic,
      const std::optional<std::string>& entitlement, std::optional<int64_t> command, uint32_t capabilities,
      const std::shared_ptr<QLMessageContext>& context);

  // As above for a new record of priority 0 (so on the main queue).
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      EventCallback callback, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context);

  // ---- per priority: the queue of `priority` ----

  // The acknowledgement: removes and returns the first record of `service` at `priority` with
  // this identifier and a message UUID equal to `messageUUID` ignoring letter case. Null (and
  // nothing removed) for an unknown identifier, another UUID, an empty service, or another
  // service or priority.
  Record dequeueBroadcastWithIDForMessageUUIDServicePriority(int64_t broadcastID, const std::string& messageUUID,
                                                              const std::string& service, int64_t priority);

  // Retries, in order, the records not yet performed of each service; a record that still finds
  // no consumer holds back the later records of its delivery key, and the others go on.
  // Delivered records that need no acknowledgement and records that timed out leave the queue.
  // True when every retried record was delivered or ended (also when nothing is queued or no
  // service is given). `forceRetry` shows only in the trace log.
  bool _processQueuedBroadcastsForServicesPriorityForceRetry(const ServiceIdentifiers& services, int64_t priority,
                                                             bool forceRetry);

  // Marks every record of the services not performed, so that the next processing sends them
  // again to the clients then present.
  void _resetQueuedBroadcastsForServicesPriority(const ServiceIdentifiers& services, int64_t priority);

  // Empties the services' queues; each record not yet performed ends with its callback
  // getting null, a performed one (delivered, awaiting its acknowledgement) silently.
  void _dropQueuedBroadcastsForServicesPriority(const ServiceDefinitions& services, int64_t priority);

  // ---- all priorities: the main queue ----

  // BroadcastQueueHooks. Reset: at the priority of other values now, then handed to 300, 200
  // and 100. Flush: the services in both sets, processed (force set) at the priority of other
  // values now, then handed to 300, 200 and 100; nothing when the sets share none.
  void _resetBroadcastQueuesForServices(const std::set<std::string>& services) override;
  void _flushBroadcastQueuesForServicesExistingServices(const std::set<std::string>& services,
                                                        const std::set<std::string>& existingServices) override;

  // Drops at the priority of other values now, then hands drops at 300, 200 and 100 to those
  // queues.
  void dropQueuedBroadcastsForServices(const ServiceDefinitions& services);

  // For the paired-device delivery statistics: service identifier -> number of records queued
  // at the priority of other values (the main queue's map only); none when nothing is queued
  // there. Reads the map on the main queue: inline when called there, otherwise it waits for
  // the main queue, so it must not be called from a queue the main queue may be waiting for
  // (the priority queues during a synchronous perform).
  std::optional<hvx::ValueDictionary> deliveryControllerQueuedIncomingMessageDictionary(
      const std::shared_ptr<HVXUTunDeliveryController>& deliveryController);

 private:
  using BroadcastAttemptMap = std::map<std::string, std::shared_ptr<BroadcastServiceQueue>>;

  HVXDaemonBroadcastQueues(std::weak_ptr<ClientTargetLookup> clients, ServiceForTopic serviceForTopic);

  // The map of a priority: 100 sync, 200 default, 300 urgent, anything else the main queue's.
  BroadcastAttemptMap& broadcastAttemptQueueFromPriority(int64_t priority);
  void assertOnQueueOfPriority(int64_t priority) const;

  // What a delivery walk left waiting: the delivery keys whose earliest record found no
  // consumer, or everything when the queue was being walked further up the stack.
  struct WaitingKeys {
    bool all = false;
    BroadcastServiceQueue::Keys keys;
    bool holdsBack(const BroadcastDeliveryKey& key) const { return all || keys.count(key) != 0; }
    bool any() const { return all || !keys.empty(); }
  };

  // Appends `broadcast` to its service's queue under `key` with a fresh retry callback.
  void queueBroadcast(EventCallback callback, const Record& broadcast, int64_t priority,
                      const std::shared_ptr<::HVXDService>& service, const std::string& topic,
                      const BroadcastDeliveryKey& key, const std::shared_ptr<QLMessageContext>& context);
  // Ends the oldest records of `key` beyond kMaxRecordsNoClientTakes when a client of the
  // service is present (none of which takes them, or they would not wait).
  void boundRecordsNoClientTakes(const std::shared_ptr<BroadcastServiceQueue>& queue,
                                 const std::shared_ptr<::HVXDService>& service, const BroadcastDeliveryKey& key);
  // The delivery walk over one service queue.
  WaitingKeys processServiceQueue(const std::shared_ptr<BroadcastServiceQueue>& queue);
  // _processQueuedBroadcastsForServicesPriorityForceRetry, answering what still waits.
  WaitingKeys processQueuedBroadcasts(const ServiceIdentifiers& services, int64_t priority, bool forceRetry);
  void _printBroadcastAttemptMapForPriorityService(int64_t priority, const std::string& service);

  // Whether a serial priority's map may hold a record: written only on that priority's queue,
  // read on the main queue. Set when an enqueue starts; cleared once the map is empty and no
  // enqueue of the priority is running (callbacks may enqueue from inside one).
  struct HeldMark {
    std::atomic<bool> mayHold{false};
    int enqueuesRunning = 0;  // its queue only
  };
  class EnqueueScope;
  // The mark of 100, 200 or 300; null for the main queue's map.
  HeldMark* heldMarkOfPriority(int64_t priority);
  // On the priority's queue: clears the mark when nothing is held or being enqueued.
  void publishHeldMark(int64_t priority);
  // Main queue: whether any of 300, 200 and 100 may hold a record (before a hand-off is made).
  bool anySerialQueueMayHold() const;

  // Runs `work` on the serial queue of each of 300, 200 and 100, in that order; with
  // `onlyWhereHeld`, on those whose map may hold a record.
  void performOnEachPriorityQueue(std::function<void(HVXDaemonBroadcastQueues&, int64_t priority)> work,
                                  bool onlyWhereHeld = false);

  const std::weak_ptr<ClientTargetLookup> clients_;
  const ServiceForTopic serviceForTopic_;

  BroadcastAttemptMap syncQueuedBroadcastAttempts_;     // 100: its serial queue
  BroadcastAttemptMap defaultQueuedBroadcastAttempts_;  // 200: its serial queue
  BroadcastAttemptMap urgentQueuedBroadcastAttempts_;   // 300: its serial queue
  BroadcastAttemptMap queuedBroadcastAttempts_;         // any other priority: the main queue
  HeldMark syncHeld_;
  HeldMark defaultHeld_;
  HeldMark urgentHeld_;
};

}  // namespace hvx::core
