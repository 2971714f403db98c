// The hard deregistration on the recording delivery: what it drops, the request it sends, and
// its completion called once whatever the answer.

#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/push/VPSConnection.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

// Checks the hard deregistration by sending it through `center_` and reading the request back from
// the recording delivery. `hardDeregister()` returns the newest register message, which a test
// answers, fails or abandons before running the engine to let the completion through. The
// completions are counted in the fixture, so one test can follow the total over several requests.
class HardDeregisterTest : public CenterTest {
 protected:
  // Register messages in the order of sending, answered ones included.
  std::vector<std::shared_ptr<HVXRegistrationMessage>> registerMessages() const {
    std::vector<std::shared_ptr<HVXRegistrationMessage>> found;
    for (const auto& m : delivery_->sentMessages()) {
      if (auto message = std::dynamic_pointer_cast<HVXRegistrationMessage>(m)) found.push_back(message);
    }
    return found;
  }
  // Sends the hard deregistration, counting its completions in `completions_`.
  std::shared_ptr<HVXRegistrationMessage> hardDeregister() {
    // The block refers to the fixture and not to the center, so it can still run after the center
    // is gone.
    center_->sendHardDeregisterCompletionBlock([this] { ++completions_; });
    std::vector<std::shared_ptr<HVXRegistrationMessage>> sent = registerMessages();
    // Null when nothing was sent, so callers assert on the result before they use it.
    if (sent.empty()) return nullptr;
    return sent.back();
  }
  // Never reset within a test: later checks compare the running total.
  int completions_ = 0;
};

TEST_F(HardDeregisterTest, QueuedRequestsAreNeverSentOrReported) {
  makeCenter();
  Registration authenticating = account();
  Registration registering = registrable("b@example.com");
  // These three are only queued, since the clock does not move before the hard deregistration.
  ASSERT_TRUE(center_->authenticateRegistration(authenticating));
  ASSERT_TRUE(center_->sendRegistration(registering));
  ASSERT_TRUE(center_->sendDeregistration(registering));

  std::shared_ptr<HVXRegistrationMessage> request = hardDeregister();
  ASSERT_TRUE(request);
  // The old requests are invalidated, yet the new one stays valid, as it is answered further down.
  EXPECT_EQ(delivery_->invalidationCount(), 1u);
  EXPECT_FALSE(center_->queuedAuthentications());
  EXPECT_FALSE(center_->queuedRegistrations());
  // An hour gives the timers of the dropped queues every chance to fire.
  engine_.advance(3600);
  EXPECT_TRUE(authenticateRequests().empty());
  EXPECT_TRUE(registerRequestKinds().empty()) << "neither the register nor the deregister request went out";
  // The one message is the hard deregistration, which `registerRequestKinds()` does not list.
  EXPECT_EQ(delivery_->sentMessages().size(), 1u);

  ASSERT_TRUE(delivery_->respondToMessage(request, hvx::ValueDictionary{{"status", int64_t{0}}}));
  engine_.runReady();
  EXPECT_EQ(completions_, 1);
  EXPECT_TRUE(listener_->events.empty()) << "a success without services reports nothing";
  EXPECT_EQ(center_->registrations(), 1u) << "the answer counts for the throttle";
  EXPECT_TRUE(logged("Hard deregistration succeeded"));
}

TEST_F(HardDeregisterTest, WithoutAPushIdentityItStillGoesOutWithThePushToken) {
  makeCenter();
  ASSERT_FALSE(VPSConnection::copyIdentity());
  std::shared_ptr<HVXRegistrationMessage> request = hardDeregister();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->isHardDeregistration());
  // The services key holds an empty array.
  EXPECT_EQ(request->services(), hvx::Value::Array());
  EXPECT_EQ(request->pushToken(), (hvx::Data{0xaa, 0xbb, 0xcc}));
  EXPECT_FALSE(request->pushCertificate());
  EXPECT_FALSE(request->pushPrivateKey());
  EXPECT_TRUE(request->authUsers().empty());
  EXPECT_EQ(request->timeout(), Center::kRequestTimeout);
  EXPECT_EQ(request->protocolVersion(), std::string("1"));
  std::vector<std::string> missing;
  EXPECT_TRUE(request->hasRequiredKeys(&missing)) << "the delivery sends it";
  EXPECT_TRUE(logged("  Missing push identity"));

  // Refused: logged, not retried, the completion still runs once.
  ASSERT_TRUE(delivery_->respondToMessage(request, hvx::ValueDictionary{{"status", int64_t{5032}}}));
  engine_.runReady();
  EXPECT_EQ(completions_, 1);
  EXPECT_TRUE(logged("Hard deregistration failed with code: 5032"));
  // Time for a retry to show itself, were one scheduled.
  engine_.advance(3600);
  EXPECT_EQ(registerMessages().size(), 1u);
}

TEST_F(HardDeregisterTest, APushIdentitySignsIt) {
  makeRegisteringCenter();
  std::shared_ptr<HVXRegistrationMessage> request = hardDeregister();
  ASSERT_TRUE(request);
  // Asserted first because the next line dereferences it.
  ASSERT_TRUE(VPSConnection::copyIdentity());
  EXPECT_EQ(request->pushCertificate(), VPSConnection::copyIdentity()->certificate);
  EXPECT_TRUE(request->pushPrivateKey());
}

// Follows one running count: the failed request makes it 1, the request without a completion
// leaves it there, the invalidated one makes it 2, and the one pending when the center goes makes
// it 3.
TEST_F(HardDeregisterTest, TheCompletionRunsOnceOnEveryPath) {
  makeCenter();
  // A delivery failure.
  std::shared_ptr<HVXRegistrationMessage> request = hardDeregister();
  ASSERT_TRUE(delivery_->failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001)));
  engine_.runReady();
  EXPECT_EQ(completions_, 1);

  // No completion at all.
  center_->sendHardDeregisterCompletionBlock({});
  ASSERT_TRUE(delivery_->respondToMessage(registerMessages().back(), hvx::ValueDictionary{{"status", int64_t{0}}}));
  engine_.runReady();

  // A second hard deregistration invalidates the first, which completes with the delivery's
  // error; the center gone before an answer still completes.
  hardDeregister();
  // The request before this one is now invalid, while this one stays open for the last step.
  hardDeregister();
  engine_.runReady();
  EXPECT_EQ(completions_, 2);
  // The listener is taken off while the center still exists.
  center_->removeListener(listener_.get());
  center_.reset();
  delivery_.reset();
  engine_.runReady();
  // Dropping the center and the delivery ends the open request, and its completion still comes
  // through the engine.
  EXPECT_EQ(completions_, 3);
}

// The invalidated delivery and emptied queues must not block later work: a new record can still
// authenticate.
TEST_F(HardDeregisterTest, TheCenterStaysUsable) {
  makeCenter();
  std::shared_ptr<HVXRegistrationMessage> request = hardDeregister();
  ASSERT_TRUE(delivery_->respondToMessage(request, hvx::ValueDictionary{{"status", int64_t{0}}}));
  engine_.runReady();
  Registration r = account();
  ASSERT_TRUE(authenticateNow(r));
}

}  // namespace
}  // namespace center_test
