#include "HVXAgent/tunneldelivery/connection/HVXUTunHeldIncomingMessages.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"

namespace {

using hvx::tunneldelivery::HVXUTunHeldIncomingMessages;

std::shared_ptr<HVXSocketPairMessage> heldMessagesEnvelope(uint32_t sequenceNumber, size_t bytes) {
  return std::make_shared<HVXSocketPairOTRMessage>(1, true, false, 0, 0, 200, sequenceNumber, hvx::Data(bytes, 0xAB));
}

}  // namespace

// Each class keeps its envelopes in arrival order within a count and a byte limit, dropping the
// oldest first; a repeat (the same object, or the sender's resend with the same sequence
// number after a reconnect) is not added; an envelope above the byte limit alone is dropped.
TEST(HVXUTunHeldIncomingMessagesTest, LimitsAndRepeatsTable) {
  struct Arrival {
    uint32_t sequenceNumber;
    size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<uint32_t> held;
    size_t heldBytes;
  };
  const HVXUTunHeldIncomingMessages::Limits limits{3, 100};
  for (const Case& c : std::vector<Case>{
           {"in order", {{1, 10}, {2, 10}, {3, 10}}, {1, 2, 3}, 30},
           {"a resend is not added", {{1, 10}, {2, 10}, {1, 10}, {2, 40}}, {1, 2}, 20},
           {"count limit drops the oldest", {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}}, {3, 4, 5}, 30},
           {"byte limit drops the oldest", {{1, 40}, {2, 40}, {3, 40}}, {2, 3}, 80},
           {"exactly the byte limit fits", {{1, 60}, {2, 40}}, {1, 2}, 100},
           {"one above the byte limit is dropped alone", {{1, 10}, {2, 101}, {3, 10}}, {1, 3}, 20},
           {"a large one makes room for itself", {{1, 30}, {2, 30}, {3, 90}}, {3}, 90},
       }) {
    SCOPED_TRACE(c.name);
    HVXUTunHeldIncomingMessages held(limits);
    for (const Arrival& a : c.arrivals) {
      held.hold("ClassC", heldMessagesEnvelope(a.sequenceNumber, a.bytes));
    }
    EXPECT_EQ(held.sequenceNumbers("ClassC"), c.held);
    EXPECT_EQ(held.bytes("ClassC"), c.heldBytes);
    EXPECT_FALSE(held.hasList("ClassA")) << "classes are kept apart";
  }
}

// The same object held twice reports so; taking a class empties it and removes its list, and
// the other class is left alone.
TEST(HVXUTunHeldIncomingMessagesTest, TakeEmptiesOnlyItsClass) {
  HVXUTunHeldIncomingMessages held;
  auto first = heldMessagesEnvelope(7, 5);
  EXPECT_EQ(held.hold("ClassC", first), HVXUTunHeldIncomingMessages::HoldResult::kHeld);
  EXPECT_EQ(held.hold("ClassC", first), HVXUTunHeldIncomingMessages::HoldResult::kAlreadyHeld);
  held.hold("ClassC", heldMessagesEnvelope(8, 5));
  held.hold("ClassA", heldMessagesEnvelope(7, 5));
  const auto taken = held.take("ClassC");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], first);
  EXPECT_EQ(taken[1]->sequenceNumber(), 8u);
  EXPECT_FALSE(held.hasList("ClassC"));
  EXPECT_EQ(held.bytes("ClassC"), 0u);
  EXPECT_TRUE(held.take("ClassC").empty());
  EXPECT_EQ(held.sequenceNumbers("ClassA"), std::vector<uint32_t>{7});
}
