#include "HVXAgent/core/broadcast/BroadcastServiceQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace broadcast_test {
namespace {

using hvx::core::BroadcastServiceQueue;
using ServiceQueueRecord = BroadcastServiceQueue::Record;

ServiceQueueRecord make(bool performed, const std::string& uuid = "u") {
  auto record = std::make_shared<HVXIncomingMessageBroadcast>(nullptr, true, uuid, 0, "s", 1);
  record->setBroadcastPerformed(performed);
  return record;
}

TEST(BroadcastServiceQueueTest, TheCursorResumesAtTheFirstRecordNotYetPerformed) {
  BroadcastServiceQueue queue;
  ServiceQueueRecord a = make(true), b = make(false), c = make(false);
  for (const ServiceQueueRecord& r : {a, b, c}) queue.append(r);
  EXPECT_EQ(queue.firstUnperformed(), b);

  b->setBroadcastPerformed(true);
  EXPECT_EQ(queue.firstUnperformed(), c);
  // c was the last record, so with it gone there is nothing left to perform.
  EXPECT_TRUE(queue.remove(c)) << "removing the record under the cursor moves it on";
  EXPECT_EQ(queue.firstUnperformed(), nullptr);

  ServiceQueueRecord d = make(true), e = make(false);
  queue.append(d);
  EXPECT_EQ(queue.firstUnperformed(), nullptr) << "a performed record behind performed ones";
  queue.append(e);
  EXPECT_EQ(queue.firstUnperformed(), e);

  // This clears the flags too: a was performed from the start, yet it is now the first unperformed
  // record.
  queue.resetPerformed();
  EXPECT_EQ(queue.firstUnperformed(), a) << "a reset moves the cursor back to the start";
  EXPECT_EQ(queue.broadcastIDs(), std::vector<int64_t>({a->broadcastID(), b->broadcastID(), d->broadcastID(),
                                                         e->broadcastID()}));
}

// Each delivery key has a lane of its own: passing a key over skips only its records, the
// others come in enqueueing order, and a reset puts every record back in its lane.
TEST(BroadcastServiceQueueTest, APassedKeyHoldsBackOnlyItsOwnRecords) {
  using hvx::core::BroadcastDeliveryKey;
  const BroadcastDeliveryKey report{std::string("e"), 120, 1};
  const BroadcastDeliveryKey message{std::string("e"), 227, 1};
  BroadcastServiceQueue queue;
  ServiceQueueRecord r1 = make(false), m1 = make(false), r2 = make(false), m2 = make(false);
  queue.append(r1, report);
  queue.append(m1, message);
  queue.append(r2, report);
  queue.append(m2, message);
  EXPECT_EQ(queue.keyOf(r2), report);
  EXPECT_EQ(queue.firstUnperformed(), r1);
  EXPECT_EQ(queue.firstUnperformed({report}), m1);
  m1->setBroadcastPerformed(true);
  EXPECT_EQ(queue.firstUnperformed({report}), m2);
  EXPECT_EQ(queue.firstUnperformed({report, message}), nullptr);
  EXPECT_EQ(queue.unperformedWithKey(report), std::vector<ServiceQueueRecord>({r1, r2}));
  EXPECT_EQ(queue.unperformedWithKey(message), std::vector<ServiceQueueRecord>({m2}));

  EXPECT_TRUE(queue.remove(r1));
  EXPECT_EQ(queue.firstUnperformed(), r2) << "the lane's head went with its record";
  queue.resetPerformed();
  EXPECT_EQ(queue.firstUnperformed({report}), m1) << "a reset puts performed records back in their lanes";
}

TEST(BroadcastServiceQueueTest, RemovalMatchesIdentifierAndUUIDAndTakesTheEarliestEntry) {
  BroadcastServiceQueue queue;
  ServiceQueueRecord twice = make(false, "AbC");
  ServiceQueueRecord other = make(false, "abc");
  queue.append(twice);
  queue.append(other);
  queue.append(twice);  // the same record queued again

  EXPECT_FALSE(queue.removeMatching(twice->broadcastID(), "abd"));
  // The UUID fits, but no queued record has this identifier.
  EXPECT_FALSE(queue.removeMatching(other->broadcastID() + 100, "abc"));
  // UUIDs are compared without regard to case, so "ABC" fits both records and the identifier
  // decides. Only the first of the two entries goes, leaving other ahead of the second one.
  EXPECT_EQ(queue.removeMatching(twice->broadcastID(), "ABC"), twice);
  EXPECT_EQ(queue.broadcastIDs(), std::vector<int64_t>({other->broadcastID(), twice->broadcastID()}));
  EXPECT_EQ(queue.firstUnperformed(), other);

  std::vector<ServiceQueueRecord> taken = queue.takeAll();
  EXPECT_EQ(taken, std::vector<ServiceQueueRecord>({other, twice}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.firstUnperformed(), nullptr);
}

TEST(BroadcastServiceQueueTest, IdentifiersIncreaseFromOneRecordToTheNext) {
  HVXIncomingMessageBroadcast first;
  HVXIncomingMessageBroadcast second(nullptr, false, "", 300, "", 0);
  EXPECT_GT(first.broadcastID(), 0);
  // The step is exactly one because no other record is made between these two.
  EXPECT_EQ(second.broadcastID(), first.broadcastID() + 1);
  EXPECT_EQ(first.messagePriority(), 0);
  EXPECT_FALSE(first.broadcastNeedsClientAck());
}

}  // namespace
}  // namespace broadcast_test
