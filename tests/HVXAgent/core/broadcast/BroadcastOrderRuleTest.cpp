// The order rule of the broadcast queues: an event holds back only the later events its own
// clients would take (the same command, capability and entitlement), never those of a command
// that some present client takes and it does not. A table of what is enqueued and which clients
// register, and what each client receives in which order.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/HVXAgent/core/broadcast/BroadcastQueuesFixture.h"

namespace broadcast_test {
namespace {

using Strings = std::vector<std::string>;
using Commands = std::set<int64_t>;

constexpr int64_t kMessage = 227;
constexpr int64_t kErrorReport = 120;
constexpr int64_t kCancel = 101;
constexpr uint32_t kExtraBit = 0x40;

// One step: an event enqueued (label, command, capability bits beyond the launch bit), or a
// client of the messages service registering (name, the commands it takes), which flushes the
// service's queue as the registry does.
struct Step {
  enum class Kind { event, client } kind;
  std::string name;
  int64_t command = kMessage;
  uint32_t extraBits = 0;
  Commands commands;
};

Step event(std::string label, int64_t command, uint32_t extraBits = 0) {
  return {Step::Kind::event, std::move(label), command, extraBits, {}};
}
Step client(std::string name, Commands commands) { return {Step::Kind::client, std::move(name), 0, 0, std::move(commands)}; }

struct RuleCase {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, Strings> delivered;  // per client, in arrival order
};

const RuleCase kCases[] = {
    {"AReportNoClientTakesLetsTheMessagesAfterItThrough",
     {client("messages", {kMessage}), event("report", kErrorReport), event("m1", kMessage), event("m2", kMessage)},
     {{"messages", {"m1", "m2"}}}},
    {"QueuedBeforeAnyClientTheMessagesGoInOrderAroundWhatItCannotTake",
     {event("report", kErrorReport), event("m1", kMessage), event("cancel", kCancel), event("m2", kMessage),
      client("messages", {kMessage})},
     {{"messages", {"m1", "m2"}}}},
    {"AClientForTheHeldCommandGetsItsEventsInOrderLater",
     {event("r1", kErrorReport), event("m1", kMessage), event("r2", kErrorReport), client("messages", {kMessage}),
      event("m2", kMessage), client("reports", {kErrorReport})},
     {{"messages", {"m1", "m2"}}, {"reports", {"r1", "r2"}}}},
    {"AClientTakingBothGetsEverythingInEnqueueingOrder",
     {event("r1", kErrorReport), event("m1", kMessage), event("r2", kErrorReport), event("m2", kMessage),
      client("both", {kMessage, kErrorReport})},
     {{"both", {"r1", "m1", "r2", "m2"}}}},
    {"ACapabilityNoClientHasHoldsBackOnlyItsOwnEvents",
     {event("needs-bit", kMessage, kExtraBit), event("m1", kMessage), client("messages", {kMessage}),
      event("needs-bit-2", kMessage, kExtraBit), event("m2", kMessage)},
     {{"messages", {"m1", "m2"}}}},
    {"WithNoClientEverythingWaitsForTheFirst",
     {event("m1", kMessage), event("report", kErrorReport), event("m2", kMessage)},
     {}},
};

class BroadcastOrderRuleTest : public BroadcastQueuesFixture, public ::testing::WithParamInterface<RuleCase> {
 protected:
  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.kind == Step::Kind::event) {
        enqueue(record(0, false, step.name), kMessages, kLaunchBit | step.extraBits, step.name, step.command);
        continue;
      }
      clients_[step.name] = addClient({kMessages}, kLaunchBit, step.commands);
      queues_->_flushBroadcastQueuesForServicesExistingServices({kMessages}, {kMessages});
      engine_.runReady();
    }
  }
  void TearDown() override {
    clients_.clear();
    BroadcastQueuesFixture::TearDown();
  }
  std::map<std::string, std::shared_ptr<TestClient>> clients_;
};

TEST_P(BroadcastOrderRuleTest, EachClientReceivesWhatItTakesInOrder) {
  const RuleCase& c = GetParam();
  run(c.steps);
  for (const auto& [name, client] : clients_) {
    const auto expected = c.delivered.find(name);
    const Strings wanted = expected == c.delivered.end() ? Strings() : expected->second;
    EXPECT_EQ(deliveredTo(*client, wanted.size()), wanted) << name;
  }
  EXPECT_EQ(labelsCalled(false), Strings()) << "an event waiting for its client is never ended for it";
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastOrderRuleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While a client of the service is present, at most the bound of events it does not take wait;
// the oldest beyond end as a drop (their callbacks get no proxy), the rest reach a later client
// in order. With no client present nothing is ended for it.
class BroadcastHeldEventsBoundTest : public BroadcastQueuesFixture {};

TEST_F(BroadcastHeldEventsBoundTest, EventsNoPresentClientTakesAreBounded) {
  constexpr size_t kBound = HVXDaemonBroadcastQueues::kMaxRecordsNoClientTakes;
  const auto label = [](size_t i) { return "r" + std::to_string(i); };
  for (size_t i = 0; i < kBound + 3; ++i) enqueue(record(0, false, label(i)), kMessages, kLaunchBit, label(i), kErrorReport);
  EXPECT_EQ(labelsCalled(false), Strings()) << "no client yet: all wait";

  auto messages = addClient({kMessages}, kLaunchBit, std::set<int64_t>{kMessage});
  enqueue(record(0, false, "r-next"), kMessages, kLaunchBit, "r-next", kErrorReport);
  EXPECT_EQ(labelsCalled(false), Strings({"r0", "r1", "r2", "r3"}));

  auto reports = addClient({kMessages}, kLaunchBit, std::set<int64_t>{kErrorReport});
  queues_->_flushBroadcastQueuesForServicesExistingServices({kMessages}, {kMessages});
  engine_.runReady();
  Strings expected;
  for (size_t i = 4; i < kBound + 3; ++i) expected.push_back(label(i));
  expected.push_back("r-next");
  EXPECT_EQ(deliveredTo(*reports, expected.size()), expected);
  EXPECT_EQ(deliveredTo(*messages, 0), Strings());
}

}  // namespace
}  // namespace broadcast_test
