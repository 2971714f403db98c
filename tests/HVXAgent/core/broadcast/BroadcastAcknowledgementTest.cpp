/*
 * Covers how a queued broadcast leaves its queue: by acknowledgement, by timing out, or by being
 * dropped while a flush is under way. An event that needs an acknowledgement stays queued after
 * delivery until a dequeue names it exactly, while one that needs none can end by age when its
 * service is processed. Records of one service go in order, so removing the one in front lets
 * later ones through. A callback given a proxy counts as a delivery, and one given none as an end
 * without delivery. The last tests change the queues from inside a callback, where a record could
 * be sent twice or lost.
 */
#include <gtest/gtest.h>

#include "tests/HVXAgent/core/broadcast/BroadcastQueuesFixture.h"

namespace broadcast_test {
namespace {

using Strings = std::vector<std::string>;

class BroadcastAcknowledgementTest : public BroadcastQueuesFixture {};

TEST_F(BroadcastAcknowledgementTest, AnEventNeedingAnAcknowledgementIsDeliveredAndKeptUntilDequeued) {
  auto client = addClient({kMessages});
  Record event = record(300, true, "6f1c2a9e-aaaa-bbbb-cccc-0123456789ab");
  // The label "m1" is passed separately because the UUID is needed for matching; the delivered
  // list shows the label.
  enqueue(event, kMessages, 0, std::string("m1"));
  ASSERT_EQ(deliveredTo(*client, 1), Strings({"m1"}));
  EXPECT_TRUE(event->broadcastPerformed());

  struct Miss {
    const char* what;
    int64_t id;
    std::string uuid;
    std::string service;
    int64_t priority;
  };
  const int64_t id = event->broadcastID();
  // Each row spoils one field of an otherwise correct acknowledgement, so all four fields have to
  // agree before a record is removed.
  const Miss misses[] = {
      {"unknown ID", id + 1000, event->messageUUID(), kMessages, 300},
      {"another UUID", id, "6f1c2a9e-aaaa-bbbb-cccc-0123456789ac", kMessages, 300},
      {"another service", id, event->messageUUID(), kPhotos, 300},
      {"another priority", id, event->messageUUID(), kMessages, 200},
      {"no service", id, event->messageUUID(), "", 300},
  };
  // A failed match must leave the record in place; the correct dequeue after this loop depends on
  // that.
  for (const Miss& miss : misses) {
    EXPECT_FALSE(dequeue(miss.id, miss.uuid, miss.service, miss.priority)) << miss.what;
  }

  Record removed = dequeue(id, "6F1C2A9E-AAAA-BBBB-CCCC-0123456789AB", kMessages, 300);
  ASSERT_EQ(removed, event) << "the UUID matches ignoring letter case";
  EXPECT_EQ(removed->messageSenderID(), "sender-" + event->messageUUID());
  EXPECT_EQ(removed->messageSequenceNumber(), 7u);
  EXPECT_FALSE(dequeue(id, event->messageUUID(), kMessages, 300)) << "a second acknowledgement finds nothing";
}

TEST_F(BroadcastAcknowledgementTest, RemovingAQueuedEventLetsTheOnesBehindItThrough) {
  Record blocker = record(200, true, "blocker");
  enqueue(blocker, kMessages, 0x40);  // needs a capability no consumer has
  enqueue(record(200, true, "behind"), kMessages);
  auto client = addClient({kMessages});
  // The blocker is in front and has no target, so processing reports that something still waits
  // and does not try the record behind it.
  EXPECT_FALSE(process(kMessages, 200));

  // A record can be acknowledged before it was ever delivered. Once it is gone, "behind" is at the
  // front and the present client can take it.
  ASSERT_EQ(dequeue(blocker->broadcastID(), "blocker", kMessages, 200), blocker);
  EXPECT_TRUE(process(kMessages, 200));
  EXPECT_EQ(deliveredTo(*client, 1), Strings({"behind"}));
  EXPECT_TRUE(labelsCalled(false).empty()) << "an acknowledged record ends without a callback";
}

// One row of the timeout table. The two time fields are applied one after the other, so a row can
// age the event on both clocks or move the calendar alone.
struct TimeoutCase {
  const char* name;
  bool needsAck;
  double secondsLater;  // monotonic and wall clock together
  double wallClockShift;  // then the calendar alone
  bool ended;
};

class BroadcastTimeoutTest : public BroadcastQueuesFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(BroadcastTimeoutTest, AnUnconsumedEventEndsOnlyAtAProcessingMoreThan300SecondsLater) {
  const TimeoutCase& c = GetParam();
  Record event = record(100, c.needsAck, "m1");
  enqueue(event, kLaunched, kLaunchBit);  // queued: no consumer, a launch asked for
  ASSERT_TRUE(calls_.empty());

  engine_.advance(c.secondsLater);
  // The shift is added to the time after the advance. With no advance and a shift of -301, the
  // wall clock ends up 301 seconds before the moment of queuing.
  if (c.wallClockShift != 0) engine_.setWallClock(platform::Clock::now() + c.wallClockShift);
  engine_.runReady();
  EXPECT_TRUE(calls_.empty()) << "nothing is timed: only processing ends an event";

  // Processing returns true when nothing is left waiting, so ending the sole event gives true and
  // keeping it gives false.
  EXPECT_EQ(process(kLaunched, 100), c.ended);
  if (c.ended) {
    EXPECT_EQ(labelsCalled(false), Strings({"m1"}));
    EXPECT_FALSE(dequeue(event->broadcastID(), "m1", kLaunched, 100));
  } else {
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(dequeue(event->broadcastID(), "m1", kLaunched, 100), event) << "still queued";
  }
}

// The limit itself is still allowed: 300 seconds keeps the event and 301 ends it. A calendar set
// back counts by its distance, so -301 ends it as well and -300 does not. An event needing an
// acknowledgement is kept even after 100000 seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastTimeoutTest,
    ::testing::Values(TimeoutCase{"KeptAt300s", false, 300, 0, false}, TimeoutCase{"EndedAt301s", false, 301, 0, true},
                      TimeoutCase{"EndedWhenTheCalendarMovesBack301s", false, 0, -301, true},
                      TimeoutCase{"KeptWhenTheCalendarMovesBack300s", false, 0, -300, false},
                      TimeoutCase{"AcknowledgedEventsNeverTimeOut", true, 100000, 0, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(BroadcastAcknowledgementTest, ATimedOutEventNoLongerHoldsBackTheOnesBehindIt) {
  enqueue(record(0, false, "old"), kLaunched, kLaunchBit);
  engine_.advance(200);
  enqueue(record(0, true, "newer"), kLaunched, kLaunchBit);
  // The old event is now 200 + 101 = 301 seconds old and past the limit, while the newer one has
  // waited 101 seconds.
  engine_.advance(101);

  EXPECT_FALSE(process(kLaunched, 0)) << "the old one ends; the newer one needs an acknowledgement and waits";
  EXPECT_EQ(labelsCalled(false), Strings({"old"}));
  auto client = addClient({kLaunched}, kLaunchBit);
  EXPECT_TRUE(process(kLaunched, 0));
  EXPECT_EQ(deliveredTo(*client, 1), Strings({"newer"}));
}

TEST_F(BroadcastAcknowledgementTest, ACallbackThatQueuesMoreAndAcknowledgesDuringAFlushDeliversEachOnceInOrder) {
  // Mid-flush, the first delivery's callback enqueues a third event of the same service and
  // acknowledges its own record, as a client answering at once would make the pipeline do.
  Record first = record(0, true, "first");
  // A weak reference keeps the callback from owning the very record it is enqueued with.
  std::weak_ptr<HVXIncomingMessageBroadcast> weakFirst = first;
  HVXDaemonBroadcastQueues::EventCallback answering = [this, weakFirst](const EventProxy& proxy) {
    calls_.push_back({"first", proxy != nullptr});
    // Without a proxy there is nobody to send to, so the callback notes the call and stops before
    // it sends or acknowledges anything.
    if (!proxy) return;
    proxy->messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
        hvx::ValueDictionary{}, std::string("first"), hvx::ValueDictionary{}, std::string(kMessages), std::string("to"),
        std::string("from"), hvx::ValueDictionary{});
    // While this record is being delivered, a new event of its service must queue behind the
    // rest rather than deliver this one a second time.
    queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
        callback("third"), record(0, false, "third"), std::string(kMessages), std::nullopt, std::nullopt, 0, nullptr);
    Record self = weakFirst.lock();
    // A failed assertion here leaves the callback alone, not the test, because the assertion
    // returns from the function it stands in.
    ASSERT_TRUE(self);
    EXPECT_EQ(queues_->dequeueBroadcastWithIDForMessageUUIDServicePriority(self->broadcastID(), "first", kMessages, 0),
              self);
  };
  queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      std::move(answering), first, std::string(kMessages), std::nullopt, std::nullopt, 0, nullptr);
  // No client exists yet, so both records wait, and the flush below is what first runs the
  // answering callback.
  enqueue(record(0, true, "second"), kMessages);
  auto client = addClient({kMessages});

  queues_->_flushBroadcastQueuesForServicesExistingServices({kMessages}, {kMessages});
  engine_.runReady();
  EXPECT_EQ(deliveredTo(*client, 3), Strings({"first", "second", "third"}));
  EXPECT_EQ(labelsCalled(true), Strings({"first", "second", "third"})) << "each delivered once";
  // Three records were queued: the first was acknowledged in its own callback and the third needed
  // no acknowledgement, which leaves one.
  std::optional<hvx::ValueDictionary> counts = queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(integerAt(*counts, kMessages), 1) << "only the unacknowledged second stays";
}

TEST_F(BroadcastAcknowledgementTest, ARetryThatDropsItsServiceDuringAFlushEndsTheRestWithNone) {
  Record first = record(0, true, "first");
  enqueue(first, kMessages);
  enqueue(record(0, true, "second"), kMessages);
  enqueue(record(0, false, "third"), kMessages, kLaunchBit);
  // The creator may replace a queued record's callback; this one drops the service when retried.
  std::shared_ptr<HVXDService> messages = service(kMessages);
  // The block is told whether the record is being dropped. On a delivery attempt it empties the
  // service's queue while processing is still working on it, so processing must not go on to use
  // records that are already gone.
  first->setBroadcastBlock([this, messages](bool drop) {
    if (!drop) queues_->_dropQueuedBroadcastsForServicesPriority({messages}, 0);
    return true;
  });
  auto client = addClient({kMessages});

  queues_->_flushBroadcastQueuesForServicesExistingServices({kMessages}, {kMessages});
  engine_.runReady();
  // The first record is missing from both lists because its replaced block records nothing. The
  // other two end without a proxy although a client is present, since the drop reached them before
  // their turn.
  EXPECT_EQ(labelsCalled(false), Strings({"second", "third"}));
  EXPECT_TRUE(labelsCalled(true).empty());
  EXPECT_EQ(deliveredTo(*client, 0), Strings());
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr));
}

}  // namespace
}  // namespace broadcast_test
