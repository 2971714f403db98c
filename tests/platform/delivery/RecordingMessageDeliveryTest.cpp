// The recording delivery completes every send exactly once, on the main queue and never inside
// sendMessage: on an answer, a failure, a missing required key, invalidation and destruction.
#include "tests/support/delivery/RecordingMessageDelivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::delivery::RecordingMessageDelivery;

// A message that needs one body key and reads "answer" from its response.
class ProbeMessage : public HVXBaseMessage {
 public:
  // With complete set to false the message still declares its required key but leaves it out of
  // the body.
  explicit ProbeMessage(bool complete = true) : complete_(complete) {}
  std::vector<std::string> requiredKeys() const override { return {"needed"}; }
  std::optional<ValueDictionary> messageBody() const override {
    // An empty dictionary, not nullopt: the body exists and merely lacks the key, which is the
    // case the delivery has to report.
    if (!complete_) return ValueDictionary{};
    return ValueDictionary{{"needed", Value(1)}};
  }
  void handleResponseDictionary(const ValueDictionary& response) override {
    // Each response overwrites the field, so after two answers it holds the later one.
    answer = Value(response).get<std::string>("answer");
  }
  std::optional<std::string> answer;

 private:
  bool complete_;
};

// What a completion was given. Only calls adds up over several runs; the other fields hold the
// values of the last run.
struct Outcome {
  int calls = 0;
  std::optional<HVXError> error;
  int64_t resultCode = -1;
  std::optional<ValueDictionary> response;
  bool onMain = false;
  std::optional<std::string> answerSeen;
};

class RecordingMessageDeliveryTest : public ::testing::Test {
 protected:
  // Makes a probe whose completion writes into the given outcome. The outcome is captured by
  // reference, so it must still exist when the engine runs the completion.
  std::shared_ptr<ProbeMessage> message(Outcome& outcome, bool complete = true) {
    auto probe = std::make_shared<ProbeMessage>(complete);
    probe->setCompletionBlock([&outcome](const std::shared_ptr<HVXBaseMessage>& done,
                                         const std::optional<HVXError>& error, int64_t resultCode,
                                         const std::optional<ValueDictionary>& response) {
      ++outcome.calls;
      outcome.error = error;
      outcome.resultCode = resultCode;
      outcome.response = response;
      outcome.onMain = platform::Queue::current().isMain();
      // The answer is read from the message while the completion runs, which shows that the
      // response was handled before it. The cast is right because this helper creates nothing but
      // ProbeMessage objects.
      outcome.answerSeen = static_cast<ProbeMessage&>(*done).answer;
    });
    return probe;
  }

  // Constructed before the delivery and destroyed after it, so the delivery has a main queue for
  // its whole life.
  platform::TestEngine engine_;
  std::unique_ptr<RecordingMessageDelivery> delivery_ = std::make_unique<RecordingMessageDelivery>();
};

TEST_F(RecordingMessageDeliveryTest, AnAnswerCompletesOnceAfterTheResponseIsRead) {
  Outcome outcome;
  auto sent = message(outcome);
  delivery_->sendMessage(sent);
  // A sent message is held as pending, and is the current one, until the test answers or fails it.
  EXPECT_EQ(delivery_->queuedMessages().size(), 1u);
  EXPECT_EQ(delivery_->currentMessage(), sent);
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 0) << "waits for the test's answer";

  // The status of 0 becomes the result code, and the answer text reaches the probe through
  // handleResponseDictionary. The call itself only schedules the completion, which runRready then
  // runs.
  ASSERT_TRUE(delivery_->respondToMessage(sent, ValueDictionary{{"status", Value(0)}, {"answer", Value("yes")}}));
  EXPECT_EQ(outcome.calls, 0) << "never inside the call";
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.resultCode, 0);
  EXPECT_EQ(outcome.answerSeen, "yes");
  EXPECT_TRUE(outcome.onMain);

  // The first answer took the message out of the pending ones, so a second answer and a failure
  // both find nothing and return false.
  EXPECT_FALSE(delivery_->respondToMessage(sent, ValueDictionary{})) << "no second answer";
  EXPECT_FALSE(delivery_->failMessage(sent, HVXError("x", 1)));
  // Invalidation goes over pending messages; one already completed must not be completed again, so
  // the count stays at 1.
  delivery_->invalidate();
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(delivery_->queuedMessages().empty());
}

TEST_F(RecordingMessageDeliveryTest, AnExplicitResultCodeWinsOverStatus) {
  Outcome outcome;
  auto sent = message(outcome);
  delivery_->sendMessage(sent);
  // The response alone would give 0; the third argument replaces it, so the completion gets 6001.
  delivery_->respondToMessage(sent, ValueDictionary{{"status", Value(0)}}, 6001);
  engine_.runReady();
  EXPECT_EQ(outcome.resultCode, 6001);
}

TEST_F(RecordingMessageDeliveryTest, AFailureCompletesOnceWithTheError) {
  Outcome outcome;
  auto sent = message(outcome);
  delivery_->sendMessage(sent);
  ASSERT_TRUE(delivery_->failMessage(sent, HVXError("NSURLErrorDomain", -1001)));
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), -1001);
  // A failure has no response to take a code from, so the completion gets the reserved no-result
  // value and an empty response.
  EXPECT_EQ(outcome.resultCode, kPXMessageDeliveryNoResultCode);
  EXPECT_FALSE(outcome.response);
}

TEST_F(RecordingMessageDeliveryTest, AMissingRequiredKeyCompletesAtOnceWithTheMissingNames) {
  Outcome outcome;
  // Passing false makes a body without "needed", so the delivery can reject the message from
  // requiredKeys and messageBody alone.
  auto sent = message(outcome, false);
  delivery_->sendMessage(sent);
  EXPECT_TRUE(delivery_->queuedMessages().empty()) << "not held for an answer";
  EXPECT_EQ(delivery_->sentMessages().size(), 1u) << "but recorded";
  // Even a message refused at once is completed from the main queue later, so a caller never sees
  // its completion run before sendMessage returns.
  EXPECT_EQ(outcome.calls, 0);
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), PXMessageDeliveryErrorDomain);
  EXPECT_EQ(outcome.error->code(), PXMessageDeliveryErrorMissingRequiredKeys);
  // The error carries the absent key names in its userInfo, so a caller can tell which key to
  // supply.
  EXPECT_EQ(Value(outcome.error->userInfo()).get<Value::Array>("missing-keys"), (Value::Array{Value("needed")}));
  EXPECT_NE(outcome.resultCode, 0) << "never read as success";
  // A refused message never became pending, so there is nothing left to answer.
  EXPECT_FALSE(delivery_->respondToMessage(sent, ValueDictionary{}));
}

TEST_F(RecordingMessageDeliveryTest, InvalidateCompletesEveryPendingMessageOnce) {
  Outcome first, second, answered;
  auto one = message(first), two = message(second), three = message(answered);
  delivery_->sendMessage(one);
  delivery_->sendMessage(two);
  delivery_->sendMessage(three);
  // The third message is answered but its completion has not run yet when invalidate comes. It
  // must keep its answer and not be completed a second time with the invalidated error.
  delivery_->respondToMessage(three, ValueDictionary{{"status", Value(0)}});
  delivery_->invalidate();
  // One pass runs all three completions: two with the invalidated error and one with its answer.
  engine_.runReady();
  for (Outcome* outcome : {&first, &second}) {
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), PXMessageDeliveryErrorInvalidated);
    EXPECT_EQ(outcome->resultCode, kPXMessageDeliveryNoResultCode);
  }
  EXPECT_EQ(answered.calls, 1);
  EXPECT_FALSE(answered.error);
  EXPECT_EQ(delivery_->invalidationCount(), 1u);
  EXPECT_FALSE(delivery_->respondToMessage(one, ValueDictionary{}));

  // The delivery stays usable: a later send waits for its answer like any other.
  Outcome late;
  auto later = message(late);
  delivery_->sendMessage(later);
  engine_.runReady();
  EXPECT_EQ(late.calls, 0);
  ASSERT_TRUE(delivery_->respondToMessage(later, ValueDictionary{{"status", Value(0)}}));
  engine_.runReady();
  EXPECT_EQ(late.calls, 1);
  EXPECT_FALSE(late.error);
  EXPECT_EQ(late.resultCode, 0);
}

TEST_F(RecordingMessageDeliveryTest, DestroyingTheDeliveryCompletesWhatIsPending) {
  Outcome outcome;
  // The test keeps no pointer to this message, so whatever is pending must keep it alive until its
  // completion has run.
  delivery_->sendMessage(message(outcome));
  // The completion runs after the delivery object is gone, so it must not depend on that object.
  delivery_.reset();
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), PXMessageDeliveryErrorInvalidated);
}

// Each send is a pending entry of its own, even for the same message. One answer uses up one
// entry, so two answers are accepted, the third is refused, and the completion runs twice.
TEST_F(RecordingMessageDeliveryTest, TheSameMessageSentTwiceCompletesTwice) {
  Outcome outcome;
  auto sent = message(outcome);
  delivery_->sendMessage(sent);
  delivery_->sendMessage(sent);
  EXPECT_TRUE(delivery_->respondToMessage(sent, ValueDictionary{}));
  EXPECT_TRUE(delivery_->respondToMessage(sent, ValueDictionary{}));
  EXPECT_FALSE(delivery_->respondToMessage(sent, ValueDictionary{}));
  engine_.runReady();
  EXPECT_EQ(outcome.calls, 2);
}

TEST_F(RecordingMessageDeliveryTest, ACompletionMayReplaceItselfWhileItRuns) {
  auto sent = std::make_shared<ProbeMessage>();
  int calls = 0;
  // The block holds a raw pointer because a shared one would make the message own itself through
  // its own completion.
  sent->setCompletionBlock([&calls, raw = sent.get()](auto&&...) {
    ++calls;
    // This replaces the block that is running. The delivery must keep the running callable alive
    // by other means than the message's field, or this line would destroy it in the middle of its
    // call.
    raw->setCompletionBlock(nullptr);
  });
  delivery_->sendMessage(sent);
  delivery_->respondToMessage(sent, ValueDictionary{});
  engine_.runReady();
  EXPECT_EQ(calls, 1);
}

TEST_F(RecordingMessageDeliveryTest, NullMessagesAreIgnored) {
  delivery_->sendMessage(nullptr);
  EXPECT_TRUE(delivery_->sentMessages().empty());
  // The return value of 0 shows that nothing was scheduled for the null message, not even a
  // failing completion.
  EXPECT_EQ(engine_.runReady(), 0u);
}

class HTTPMessageDeliveryClassTest : public ::testing::Test {
 protected:
  // The installed class is static and outlives a test, so it is cleared here; otherwise the
  // recording class would leak into the test that expects no transport.
  ~HTTPMessageDeliveryClassTest() override { PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr); }
  platform::TestEngine engine_;
};

TEST_F(HTTPMessageDeliveryClassTest, WithoutATransportEveryMessageFailsAsUnavailable) {
  // With no class installed the factory still returns an object, so callers need no null check and
  // learn of the missing transport through the completion's error.
  std::shared_ptr<PXMessageDelivery> delivery = PXMessageDelivery::newHTTPMessageDelivery();
  ASSERT_NE(delivery, nullptr);
  auto sent = std::make_shared<ProbeMessage>();
  std::optional<HVXError> error;
  int calls = 0;
  int64_t code = 0;
  sent->setCompletionBlock([&](const auto&, const std::optional<HVXError>& e, int64_t resultCode, const auto&) {
    ++calls;
    error = e;
    code = resultCode;
  });
  delivery->sendMessage(sent);
  engine_.runReady();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), PXMessageDeliveryErrorUnavailable);
  EXPECT_EQ(code, kPXMessageDeliveryNoResultCode);
}

TEST_F(HTTPMessageDeliveryClassTest, TheInstalledClassMakesTheDeliveries) {
  // The class is given as a function that makes a delivery, and newHTTPMessageDelivery returns
  // what it makes; the cast below confirms the type.
  PXMessageDelivery::setHTTPMessageDeliveryClass([] { return std::make_shared<RecordingMessageDelivery>(); });
  std::shared_ptr<PXMessageDelivery> delivery = PXMessageDelivery::newHTTPMessageDelivery();
  EXPECT_NE(std::dynamic_pointer_cast<RecordingMessageDelivery>(delivery), nullptr);
  delivery->setUserAgent("com.vexlo.domova-cloud-relay");
  delivery->setProtocolVersion(1);
  // A limit of 0 would let no message through, so it is raised to 1, as the last check reads back.
  delivery->setMaxConcurrentMessages(0);
  EXPECT_EQ(delivery->userAgent(), "com.vexlo.domova-cloud-relay");
  EXPECT_EQ(delivery->protocolVersion(), 1);
  EXPECT_EQ(delivery->maxConcurrentMessages(), 1);
}

}  // namespace
