#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/accounts/HVXDRegistrationListener.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/device/FakeRegistrationController.h"

namespace {

using current_device_test::FakeRegistrationController;
using Records = std::vector<std::shared_ptr<HVXVexloRegistration>>;

// What one callback heard, one entry per call.
struct Heard {
  bool result;
  Records registrations;
  // Whether an error was passed at all; its content is not kept.
  bool hadError;
};

class RegistrationListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller has to be in place before the first listener() call, because the listener
    // signs up with it when created.
    hvx::Instances::installForTesting<HVXVexloRegistrationController>(controller_);
    hvx::Instances::installFactoryForTesting<::HVXDRegistrationListener>(
        [] { return hvx::accounts::HVXDRegistrationListener::create(); });
  }
  // Drops the shared listener while controller_ is still alive, so its removal call has a target
  // and no later test inherits it.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  static std::shared_ptr<::HVXDRegistrationListener> listener() { return ::HVXDRegistrationListener::sharedInstance(); }

  // A callback that appends what it hears to `into`.
  static ::HVXDRegistrationListener::RegistrationCompletion recorder(std::vector<Heard>& into) {
    // Holds `into` by reference, so the vector must live until the last report of the test.
    return [&into](bool result, const Records& registrations, const std::optional<HVXError>& error) {
      into.push_back({result, registrations, error.has_value()});
    };
  }

  // Declared first, so the engine is there before the other members are made and goes last.
  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<FakeRegistrationController> controller_ = std::make_shared<FakeRegistrationController>();
};

TEST_F(RegistrationListenerTest, ListensToTheControllerForItsWholeLife) {
  // The first call creates the listener; the sign-up checked next is a result of its creation.
  ASSERT_TRUE(listener());
  EXPECT_EQ(controller_->liveListenerCount(), 1u);
  bool startedUp = false;
  for (const hvx::LogRecord& record : log_->records()) {
    startedUp |= record.text == "Starting Up" && record.category == "RegistrationListener";
  }
  EXPECT_TRUE(startedUp);

  // Releases the only owner of the listener. Its destruction must call removeListener once and
  // leave no live entry.
  hvx::Instances::resetForTesting();
  EXPECT_EQ(controller_->removals(), 1);
  EXPECT_EQ(controller_->liveListenerCount(), 0u);
}

// Callbacks are kept: each hears every later report with that report's records, and one added
// after a report hears only the later ones.
TEST_F(RegistrationListenerTest, EveryKeptCallbackHearsEveryLaterReport) {
  // The lists differ in length, 1 and 2, so a callback given an earlier report's records would be
  // noticed. `early` hears first, second, second, which makes 3; `late` misses the first report
  // and hears 2.
  const Records first = {HVXVexloRegistration::init()};
  const Records second = {HVXVexloRegistration::init(), HVXVexloRegistration::init()};
  std::vector<Heard> early, late;
  listener()->addBlockForRegistrationCompletion(recorder(early));
  controller_->reportAllSucceeded(first);
  listener()->addBlockForRegistrationCompletion(recorder(late));
  controller_->reportAllSucceeded(second);
  controller_->reportAllSucceeded(second);

  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[0].registrations, first);
  EXPECT_EQ(early[1].registrations, second);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].registrations, second);
  for (const std::vector<Heard>* heard : {&early, &late}) {
    for (const Heard& h : *heard) {
      EXPECT_TRUE(h.result);
      EXPECT_FALSE(h.hadError);
    }
  }
  EXPECT_TRUE(log_->containsText("Told all registrations succeeded, calling completion blocks"));
}

TEST_F(RegistrationListenerTest, CallbackAddedDuringAReportHearsOnlyLaterOnes) {
  std::vector<Heard> added;
  int adderCalls = 0;
  listener()->addBlockForRegistrationCompletion([&](bool, const Records&, const std::optional<HVXError>&) {
    // Enough added to make the kept list grow while it is being walked.
    if (++adderCalls == 1) {
      // Runs in the first report only. That report must not reach the 8 new callbacks; the second
      // calls the adder again and each of the 8 once, so `added` holds 8.
      for (int i = 0; i < 8; ++i) listener()->addBlockForRegistrationCompletion(recorder(added));
    }
  });
  controller_->reportAllSucceeded({});
  EXPECT_EQ(adderCalls, 1);
  EXPECT_TRUE(added.empty());
  controller_->reportAllSucceeded({});
  EXPECT_EQ(adderCalls, 2);
  EXPECT_EQ(added.size(), 8u);
}

TEST_F(RegistrationListenerTest, WithoutCallbacksAReportOnlyLogs) {
  // The cast gives access to completionBlocks() on the concrete class.
  auto central = std::static_pointer_cast<hvx::accounts::HVXDRegistrationListener>(listener());
  // A null callback is not kept, so completionBlocks() still tests false and the report has
  // nothing to call.
  central->addBlockForRegistrationCompletion(nullptr);
  EXPECT_FALSE(central->completionBlocks());
  controller_->reportAllSucceeded({HVXVexloRegistration::init()});
  EXPECT_TRUE(log_->containsText("Told all registrations succeeded, calling completion blocks"));
  EXPECT_FALSE(central->completionBlocks());
}

}  // namespace
