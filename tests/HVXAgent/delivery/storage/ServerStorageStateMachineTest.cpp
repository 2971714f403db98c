// The server-storage drain per topic on the test engine's clock: one pending-offline reply per
// drain, the backed-up request, the three replies 60 s apart, the ends (165, the last stored
// message, the time-outs) and replies the push connection could not send.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "HVXAgent/delivery/storage/HVXServerStorageStateMachine.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"

namespace hvx::delivery {
namespace {

constexpr const char* kTopic = "com.vexlo.private.hvx.madrid";
constexpr const char* kOtherTopic = "com.vexlo.private.hvx.other";

// Records each server message it is asked to send and answers it with the next scripted code
// (0 once the script is used up), at once or when the test says so.
class ScriptedDeliveryController final : public ::HVXDeliveryController {
 public:
  // What one send carried, copied out at the time of the send. The time is the engine's absolute
  // clock until a test subtracts its start.
  struct Sent {
    double when;
    std::string className;
    int64_t command;
    std::optional<int64_t> retryCount;
    std::optional<std::string> service;
    std::optional<std::string> topic;
  };

  std::vector<Sent> sent;
  std::vector<int64_t> resultCodes;  // consumed one per send
  // While set, completions are kept instead of called, so a test can place other events between a
  // send and its answer.
  bool holdCompletions = false;
  std::vector<SendCompletion> held;

  void
  sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
      const hvx::ValueDictionary&, const std::optional<std::string>&, const std::optional<hvx::Data>&,
      const std::string&, bool, const std::optional<hvx::Date>&, bool, bool, bool, bool, int64_t, bool,
      const std::string&, const std::optional<hvx::Data>&, const std::optional<URIs>&,
      const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<HVXRegistrationProperties>&, bool, bool, AckBlock, WillSendBlock,
      SendCompletion) override {
    // Reaching this fails the test, and the completion is left uncalled.
    ADD_FAILURE() << "the drain sends no peer messages";
  }
  void sendHVXMessageServiceTopicCompletionBlock(std::shared_ptr<HVXMessage> message,
                                                 const std::optional<std::string>& service,
                                                 const std::optional<std::string>& topic,
                                                 SendCompletion completion) override {
    // The send is recorded before it is answered. Without holding, the completion runs inside this
    // call, so the machine hears the answer before its own send call returns.
    sent.push_back({platform::Clock::monotonicNow(), std::string(message->className()), message->command(),
                    message->retryCount(), service, topic});
    if (holdCompletions) {
      held.push_back(std::move(completion));
      return;
    }
    answer(completion);
  }
  void _sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
      const hvx::ValueDictionary&, const std::string&, const std::string&, const std::optional<hvx::Data>&,
      const std::string&, const hvx::Data&, const std::optional<std::string>&, SendCompletion) override {
    ADD_FAILURE() << "the drain sends no error messages";
  }

  void answerHeld() {
    std::vector<SendCompletion> waiting;
    // The list is emptied first, because a completion may cause another send that adds to held;
    // changing the vector during the loop would invalidate the iteration. Such a new completion
    // waits for the next answerHeld.
    waiting.swap(held);
    for (SendCompletion& completion : waiting) answer(completion);
  }

 private:
  // The code is taken when the answer is given, so held sends use up the script in the order they
  // are answered. Code 0 goes with no error, any other code with an error of the same number.
  void answer(const SendCompletion& completion) {
    int64_t code = 0;
    if (!resultCodes.empty()) {
      code = resultCodes.front();
      // The code is removed before the completion runs, so a send made from inside it would take
      // the next one.
      resultCodes.erase(resultCodes.begin());
    }
    std::optional<HVXError> error;
    if (code != 0) error = HVXError("HVXSendErrorDomain", code);
    completion(nullptr, std::nullopt, code, error, true);
  }
};

class ServerStorageStateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // machine_ is created with the fixture, before this factory is set, so the scripted controller
    // can be looked up only from here on. The factory captures the fixture and must be removed
    // before the fixture goes away.
    hvx::Instances::setFactory<::HVXDeliveryController>(
        [this]() -> std::shared_ptr<::HVXDeliveryController> { return controller_; });
  }
  void TearDown() override {
    // The machine goes first, while the factory it may still use is in place.
    machine_.reset();
    hvx::Instances::resetForTesting();
  }

  // The replies sent so far as "time:retry count", e.g. "0:0 60:1".
  std::string replies() const {
    std::string out;
    for (const auto& sent : controller_->sent) {
      if (!out.empty()) out += ' ';
      // Times are cut to whole seconds, so a reply at 59.9 s would read as 59; a reply without a
      // retry count shows a dash.
      out += std::to_string(static_cast<int64_t>(sent.when)) + ":" +
             (sent.retryCount ? std::to_string(*sent.retryCount) : std::string("-"));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the engine exists before the
  // machine and outlives it.
  platform::TestEngine engine_;
  std::shared_ptr<ScriptedDeliveryController> controller_ = std::make_shared<ScriptedDeliveryController>();
  std::shared_ptr<HVXServerStorageStateMachine> machine_ = HVXServerStorageStateMachine::create();
};

// One step of a script: a notice or the passing of time.
struct Step {
  enum Kind { Request, NoStorage, Last, Terminate, Wait } kind;
  // Used by Wait alone; the notices take no time.
  double seconds = 0;
};

struct DrainCase {
  const char* name;
  std::vector<int64_t> resultCodes;  // the delivery controller's answers, in order
  std::vector<Step> steps;
  const char* expectedReplies;  // "time:retry count" of each reply sent
  bool inFlightAtEnd;
};

const Step kRequest{Step::Request};
const Step kNoStorage{Step::NoStorage};
const Step kLast{Step::Last};
const Step kTerminate{Step::Terminate};
Step wait(double seconds) { return {Step::Wait, seconds}; }

// An unanswered drain replies at 0, 60 and 120 s with counts 0, 1 and 2, and the third time-out
// ends it at 180 s, hence true after 179 s and false after 180 s. A request during a drain is kept
// as a single backup, which starts with count 0 when the drain ends or times out: with requests at
// 0 and 30 s the second reply is 60:0, not 60:1.
const DrainCase kDrainCases[] = {
    {"the server's 165 ends the drain and stops its time-out", {}, {kRequest, wait(10), kNoStorage, wait(400)},
     "0:0", false},
    {"three requests in a row: one reply, one backup started by the 165, the third dropped",
     {},
     {kRequest, kRequest, kRequest, wait(5), kNoStorage, wait(5), kNoStorage, wait(400)},
     "0:0 5:0",
     false},
    {"no answer at all: three replies 60 s apart, idle 60 s after the third", {}, {kRequest, wait(179)},
     "0:0 60:1 120:2", true},
    {"no answer at all: the drain has ended at 180 s and nothing more is sent", {}, {kRequest, wait(180), wait(600)},
     "0:0 60:1 120:2", false},
    {"a time-out while a backup waits starts the backup afresh instead of retrying",
     {},
     {kRequest, wait(30), kRequest, wait(30)},
     "0:0 60:0",
     true},
    {"the last stored message while a backup waits starts the backup at once",
     {},
     {kRequest, kRequest, wait(20), kLast, wait(1)},
     "0:0 20:0",
     true},
    {"the last stored message alone ends the drain", {}, {kRequest, wait(20), kLast, wait(400)}, "0:0", false},
    {"a reply that could not be sent is retried after the time-out all the same",
     {2, 2, 2},
     {kRequest, wait(500)},
     "0:0 60:1 120:2",
     false},
    {"a failed first reply, then an answered retry that the 165 ends", {2}, {kRequest, wait(61), kNoStorage, wait(400)},
     "0:0 60:1", false},
    {"a request after the drain ended starts a new drain with retry count 0",
     {},
     {kRequest, wait(60), kNoStorage, wait(10), kRequest},
     "0:0 60:1 70:0",
     true},
    {"terminating a topic that is not in flight does nothing", {}, {kTerminate, wait(400)}, "", false},
};

TEST_F(ServerStorageStateMachineTest, DrainsFollowTheirScript) {
  for (const DrainCase& drain : kDrainCases) {
    SCOPED_TRACE(drain.name);
    // All rows share one controller, so the sends of the previous row must be cleared and its
    // unused result codes replaced.
    controller_->sent.clear();
    controller_->resultCodes = drain.resultCodes;
    machine_ = HVXServerStorageStateMachine::create();
    // The engine's clock runs on from row to row, so the expected times are relative to this
    // start.
    const double start = platform::Clock::monotonicNow();
    for (const Step& step : drain.steps) {
      switch (step.kind) {
        case Step::Request:
          machine_->incomingStorageRequestForTopicMessageContext(kTopic, {});
          break;
        case Step::NoStorage:
          machine_->recievedNoStorageResponseForTopicMessageContext(kTopic, {});
          break;
        case Step::Last:
          machine_->recievedLastMessageFromStorageForTopic(kTopic);
          break;
        case Step::Terminate:
          machine_->terminateStateMachineForTopic(kTopic);
          break;
        case Step::Wait:
          // Time-outs due exactly at the end of the step run too: two waits of 30 s are enough for
          // the one at 60 s.
          engine_.advance(step.seconds);
          break;
      }
    }
    for (auto& sent : controller_->sent) sent.when -= start;
    EXPECT_EQ(replies(), drain.expectedReplies);
    EXPECT_EQ(machine_->isInFlight(kTopic), drain.inFlightAtEnd);
    // A backup may exist only while a drain is in flight; one left on an idle topic would have no
    // drain whose end could start it.
    EXPECT_FALSE(machine_->hasBackup(kTopic) && !machine_->isInFlight(kTopic));
    machine_.reset();
    // Tasks that are already due run here, after the machine is gone, so that they do not spill
    // into the next row.
    engine_.runReady();
  }
}

TEST_F(ServerStorageStateMachineTest, TheReplyIsAPendingOfflineResponseOnTheTopicWithNoService) {
  machine_->incomingStorageRequestForTopicMessageContext(kTopic, {{"VPSTopic", kTopic}});
  // The engine has not advanced since the request, so the first reply goes out within the request
  // call itself.
  ASSERT_EQ(controller_->sent.size(), 1u);
  const auto& sent = controller_->sent.front();
  EXPECT_EQ(sent.className, "HVXPendingOfflineMessageResponse");
  EXPECT_EQ(sent.command, 160);
  EXPECT_EQ(sent.retryCount, 0);
  EXPECT_EQ(sent.service, std::nullopt);
  EXPECT_EQ(sent.topic, std::optional<std::string>(kTopic));
  // The time-out is armed by the controller's answer, which came at once here, and not by the send
  // alone.
  EXPECT_TRUE(machine_->hasTimeout(kTopic));
}

TEST_F(ServerStorageStateMachineTest, TopicsDrainIndependently) {
  machine_->incomingStorageRequestForTopicMessageContext(kTopic, {});
  engine_.advance(30);
  machine_->incomingStorageRequestForTopicMessageContext(kOtherTopic, {});
  // At 30 s this ends the first topic's drain only; the second topic, started at the same moment,
  // keeps its own time-out.
  machine_->recievedNoStorageResponseForTopicMessageContext(kTopic, {});
  engine_.advance(30);  // the other topic's reply is 30 s old: no retry yet
  ASSERT_EQ(controller_->sent.size(), 2u);
  // The clock reaches 90 s, 60 s after the second topic's reply, so the third send must be that
  // topic's retry with count 1.
  engine_.advance(30);
  ASSERT_EQ(controller_->sent.size(), 3u);
  EXPECT_EQ(controller_->sent.back().topic, std::optional<std::string>(kOtherTopic));
  EXPECT_EQ(controller_->sent.back().retryCount, 1);
  EXPECT_FALSE(machine_->isInFlight(kTopic));
}

// The completion outlives the drain that made it. If it armed a time-out regardless, an idle topic
// would start sending retries again.
TEST_F(ServerStorageStateMachineTest, AnAnswerThatComesAfterTheDrainEndedArmsNothing) {
  controller_->holdCompletions = true;
  machine_->incomingStorageRequestForTopicMessageContext(kTopic, {});
  machine_->recievedNoStorageResponseForTopicMessageContext(kTopic, {});
  controller_->answerHeld();
  EXPECT_FALSE(machine_->hasTimeout(kTopic));
  // This is longer than the 180 s of a whole unanswered drain, so a time-out armed by mistake
  // would show up as an extra send.
  engine_.advance(400);
  EXPECT_EQ(controller_->sent.size(), 1u);
}

// Topic and in-flight state look the same to both answers here, so the machine has to tell which
// drain an answer belongs to. Otherwise the old answer would start the new drain's time-out before
// its own reply was answered.
TEST_F(ServerStorageStateMachineTest, AnAnswerOfAReplyFromAnEarlierDrainArmsNothingForTheNewOne) {
  controller_->holdCompletions = true;
  machine_->incomingStorageRequestForTopicMessageContext(kTopic, {});
  machine_->incomingStorageRequestForTopicMessageContext(kTopic, {});  // the backup
  machine_->recievedLastMessageFromStorageForTopic(kTopic);           // the backup's drain starts
  // One completion is from the first drain's reply, the other from the backup's, in that order.
  ASSERT_EQ(controller_->held.size(), 2u);
  ::HVXDeliveryController::SendCompletion first = std::move(controller_->held.front());
  // The first completion is taken out so that answerHeld later answers only the new drain's reply.
  controller_->held.erase(controller_->held.begin());
  first(nullptr, std::nullopt, 0, std::nullopt, true);
  EXPECT_FALSE(machine_->hasTimeout(kTopic));  // the new drain still waits for its own answer
  controller_->answerHeld();
  EXPECT_TRUE(machine_->hasTimeout(kTopic));
}

TEST_F(ServerStorageStateMachineTest, DestroyingTheMachineStopsItsTimeOuts) {
  machine_->incomingStorageRequestForTopicMessageContext(kTopic, {});
  // The reply was answered at once, so a time-out is armed at this point; once the machine is gone
  // it must neither send a retry nor leave a task on the engine.
  machine_.reset();
  engine_.advance(400);
  EXPECT_EQ(controller_->sent.size(), 1u);
  EXPECT_EQ(engine_.pendingTaskCount(), 0u);
}

}  // namespace
}  // namespace hvx::delivery
