/*
 * Tests the send queue that holds a peer's local messages until they are removed. Messages go in
 * at the tail with enqueueMessage or at the head with pushMessage, and
 * nextSocketPairMessageNotOnServices offers one without taking it out. They leave through
 * dequeueMessage, through removeMessages, or by proving unsendable when their turn comes. Beside
 * the order, the queue keeps counters by topic and data protection class: dequeueMessage moves a
 * message from queued to delivered, while the other two exits leave it counted as queued. Times
 * come from the test engine, so advancing it gives exact values.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/connection/HVXLocalDeliveryQueue.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr int64_t kDeliveryQueueTestDataCommand = 242;
constexpr int64_t kDeliveryQueueTestUnsendableCommand = 196;  // no socket-pair kind

// Describes a message in a table row. The topic comes first so that {"a"} is a complete shape, and
// designated initialisers must follow the declaration order, so moving a field can break the rows
// that name several.
struct DeliveryQueueTestMessageShape {
  std::string topic;
  size_t payloadBytes = 1;
  uint32_t dataProtectionClass = 0;
  int64_t command = kDeliveryQueueTestDataCommand;
  bool manual = false;
  bool denied = false;
};

std::shared_ptr<HVXLocalDeliveryMessage> deliveryQueueTestMessage(const DeliveryQueueTestMessageShape& shape) {
  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setTopic(shape.topic);
  // Derived from the topic, so messages with the same topic also share a UUID. The tests queue
  // such messages side by side, and the queue must keep them apart.
  message->setMessageUUID(shape.topic + "-uuid");
  message->setPayload(hvx::Data(shape.payloadBytes, 0x5A));
  message->setDataProtectionClass(shape.dataProtectionClass);
  message->setCommand(shape.command);
  message->setManualQueueRemoval(shape.manual);
  message->setDeniedToSend(shape.denied);
  return message;
}

class LocalDeliveryQueueFixture : public ::testing::Test {
 protected:
  std::shared_ptr<HVXLocalDeliveryMessage> add(const DeliveryQueueTestMessageShape& shape) {
    auto message = deliveryQueueTestMessage(shape);
    queue.enqueueMessage(message);
    return message;
  }
  std::vector<std::string> topics() const {
    std::vector<std::string> out;
    for (const auto& m : queue.messages()) out.push_back(*m->topic());
    return out;
  }
  // A topic without an entry gives zeroed statistics, so a test that must tell "absent" from "all
  // zero" has to ask statistics() itself.
  HVXLocalDeliveryQueueStats statsOf(const std::string& topic) const {
    auto all = queue.statistics();
    auto found = all.find(topic);
    return found == all.end() ? HVXLocalDeliveryQueueStats{} : found->second;
  }
  // The local message whose socket-pair message the queue offers next, or none.
  std::shared_ptr<HVXLocalDeliveryMessage> next(const std::set<std::string>* services) {
    // A null set holds back no topic, just as an empty one does.
    auto socketPairMessage = queue.nextSocketPairMessageNotOnServices(services);
    return socketPairMessage ? socketPairMessage->context() : nullptr;
  }

  // Declared before the queue so that the engine's clock is in place when the queue is built and
  // until it is gone.
  platform::TestEngine engine;
  HVXLocalDeliveryQueue queue{"peer-Default"};
};

}  // namespace

// The next message to send: the first from the head that is not denied and not on a held topic;
// it stays queued, and messages that give no socket-pair message are dropped on the way.
TEST_F(LocalDeliveryQueueFixture, NextMessageTable) {
  struct Case {
    const char* name;
    std::vector<DeliveryQueueTestMessageShape> queued;
    std::optional<std::set<std::string>> held;
    std::optional<std::string> expected;
    std::vector<std::string> queuedAfter;
  };
  // Held and denied messages are passed over but keep their place, while unsendable ones are
  // removed. With "a" held, the queue a, b, a offers "b" and stays a, b, a; with an unsendable "x"
  // before "b", the same call offers "b" and leaves only "b".
  const std::vector<Case> cases = {
      {"empty queue", {}, std::nullopt, std::nullopt, {}},
      {"head when nothing is held", {{"a"}, {"b"}}, std::nullopt, "a", {"a", "b"}},
      {"held topic passed over", {{"a"}, {"b"}, {"a"}}, std::set<std::string>{"a"}, "b", {"a", "b", "a"}},
      {"every topic held", {{"a"}, {"b"}}, std::set<std::string>{"a", "b"}, std::nullopt, {"a", "b"}},
      {"denied passed over though not held",
       {{.topic = "a", .denied = true}, {"b"}},
       std::set<std::string>{},
       "b",
       {"a", "b"}},
      {"denied passed over without a set", {{.topic = "a", .denied = true}}, std::nullopt, std::nullopt, {"a"}},
      {"unsendable dropped, next tried in the same call",
       {{.topic = "x", .command = kDeliveryQueueTestUnsendableCommand}, {"b"}},
       std::nullopt,
       "b",
       {"b"}},
      {"only unsendable ones: all dropped",
       {{.topic = "x", .command = kDeliveryQueueTestUnsendableCommand},
        {.topic = "y", .command = kDeliveryQueueTestUnsendableCommand}},
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HVXLocalDeliveryQueue fresh("peer-Default");
    // Keeps each message alive for the whole row, so reading result->context() does not depend on
    // who else owns it.
    std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> keep;
    for (const auto& shape : c.queued) {
      keep.push_back(deliveryQueueTestMessage(shape));
      fresh.enqueueMessage(keep.back());
    }
    // Keeps two kinds of row apart: no set is passed as null, while an empty set is passed by
    // address.
    auto result = fresh.nextSocketPairMessageNotOnServices(c.held ? &*c.held : nullptr);
    if (c.expected) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->context()->topic(), c.expected);
    } else {
      EXPECT_EQ(result, nullptr);
    }
    std::vector<std::string> after;
    for (const auto& m : fresh.messages()) after.push_back(*m->topic());
    EXPECT_EQ(after, c.queuedAfter);
  }
}

TEST_F(LocalDeliveryQueueFixture, TheSameSocketPairMessageIsOfferedUntilRemoved) {
  auto a = add({"a"});
  add({"b"});
  auto first = queue.nextSocketPairMessageNotOnServices(nullptr);
  // This compares pointers, so a queue that built an equal but new message on each call would
  // fail.
  EXPECT_EQ(queue.nextSocketPairMessageNotOnServices(nullptr), first);
  queue.dequeueMessage(a);
  EXPECT_EQ(next(nullptr)->topic(), "b");
}

TEST_F(LocalDeliveryQueueFixture, FullQueueDropsTheNewMessageAtEitherEnd) {
  for (size_t i = 0; i < kHVXLocalDeliveryQueueMaxMessages; ++i) add({.topic = "a", .payloadBytes = 2});
  const auto before = statsOf("a");
  // Remembered to show that a push onto a full queue does not evict the head to make room.
  const auto head = queue.messages().front();
  auto late = deliveryQueueTestMessage({.topic = "late"});
  queue.enqueueMessage(late);
  queue.pushMessage(late);
  EXPECT_EQ(queue.count(), kHVXLocalDeliveryQueueMaxMessages);
  EXPECT_EQ(queue.messages().front(), head);
  EXPECT_FALSE(queue.contains(late));
  EXPECT_EQ(statsOf("a"), before);
  // statsOf would return zeros for a missing topic, so the entry is counted directly to show that
  // the refused message left none behind.
  EXPECT_EQ(queue.statistics().count("late"), 0u);
}

// A manual-removal message pushed back while still queued moves to the head; so does a plain one
// (a message is never queued twice), and neither counts twice.
TEST_F(LocalDeliveryQueueFixture, PushingBackAQueuedMessageMovesIt) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual);
    HVXLocalDeliveryQueue fresh("q");
    auto a = deliveryQueueTestMessage({.topic = "a"});
    auto b = deliveryQueueTestMessage({.topic = "b", .payloadBytes = 3, .manual = manual});
    fresh.enqueueMessage(a);
    fresh.enqueueMessage(b);
    fresh.pushMessage(b);
    ASSERT_EQ(fresh.count(), 2u);
    EXPECT_EQ(fresh.messages().front(), b);
    // Counting the push as a second message would give 2 messages and 6 bytes here.
    EXPECT_EQ(fresh.statistics()["b"].localDeliveryQueueStatMessageCount, 1u);
    EXPECT_EQ(fresh.statistics()["b"].localDeliveryQueueStatBytes, 3u);
    // One removal must be enough; a second entry left by the push would still be found afterwards.
    fresh.dequeueMessage(b);
    EXPECT_EQ(fresh.count(), 1u);
    EXPECT_FALSE(fresh.contains(b));
  }
}

TEST_F(LocalDeliveryQueueFixture, PushGoesToTheHeadEnqueueToTheTail) {
  add({"a"});
  queue.pushMessage(deliveryQueueTestMessage({"b"}));
  add({"c"});
  // Null is ignored at both ends and leaves no gap in the order checked below.
  queue.enqueueMessage(nullptr);
  queue.pushMessage(nullptr);
  EXPECT_EQ(topics(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(LocalDeliveryQueueFixture, DequeueMovesQueuedToDeliveredAndAnUnqueuedOneChangesNothing) {
  auto a = add({.topic = "a", .payloadBytes = 4});
  add({.topic = "a", .payloadBytes = 6});
  engine.advance(5);
  queue.dequeueMessage(a);
  // Starting from 2 queued messages with 10 bytes, removing the 4-byte one leaves 1 with 6 queued
  // and 1 with 4 delivered, at engine time 5.
  HVXLocalDeliveryQueueStats expected{1, 6, 1, 4, 5.0};
  EXPECT_EQ(statsOf("a"), expected);

  queue.dequeueMessage(a);
  // This new message has the same UUID as the 6-byte one still queued. Matching by UUID would
  // remove that one, so the unchanged count shows that removal goes by the object itself.
  queue.dequeueMessage(deliveryQueueTestMessage({.topic = "a", .payloadBytes = 4}));
  queue.dequeueMessage(nullptr);
  EXPECT_EQ(statsOf("a"), expected);
  EXPECT_EQ(queue.count(), 1u);
}

// Cancelled and discarded messages leave the queue but stay in the queued statistics (what the
// pending bytes of the connection are computed from).
TEST_F(LocalDeliveryQueueFixture, RemovedAndDiscardedMessagesStayInTheQueuedStatistics) {
  auto a = add({.topic = "a", .payloadBytes = 4});
  add({.topic = "x", .payloadBytes = 3, .command = kDeliveryQueueTestUnsendableCommand});
  // The null and the never-queued "z" in the list are skipped without stopping the removal of "a".
  queue.removeMessages({a, nullptr, deliveryQueueTestMessage({"z"})});
  // Needed for its effect as well as its result: this call is what finds "x" unsendable and drops
  // it.
  EXPECT_EQ(queue.nextSocketPairMessageNotOnServices(nullptr), nullptr);
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(statsOf("a"), (HVXLocalDeliveryQueueStats{1, 4, 0, 0, std::nullopt}));
  EXPECT_EQ(statsOf("x"), (HVXLocalDeliveryQueueStats{1, 3, 0, 0, std::nullopt}));
}

TEST_F(LocalDeliveryQueueFixture, ClearStatsKeepsTheQueuedCounters) {
  auto a = add({.topic = "a", .payloadBytes = 4});
  add({.topic = "a", .payloadBytes = 6});
  queue.dequeueMessage(a);
  engine.advance(7);
  queue.clearStats();
  // The delivery happened at time 0, yet 7.0 is expected: clearing sets the time to the moment of
  // the call instead of removing it. The 6-byte message is still waiting, so its queued counters
  // must survive.
  EXPECT_EQ(statsOf("a"), (HVXLocalDeliveryQueueStats{1, 6, 0, 0, 7.0}));
}

// A topic of several classes: counters summed, the latest delivery time kept; per class apart.
TEST_F(LocalDeliveryQueueFixture, StatisticsSumClassesAndKeepTheLatestDelivery) {
  auto early = add({.topic = "a", .payloadBytes = 1, .dataProtectionClass = 0});
  auto late = add({.topic = "a", .payloadBytes = 2, .dataProtectionClass = 1});
  add({.topic = "a", .payloadBytes = 10, .dataProtectionClass = 2});
  engine.advance(3);
  queue.dequeueMessage(late);
  engine.advance(3);
  queue.dequeueMessage(early);
  // The delivered bytes are 1 + 2, and the time is the larger of 6.0 for class 0 and 3.0 for class
  // 1. Letting the higher class overwrite the lower would give 3.0.
  EXPECT_EQ(statsOf("a"), (HVXLocalDeliveryQueueStats{1, 10, 2, 3, 6.0}));
  ASSERT_TRUE(queue.statisticsForDataProtectionClass(1));
  EXPECT_EQ((*queue.statisticsForDataProtectionClass(1))["a"], (HVXLocalDeliveryQueueStats{0, 0, 1, 2, 3.0}));
  // A class that was never used gives no map at all, which differs from an empty one.
  EXPECT_FALSE(queue.statisticsForDataProtectionClass(9));
}

TEST_F(LocalDeliveryQueueFixture, CountsByClassAndType) {
  add({.topic = "a", .dataProtectionClass = 1});
  add({.topic = "b", .dataProtectionClass = 1});
  auto cloud = deliveryQueueTestMessage({.topic = "c"});
  // Only "c" gets type 6, and it keeps the default class 0, so the counts by class and by type
  // select different messages.
  cloud->setMessageType(6);
  queue.enqueueMessage(cloud);
  EXPECT_EQ(queue.countForDataProtectionClass(1), 2u);
  EXPECT_EQ(queue.countForDataProtectionClass(0), 1u);
  EXPECT_EQ(queue.countForDataMessageType(6), 1u);
  EXPECT_EQ(queue.countForDataMessageType(4), 0u);
}
