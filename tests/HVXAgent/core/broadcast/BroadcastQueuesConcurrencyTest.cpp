#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"

namespace broadcast_test {
namespace {

using hvx::core::ClientTargetLookup;
using hvx::core::HVXDaemonBroadcastQueues;

constexpr const char* kService = "com.example.messages";
constexpr int kPerPriority = 200;
const int64_t kPriorities[] = {0, 100, 200, 300};
constexpr std::chrono::seconds kWait{10};  // a bound on each hand-shake with another queue

// One consumer, switched on by the test; the proxies are left out (the callbacks record).
// `afterLookupWithoutConsumer`, when set, runs once on the looking-up queue just after a lookup
// found nobody.
class SwitchedRegistry final : public ClientTargetLookup {
 public:
  std::atomic<bool> consumerPresent{false};
  std::function<void()> afterLookupWithoutConsumer;
  Targets lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<HVXDService>&, const std::optional<std::string>&, std::optional<int64_t>,
      uint32_t) override {
    if (consumerPresent.load()) return Targets(1);
    if (afterLookupWithoutConsumer) std::exchange(afterLookupWithoutConsumer, nullptr)();
    return Targets();
  }
  ::HVXDaemon::EventProxy broadcastProxyForTargets(const Targets&, const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  ::HVXDaemon::EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  bool isHardReset() const override { return false; }
};

// The four maps on their own threads: each priority's events are queued from its queue while the
// others run, then flushed from the main queue, and each reaches its callback once, in order.
class BroadcastQueuesConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::ValueDictionary definition;
    definition.set(std::string(HVXServicePropertyIdentifier), hvx::Value(kService));
    definition.set(std::string(HVXServicePropertyPushTopic), hvx::Value(kService));
    service_ = hvx::core::HVXDService::initWithServiceDictionary(definition);
    // The lookup ignores the name it is given and returns the one service, so all events land
    // under the same service in their maps.
    queues_ = HVXDaemonBroadcastQueues::create(registry_, [this](const std::string&) { return service_; });
  }
  void TearDown() override { hvx::Logger::shared().resetSettingsForTesting(); }

  // Priority 0 has no queue of its own in the controller and belongs to the main queue; the other
  // priorities go through the controller.
  void onQueueOf(int64_t priority, platform::Task task) {
    if (priority == 0) {
      platform::Queue::main().async(std::move(task));
    } else {
      hvx::core::HVXDaemonPriorityQueueController::shared()->performBlockWithPriorityPriority(
          std::move(task), static_cast<int32_t>(priority));
    }
  }

  void record(int64_t priority, int index) {
    // Callbacks of different priorities run at the same time, and indexing the map may insert a
    // new entry, so even writes for different priorities need the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_[priority].push_back(index);
  }

  // Declared first, so it is constructed before the queues and destroyed after them.
  platform::ProductionEngine engine_;
  std::shared_ptr<SwitchedRegistry> registry_ = std::make_shared<SwitchedRegistry>();
  std::shared_ptr<HVXDService> service_;
  std::shared_ptr<HVXDaemonBroadcastQueues> queues_;
  std::mutex mutex_;
  std::map<int64_t, std::vector<int>> delivered_;
  std::atomic<int> enqueued_{0};
  std::atomic<int> callbacks_{0};
};

TEST_F(BroadcastQueuesConcurrencyTest, EachPrioritysEventsAreQueuedAndDeliveredOnItsOwnQueueInOrder) {
  for (int64_t priority : kPriorities) {
    // The whole batch is added in one task on the priority's own queue, which keeps to the rule
    // that a map is touched there alone and fixes the order as 0 to 199.
    onQueueOf(priority, [this, priority] {
      for (int i = 0; i < kPerPriority; ++i) {
        // Marked as needing an acknowledgement; without that, an event with no consumer and
        // nothing before it would be sent to nobody at once instead of waiting.
        auto broadcast = std::make_shared<HVXIncomingMessageBroadcast>(nullptr, true, "uuid-" + std::to_string(i),
                                                                       priority, "sender", 0);
        queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
            [this, priority, i](const ::HVXDaemon::EventProxy&) {
              // The index is stored before the counter goes up, so a reader that sees the full
              // count finds all indices recorded.
              record(priority, i);
              callbacks_.fetch_add(1);
            },
            broadcast, std::string(kService), std::nullopt, std::nullopt, 0, nullptr);
        // Counted after the enqueue has returned, so reaching the total means the maps hold all
        // the events.
        enqueued_.fetch_add(1);
      }
    });
  }
  // Meanwhile the delivery statistics read the main queue's map from another thread.
  std::atomic<int> reads{0};
  for (int i = 0; i < 20; ++i) {
    platform::Queue::global().async([this, &reads] {
      // The call comes from a global queue, yet the map belongs to the main queue, so the read has
      // to cross over while that queue is also adding events.
      queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr);
      reads.fetch_add(1);
    });
  }
  const int total = kPerPriority * static_cast<int>(std::size(kPriorities));
  // Waiting here keeps the main queue running, which both the priority 0 batch and the reads need.
  // The total is 200 events times 4 priorities, 800, and all 20 reads must finish too because they
  // use a local counter by reference.
  ASSERT_TRUE(engine_.runUntil([&] { return enqueued_.load() == total && reads.load() == 20; }, 30));
  EXPECT_EQ(callbacks_.load(), 0) << "no consumer yet: everything waits";

  // Set before the flush, so the processing it starts on any of the queues already finds a
  // consumer.
  registry_->consumerPresent = true;
  queues_->_flushBroadcastQueuesForServicesExistingServices({kService}, {kService});
  ASSERT_TRUE(engine_.runUntil([&] { return callbacks_.load() == total; }, 30));

  std::vector<int> inOrder(kPerPriority);
  for (int i = 0; i < kPerPriority; ++i) inOrder[i] = i;
  std::lock_guard<std::mutex> lock(mutex_);
  // Comparing with the full sequence 0 to 199 catches a missing, repeated or misplaced event,
  // which the total alone could not. No order is asked for between priorities, because their
  // queues run independently.
  for (int64_t priority : kPriorities) EXPECT_EQ(delivered_[priority], inOrder) << "priority " << priority;
}

// A client sets up (registers, then resets and flushes its services from the main queue) while an
// event for it is being enqueued on a priority queue, between the lookup that found nobody and the
// queueing. The set-up's flush must still reach that queue, or the event waits for the next one.
TEST_F(BroadcastQueuesConcurrencyTest, AnEventQueuedWhileAClientSetsUpReachesIt) {
  constexpr uint32_t kLaunchBit = 1;  // no consumer and a launch asked for: the event waits
  // Shared with the tasks, which may outlive a failed round.
  struct Round {
    std::mutex mutex;
    std::condition_variable changed;
    bool lookedUp = false;
    bool setUp = false;
    std::atomic<int> delivered{0};
  };
  for (int32_t priority : {100, 200, 300}) {
    auto round = std::make_shared<Round>();
    registry_->consumerPresent = false;
    registry_->afterLookupWithoutConsumer = [round] {
      std::unique_lock<std::mutex> lock(round->mutex);
      round->lookedUp = true;
      round->changed.notify_all();
      round->changed.wait_for(lock, kWait, [&] { return round->setUp; });
    };
    onQueueOf(priority, [this, round, priority] {
      auto broadcast = std::make_shared<HVXIncomingMessageBroadcast>(nullptr, false, "uuid", priority, "sender", 0);
      queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
          [round](const ::HVXDaemon::EventProxy&) { round->delivered.fetch_add(1); }, broadcast,
          std::string(kService), std::nullopt, std::nullopt, kLaunchBit, nullptr);
    });
    {
      std::unique_lock<std::mutex> lock(round->mutex);
      ASSERT_TRUE(round->changed.wait_for(lock, kWait, [&] { return round->lookedUp; })) << "priority " << priority;
    }
    registry_->consumerPresent = true;
    queues_->_resetBroadcastQueuesForServices({kService});
    queues_->_flushBroadcastQueuesForServicesExistingServices({kService}, {kService});
    {
      std::lock_guard<std::mutex> lock(round->mutex);
      round->setUp = true;
    }
    round->changed.notify_all();
    EXPECT_TRUE(engine_.runUntil([&] { return round->delivered.load() == 1; }, 10)) << "priority " << priority;
  }
}

}  // namespace
}  // namespace broadcast_test
