#include <gtest/gtest.h>

#include "tests/HVXAgent/core/broadcast/BroadcastQueuesFixture.h"

namespace broadcast_test {
namespace {

using Strings = std::vector<std::string>;

class BroadcastDeliveryTest : public BroadcastQueuesFixture {};

TEST_F(BroadcastDeliveryTest, AnEventForAPresentConsumerIsDeliveredAtOnceAndForgotten) {
  auto client = addClient({kMessages});
  Record event = record(200, false, "m1");
  enqueue(event, kMessages);

  EXPECT_EQ(deliveredTo(*client, 1), Strings({"m1"}));
  EXPECT_EQ(labelsCalled(true), Strings({"m1"}));
  EXPECT_TRUE(event->broadcastPerformed());
  EXPECT_FALSE(dequeue(event->broadcastID(), "m1", kMessages, 200)) << "not kept: it needs no acknowledgement";
}

TEST_F(BroadcastDeliveryTest, AnEventNobodyWaitsForIsSentToNobodyAndForgotten) {
  auto other = addClient({kPhotos});
  // The client listens to another service, and this event needs neither an acknowledgement nor a
  // launch. There is no reason to keep it, so its callback runs with a proxy that has no targets
  // and nothing is queued.
  enqueue(record(0, false, "m1"), kMessages);

  EXPECT_EQ(labelsCalled(true), Strings({"m1"})) << "a proxy that reaches nobody";
  EXPECT_EQ(deliveredTo(*other, 0), Strings());
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr));
}

TEST_F(BroadcastDeliveryTest, AnEventWithoutATopicGoesToEveryClientAndAnUnknownTopicToNobody) {
  auto messages = addClient({kMessages});
  auto photos = addClient({kPhotos});
  // Without a topic there is no service to queue under, so the event is sent to both clients and
  // not kept, even though it asks for an acknowledgement.
  queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      callback("all"), record(0, true, "all"), std::nullopt, std::nullopt, std::nullopt, kLaunchBit, nullptr);
  enqueue(record(0, true, "unknown"), "com.example.nothing", kLaunchBit);

  EXPECT_EQ(deliveredTo(*messages, 1), Strings({"all"}));
  EXPECT_EQ(deliveredTo(*photos, 1), Strings({"all"}));
  // A topic that matches no service ends with an empty proxy. This differs from a known service
  // without consumers, where the event may be queued or sent to nobody.
  EXPECT_EQ(labelsCalled(false), Strings({"unknown"}));
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr)) << "neither is queued";
}

TEST_F(BroadcastDeliveryTest, AfterAHardResetNothingIsCalledOrQueued) {
  registry_->hardReset = true;
  enqueue(record(0, true, "m1"), kMessages, kLaunchBit);
  // The second entry point, which takes no record, has to obey the hard reset as well; neither
  // callback runs, not even with an empty proxy.
  queues_->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(callback("m2"), kMessages,
                                                                                std::nullopt, std::nullopt, 0, nullptr);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr));
  EXPECT_TRUE(log_->containsText("Daemon was hard reset, not enqueuing broadcast"));
}

TEST_F(BroadcastDeliveryTest, WithoutTheRegistryNothingIsCalledOrQueued) {
  // The fixture gives up its registry, and an enqueue must then end quietly, without a callback
  // and without a queued record.
  registry_.reset();
  enqueue(record(0, true, "m1"), kMessages, kLaunchBit);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr));
}

// Each priority has its own map on its own queue; the same story holds at every one.
class QueuedDeliveryAtPriority : public BroadcastQueuesFixture, public ::testing::WithParamInterface<int64_t> {};

TEST_P(QueuedDeliveryAtPriority, EventsQueuedBeforeAConsumerReachItInOrderWhenItRegisters) {
  const int64_t priority = GetParam();
  // The first waits for an acknowledgement; the second asks for nothing but must not pass the first.
  Record first = record(priority, true, "first");
  Record second = record(priority, false, "second");
  // Needing an acknowledgement is what gets this one queued. The second would go to nobody and be
  // forgotten if it came alone, but an earlier event still waits, so it is queued behind it.
  enqueue(first, kMessages);
  enqueue(second, kMessages);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(process(kMessages, priority)) << "still nobody to deliver to";

  auto client = addClient({kMessages});
  // The flush covers services named in both sets, here the messages service. Its work on the
  // priority queues runs when the engine does, so results are read after that.
  queues_->_flushBroadcastQueuesForServicesExistingServices({kMessages}, {kMessages, kPhotos});
  engine_.runReady();

  EXPECT_EQ(deliveredTo(*client, 2), Strings({"first", "second"}));
  EXPECT_TRUE(first->broadcastPerformed());
  EXPECT_FALSE(dequeue(second->broadcastID(), "second", kMessages, priority)) << "delivered and gone";

  // With the queue drained, a new event goes straight through, after the earlier ones.
  enqueue(record(priority, false, "third"), kMessages);
  // The first record is still in the map awaiting its acknowledgement, but it has been performed
  // and so does not hold back the third.
  EXPECT_EQ(deliveredTo(*client, 3), Strings({"first", "second", "third"}));
  EXPECT_EQ(dequeue(first->broadcastID(), "first", kMessages, priority), first) << "kept until acknowledged";
}

TEST_P(QueuedDeliveryAtPriority, AnEventTheConsumerCannotTakeHoldsBackNoOtherEvent) {
  const int64_t priority = GetParam();
  // The first event needs a capability the consumer lacks; the second may go to anyone.
  Record needsBit = record(priority, true, "needs-bit");
  enqueue(needsBit, kMessages, 0x40);
  auto client = addClient({kMessages});
  enqueue(record(priority, false, "plain"), kMessages);

  EXPECT_EQ(deliveredTo(*client, 1), Strings({"plain"})) << "the earlier event waits for a client that takes it";
  EXPECT_EQ(labelsCalled(false), Strings()) << "and is not ended for it";
  EXPECT_FALSE(needsBit->broadcastPerformed());
}

INSTANTIATE_TEST_SUITE_P(Priorities, QueuedDeliveryAtPriority, ::testing::Values(0, 100, 200, 300),
                         [](const auto& testInfo) { return "priority" + std::to_string(testInfo.param); });

// A client's set-up resets and flushes its services from the main queue. The reset and the flush
// reach a priority queue only while its map holds something: otherwise nothing is posted.
class SetUpHandOffAtPriority : public BroadcastQueuesFixture, public ::testing::WithParamInterface<int64_t> {
 protected:
  // What a set-up asks of the queues; answers how many tasks it handed to other queues.
  size_t setUp(const std::string& service) {
    engine_.runReady();
    const size_t before = engine_.pendingTaskCount();
    queues_->_resetBroadcastQueuesForServices({service});
    queues_->_flushBroadcastQueuesForServicesExistingServices({service}, {service});
    const size_t posted = engine_.pendingTaskCount() - before;
    engine_.runReady();
    return posted;
  }
};

TEST_P(SetUpHandOffAtPriority, ResetAndFlushReachTheQueueOnlyWhileItHoldsARecord) {
  const int64_t priority = GetParam();
  EXPECT_EQ(setUp(kMessages), 0u) << "nothing ever held";
  auto passing = addClient({kMessages});
  enqueue(record(priority, false, "passing"), kMessages);
  ASSERT_EQ(deliveredTo(*passing, 1), Strings({"passing"}));
  EXPECT_EQ(setUp(kMessages), 0u) << "delivered at once and not kept";

  // Delivered and awaiting its acknowledgement: the next client of the service gets it again.
  Record held = record(priority, true, "held");
  enqueue(held, kMessages);
  ASSERT_EQ(deliveredTo(*passing, 2), Strings({"passing", "held"}));
  registry_->clients.clear();
  auto next = addClient({kMessages});
  EXPECT_EQ(setUp(kMessages), 2u);
  EXPECT_EQ(deliveredTo(*next, 1), Strings({"held"}));
  ASSERT_EQ(dequeue(held->broadcastID(), "held", kMessages, priority), held);
  EXPECT_EQ(setUp(kMessages), 0u) << "acknowledged: the map is empty again";

  // Waiting for a client to be woken: the flush delivers it and leaves nothing behind.
  registry_->clients.clear();
  enqueue(record(priority, false, "waiting"), kMessages, kLaunchBit);
  auto woken = addClient({kMessages}, kLaunchBit);
  EXPECT_EQ(setUp(kMessages), 2u);
  EXPECT_EQ(deliveredTo(*woken, 1), Strings({"waiting"}));
  EXPECT_EQ(setUp(kMessages), 0u);
}

INSTANTIATE_TEST_SUITE_P(SerialPriorities, SetUpHandOffAtPriority, ::testing::Values(100, 200, 300),
                         [](const auto& testInfo) { return "priority" + std::to_string(testInfo.param); });

TEST_F(BroadcastDeliveryTest, FlushDeliversOnlyTheServicesBothSetsName) {
  // Four priorities for two services make eight queued events, and the client with "*" accepts
  // both services. The photo events stay behind purely because the second set does not name their
  // service.
  for (int64_t priority : {0, 100, 200, 300}) {
    enqueue(record(priority, true, "m" + std::to_string(priority)), kMessages);
    enqueue(record(priority, true, "p" + std::to_string(priority)), kPhotos);
  }
  auto client = addClient({"*"});

  queues_->_flushBroadcastQueuesForServicesExistingServices({kMessages, kPhotos}, {kMessages});
  engine_.runReady();
  // The main queue's map first, then 300, 200, 100.
  EXPECT_EQ(deliveredTo(*client, 4), Strings({"m0", "m300", "m200", "m100"}));

  queues_->_flushBroadcastQueuesForServicesExistingServices({kPhotos}, {kMessages});
  engine_.runReady();
  // Asking for four again and checking the size shows that the earlier deliveries are still the
  // full list and no photo event was added.
  EXPECT_EQ(deliveredTo(*client, 4).size(), 4u) << "no service in both sets: nothing processed";
}

TEST_F(BroadcastDeliveryTest, ResetSendsDeliveredEventsAgainToTheClientsThenPresent) {
  auto before = addClient({kMessages});
  Record delivered = record(300, true, "m1");
  enqueue(delivered, kMessages);
  ASSERT_EQ(deliveredTo(*before, 1), Strings({"m1"}));

  // Swapping the clients imitates a consumer that went away and came back. The acknowledgement for
  // the first delivery never arrived, so the record is still queued.
  registry_->clients.clear();
  auto after = addClient({kMessages});
  // True means nothing is waiting: the sole record has been performed already, so the new client
  // gets nothing yet.
  EXPECT_TRUE(process(kMessages, 300)) << "a performed event is not retried";
  EXPECT_EQ(deliveredTo(*after, 0), Strings());

  // The reset clears the performed mark but delivers nothing itself; the next processing sends the
  // event again.
  queues_->_resetBroadcastQueuesForServices({kMessages});
  engine_.runReady();
  EXPECT_FALSE(delivered->broadcastPerformed());
  EXPECT_TRUE(process(kMessages, 300));
  EXPECT_EQ(deliveredTo(*after, 1), Strings({"m1"}));
  EXPECT_EQ(labelsCalled(true), Strings({"m1", "m1"})) << "one callback, called once per delivery";
  EXPECT_EQ(dequeue(delivered->broadcastID(), "m1", kMessages, 300), delivered);
}

TEST_F(BroadcastDeliveryTest, ResetLeavesOtherServicesAndPrioritiesAlone) {
  auto client = addClient({kMessages, kPhotos});
  Record messages = record(200, true, "m");
  Record photos = record(200, true, "p");
  Record urgent = record(300, true, "u");
  enqueue(messages, kMessages);
  enqueue(photos, kPhotos);
  enqueue(urgent, kMessages);
  ASSERT_EQ(deliveredTo(*client, 3).size(), 3u);

  // This call works directly on the map of priority 200, so it must run on that priority's queue.
  // The urgent record of the same service lives in another map and keeps its mark.
  onQueueOf(200, [&] { queues_->_resetQueuedBroadcastsForServicesPriority({kMessages}, 200); });
  EXPECT_FALSE(messages->broadcastPerformed());
  EXPECT_TRUE(photos->broadcastPerformed());
  EXPECT_TRUE(urgent->broadcastPerformed());
}

TEST_F(BroadcastDeliveryTest, DropEndsOnlyUndeliveredEventsWithNone) {
  auto client = addClient({kMessages});
  Record delivered = record(100, true, "delivered");
  enqueue(delivered, kMessages);
  ASSERT_EQ(deliveredTo(*client, 1).size(), 1u);
  // The first event has been delivered but not acknowledged. With the clients gone, the events
  // queued from here on stay undelivered, which gives the drop both kinds to deal with.
  registry_->clients.clear();
  enqueue(record(100, true, "waiting-ack"), kMessages);
  enqueue(record(100, false, "waiting-launch"), kMessages, kLaunchBit);
  enqueue(record(0, true, "main-queue"), kMessages);
  enqueue(record(0, true, "other-service"), kPhotos);
  // Forgets the callback of the first delivery, so the lists below hold just what the drop causes.
  calls_.clear();

  queues_->dropQueuedBroadcastsForServices({service(kMessages)});
  engine_.runReady();

  // The main queue's map is emptied first, then that of priority 100 in queue order. The delivered
  // record is removed as well but gets no second callback, since its callback has already run.
  EXPECT_EQ(labelsCalled(false), Strings({"main-queue", "waiting-ack", "waiting-launch"}));
  EXPECT_TRUE(labelsCalled(true).empty());
  EXPECT_FALSE(dequeue(delivered->broadcastID(), "delivered", kMessages, 100)) << "dropped without a callback";
  std::optional<hvx::ValueDictionary> counts = queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(integerAt(*counts, kPhotos), 1) << "another service's queue stays";
  EXPECT_FALSE(counts->find(kMessages));
  EXPECT_TRUE(log_->containsText("Dropping queued broadcasts for all services priority 0"));
  EXPECT_TRUE(log_->containsText("Dropping waiting-ack for com.example.messages"));
}

TEST_F(BroadcastDeliveryTest, TheQueuedCountsCoverOnlyTheMainQueuesMap) {
  // An empty map gives no dictionary at all, not an empty one, so callers must check before
  // reading counts.
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr));
  enqueue(record(0, true, "a"), kMessages);
  enqueue(record(0, true, "b"), kMessages);
  enqueue(record(0, true, "c"), kPhotos);
  // Three more messages at other priorities do not change the counts: messages stays at 2 and
  // photos at 1.
  for (int64_t priority : {100, 200, 300}) enqueue(record(priority, true, "x"), kMessages);

  std::optional<hvx::ValueDictionary> counts = queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->size(), 2u);
  EXPECT_EQ(integerAt(*counts, kMessages), 2);
  EXPECT_EQ(integerAt(*counts, kPhotos), 1);

  // From a priority queue the read is made on the main queue.
  std::optional<hvx::ValueDictionary> fromQueue;
  onQueueOf(300, [&] { fromQueue = queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr); });
  ASSERT_TRUE(fromQueue);
  EXPECT_EQ(*fromQueue, *counts);
}

TEST_F(BroadcastDeliveryTest, AConsumerLackingTheRequiredCapabilitiesIsNotATarget) {
  auto without = addClient({kMessages}, 0x1);
  // The mask 0x5 needs both bits 0x4 and 0x1. The first client has 0x1 alone and is passed over;
  // 0x7 contains both, so the second client qualifies.
  enqueue(record(0, true, "m1"), kMessages, 0x5);
  EXPECT_TRUE(calls_.empty());
  auto with = addClient({kMessages}, 0x7);
  // The event was kept because it needs an acknowledgement, so processing can still deliver it
  // once a capable client is there.
  EXPECT_TRUE(process(kMessages, 0));
  EXPECT_EQ(deliveredTo(*with, 1), Strings({"m1"}));
  EXPECT_EQ(deliveredTo(*without, 0), Strings());
}

}  // namespace
}  // namespace broadcast_test
