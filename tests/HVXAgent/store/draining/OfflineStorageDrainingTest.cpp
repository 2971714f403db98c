// The daemon's side of the server-storage drain on the test engine's clock: the bulking timer
// that each noted message restarts (15 s, 2 s after the last stored one), the batch it hands to
// the replay, and the notices passed to the state machine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXServerStorageStateMachine.h"
#include "HVXAgent/store/draining/OfflineStorageDraining.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"

namespace hvx::store {
namespace {

constexpr const char* kTopic = "com.vexlo.private.hvx.madrid";

// One list takes the calls of all four kinds, each with its own prefix, so a comparison checks
// their order as well as their number.
class RecordingStateMachine final : public ::HVXServerStorageStateMachine {
 public:
  std::vector<std::string> calls;
  void incomingStorageRequestForTopicMessageContext(const std::string& topic, const hvx::ValueDictionary&) override {
    calls.push_back("request " + topic);
  }
  void recievedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                       const hvx::ValueDictionary&) override {
    calls.push_back("165 " + topic);
  }
  void recievedLastMessageFromStorageForTopic(const std::string& topic) override { calls.push_back("last " + topic); }
  void terminateStateMachineForTopic(const std::string& topic) override { calls.push_back("terminate " + topic); }
};

struct Batch {
  double when;
  // An unset value and an empty set are different results here; the cases compare the optional
  // itself, so handing over one in place of the other fails.
  std::optional<std::set<std::string>> guids;
};

class OfflineStorageDrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A factory is registered, not an instance, and it captures this. It must be gone before the
    // fixture is, which the reset in TearDown sees to.
    hvx::Instances::setFactory<::HVXServerStorageStateMachine>(
        [this]() -> std::shared_ptr<::HVXServerStorageStateMachine> { return machine_; });
  }
  void TearDown() override {
    draining_.reset();
    hvx::Instances::resetForTesting();
  }

  platform::TestEngine engine_;
  std::shared_ptr<RecordingStateMachine> machine_ = std::make_shared<RecordingStateMachine>();
  std::vector<Batch> batches_;
  // The callback writes to batches_, so batches_ is declared first and outlives draining_. This
  // initializer runs before SetUp installs the factory, so the state machine has to be looked up
  // after construction for its calls to be recorded.
  std::shared_ptr<OfflineStorageDraining> draining_ =
      OfflineStorageDraining::create([this](const std::optional<std::set<std::string>>& guids) {
        batches_.push_back({platform::Clock::monotonicNow(), guids});
      });
};

// A note at a point in time: the GUID, and whether it was flagged the last of its topic.
struct Note {
  // Seconds from the start of the case, not from the previous note. The loop advances by the
  // difference, so the notes of a case must be in ascending order.
  double at;
  std::string guid;
  bool last;
};

struct BulkingCase {
  const char* name;
  bool pendingFirst;  // a pending notice at 0 s
  std::vector<Note> notes;
  // Seconds from the start of the case: the time of the last event plus the interval it set, such
  // as 10 + 15 = 25, or 3 + 2 = 5 after a flagged note.
  double handedOverAt;
  std::optional<std::set<std::string>> batch;
};

const BulkingCase kBulkingCases[] = {
    {"the last stored message hands the batch over 2 s later", false, {{0, "g1", false}, {3, "g2", true}}, 5,
     std::set<std::string>{"g1", "g2"}},
    {"one more message within those 2 s pushes the hand-over to 15 s after it",
     false,
     {{0, "g1", true}, {1.5, "g2", false}},
     16.5,
     std::set<std::string>{"g1", "g2"}},
    // Not none: none would replay every stored message, those still on their way to a client too.
    {"a pending notice and no message: 15 s later with an empty batch", true, {}, 15, std::set<std::string>{}},
    {"a pending notice then messages: 15 s after the last unflagged one",
     true,
     {{4, "g1", false}, {10, "g2", false}},
     25,
     std::set<std::string>{"g1", "g2"}},
    {"a message without a stored copy is not noted", true, {{4, "", false}}, 19, std::set<std::string>{}},
};

TEST_F(OfflineStorageDrainingTest, TheBatchIsHandedOverOnceTheBurstHasEnded) {
  for (const BulkingCase& bulking : kBulkingCases) {
    SCOPED_TRACE(bulking.name);
    // The cases share one draining object and one clock. Each must therefore end with its bulking
    // over, and times are measured from start.
    batches_.clear();
    const double start = platform::Clock::monotonicNow();
    double now = 0;
    if (bulking.pendingFirst) draining_->handlerReceivedOfflineMessagePendingForTopicMessageContext(kTopic, {});
    for (const Note& note : bulking.notes) {
      engine_.advance(note.at - now);
      now = note.at;
      // Before a note at 0 s nothing need be running. Later notes expect a running timer, so a
      // case without a pending notice must have its first note at 0.
      EXPECT_TRUE(note.at == 0 || draining_->_isBulkingStorageMessages());
      if (note.last) {
        draining_->_noteLastItemFromStorage(note.guid);
      } else {
        draining_->_noteItemFromStorage(note.guid);
      }
      EXPECT_TRUE(draining_->_isBulkingStorageMessages());
    }
    // Stops one millisecond short to pin the moment from both sides: with the last note at 1.5 and
    // the hand-over at 16.5, this advances 14.999 s and the next step 0.001 s.
    engine_.advance(bulking.handedOverAt - now - 0.001);
    EXPECT_TRUE(batches_.empty());
    EXPECT_TRUE(draining_->_isBulkingStorageMessages());
    engine_.advance(0.001);
    ASSERT_EQ(batches_.size(), 1u);
    EXPECT_DOUBLE_EQ(batches_.front().when - start, bulking.handedOverAt);
    EXPECT_EQ(batches_.front().guids, bulking.batch);
    EXPECT_FALSE(draining_->_isBulkingStorageMessages());
    // The collected GUIDs go back to unset after the hand-over, so the next batch doesn't repeat
    // them.
    EXPECT_EQ(draining_->messagesReceivedDuringStorage(), std::nullopt);
    // Far longer than either interval, to show that the timer fires once and doesn't repeat.
    engine_.advance(60);
    EXPECT_EQ(batches_.size(), 1u);
  }
}

// The first timer would end at 15 s, but the second notice at 10 s moves the end to 25 s. Nothing
// has come at 24 s and one batch comes at 25 s. Both notices are passed on, not merged into one.
TEST_F(OfflineStorageDrainingTest, ASecondPendingNoticeRestartsTheTimerAndReachesTheStateMachine) {
  draining_->handlerReceivedOfflineMessagePendingForTopicMessageContext(kTopic, {});
  engine_.advance(10);
  draining_->handlerReceivedOfflineMessagePendingForTopicMessageContext(kTopic, {});
  engine_.advance(14);
  EXPECT_TRUE(batches_.empty());
  engine_.advance(1);
  EXPECT_EQ(batches_.size(), 1u);
  EXPECT_EQ(machine_->calls, (std::vector<std::string>{"request " + std::string(kTopic), "request " + std::string(kTopic)}));
}

// Of the flag values 0, 1, 3 and 2, only 1 and 3 produce a "last" call: the lowest bit decides,
// and bit 2 alone does nothing.
TEST_F(OfflineStorageDrainingTest, NoticesAndFlagsReachTheStateMachine) {
  draining_->handlerReceivedNoStorageResponseForTopicMessageContext(kTopic, {});
  draining_->noteIncomingPushForTopicWithStorageFlags(kTopic, 0);
  draining_->noteIncomingPushForTopicWithStorageFlags(kTopic, 1);
  draining_->noteIncomingPushForTopicWithStorageFlags(kTopic, 3);
  draining_->noteIncomingPushForTopicWithStorageFlags(kTopic, 2);
  const std::string topic(kTopic);
  EXPECT_EQ(machine_->calls, (std::vector<std::string>{"165 " + topic, "last " + topic, "last " + topic}));
  // A 165 alone starts no bulking.
  EXPECT_FALSE(draining_->_isBulkingStorageMessages());
}

// On an idle object a zero or negative interval starts no timer. On a running one it neither
// cancels nor fires it: the 15 s set by the note still hold.
TEST_F(OfflineStorageDrainingTest, ANonPositiveIntervalChangesNothing) {
  draining_->_updateStorageTimerWithInterval(0);
  draining_->_updateStorageTimerWithInterval(-3);
  EXPECT_FALSE(draining_->_isBulkingStorageMessages());
  draining_->_noteItemFromStorage("g1");
  draining_->_updateStorageTimerWithInterval(0);
  engine_.advance(15);
  ASSERT_EQ(batches_.size(), 1u);
}

// The pending batch is dropped, not handed over on destruction. The callback refers to the
// fixture, so a timer that outlived its owner would be a danger to whoever holds that callback.
TEST_F(OfflineStorageDrainingTest, DestroyingTheDrainingStopsItsTimer) {
  draining_->_noteItemFromStorage("g1");
  draining_.reset();
  engine_.advance(60);
  EXPECT_TRUE(batches_.empty());
}

}  // namespace
}  // namespace hvx::store
