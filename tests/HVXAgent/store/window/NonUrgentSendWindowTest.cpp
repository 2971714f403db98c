#include <gtest/gtest.h>

#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/store/window/WindowFixture.h"

namespace window_test {

namespace {

using Window = hvx::store::NonUrgentInternetSendWindow;

class NonUrgentSendWindowTest : public WindowFixture {};

// ---- the die ----

TEST_F(NonUrgentSendWindowTest, TwoTriggersInOneWindowGetOneChance) {
  // Seeds the source and returns the draw that the next roll will get, so the probability can be
  // chosen to fit it.
  const std::vector<double> draws = seedAndPeekDraws(11, 1);
  // A probability just above the draw: this roll succeeds, and it is below 1.
  const double p = std::min(0.999, (draws[0] + 1) / Window::kDieScale);
  // The cap of 0.999 could put the probability below a very high draw; this stops the test if the
  // seed ever gives one, since the roll would then fail for another reason.
  ASSERT_LT(draws[0], p * Window::kDieScale);
  setWindows({window(3600, 7200, p)});
  setTimeOfDay(4000);
  EXPECT_FALSE(window_->lastAttemptDate().has_value()) << "no roll yet";
  EXPECT_TRUE(window_->_rollDieForNonUrgentInternetSend());
  EXPECT_EQ(window_->lastAttemptDate(), kMidnight + 4000);
  setTimeOfDay(5000);
  // 4000 and 5000 both lie in 3600 to 7200 on the same day, so the roll made at 4000 has used up
  // this window's chance.
  EXPECT_EQ(window_->_nonUrgentInternetSendProbabilityForCurrentWindow(), 0.0);
  EXPECT_FALSE(window_->_rollDieForNonUrgentInternetSend());
  EXPECT_TRUE(logged("Last non-urgent internet message attempt 4000 is in this window - forcing probability to 0.0"));
  // Outside every window the probability is 1 whatever the last roll.
  setTimeOfDay(7201);
  EXPECT_TRUE(window_->_rollDieForNonUrgentInternetSend());
}

TEST_F(NonUrgentSendWindowTest, ADrawAboveTheProbabilityFails) {
  const std::vector<double> draws = seedAndPeekDraws(11, 1);
  // With a draw of 0 the probability below would be negative and clamped to 0, and the roll would
  // be decided without comparing any draw.
  ASSERT_GT(draws[0], 0);
  setWindows({window(0, 86399, (draws[0] - 1) / Window::kDieScale)});
  setTimeOfDay(4000);
  EXPECT_FALSE(window_->_rollDieForNonUrgentInternetSend());
  EXPECT_TRUE(logged("Rolled the die - can send? NO"));
}

TEST_F(NonUrgentSendWindowTest, AnAllDayWindowGivesANewChanceOnTheNextUTCDay) {
  // Two draws for three rolls: the second roll is forced to 0 and takes none, so the roll on the
  // next day gets draws[1]. The probability has to exceed the larger of the two for both real
  // rolls to succeed.
  const std::vector<double> draws = seedAndPeekDraws(5, 2);
  const double p = std::min(0.999, (std::max(draws[0], draws[1]) + 1) / Window::kDieScale);
  setWindows({window(0, 86399, p)});
  setTimeOfDay(36000);
  EXPECT_TRUE(window_->_rollDieForNonUrgentInternetSend());
  setTimeOfDay(43200);
  EXPECT_FALSE(window_->_rollDieForNonUrgentInternetSend()) << "the same window on the same day";
  // The same second of the day as the first roll but one day later, so only the change of day can
  // bring the chance back.
  setTimeOfDay(36000, 1);
  EXPECT_DOUBLE_EQ(window_->_nonUrgentInternetSendProbabilityForCurrentWindow(), p);
  EXPECT_TRUE(window_->_rollDieForNonUrgentInternetSend()) << "the next day";
}

// A missing last attempt must not be taken for a roll at second 0, which this window includes and
// which would force the probability to 0.
TEST_F(NonUrgentSendWindowTest, AWindowFromMidnightIsOpenBeforeTheFirstRoll) {
  setWindows({window(0, 3600, 0.5)});
  setTimeOfDay(1800);
  EXPECT_DOUBLE_EQ(window_->_nonUrgentInternetSendProbabilityForCurrentWindow(), 0.5);
}

TEST_F(NonUrgentSendWindowTest, ClampedProbabilitiesDecideWithoutADraw) {
  struct Case {
    double probability;
    bool canSend;
    const char* line;
  };
  for (const Case& c : {Case{1.5, true, "Probability is >= 1, can send."},
                        Case{-0.2, false, "Probability is 0, cannot send."}}) {
    auto fresh = Window::create();
    setWindows({window(0, 86399, c.probability)});
    seedAndPeekDraws(3, 0);
    EXPECT_EQ(fresh->_rollDieForNonUrgentInternetSend(), c.canSend) << c.probability;
    EXPECT_TRUE(logged(c.line)) << c.probability;
    // No draw was taken: the random source still gives its first value.
    const std::vector<double> after = seedAndPeekDraws(3, 1);
    platform::Random::seed(3);
    EXPECT_EQ(static_cast<double>(platform::Random::next() & 0x7FFFFFFFu), after[0]);
  }
}

// ---- budget and timer ----

TEST_F(NonUrgentSendWindowTest, ATriggerNearTheTimersFireDateMaySendOneFarFromItMayNot) {
  struct Case {
    double secondsBeforeFireDate;
    bool sends;
  };
  for (const Case& c : {Case{30, true}, Case{20 * 60, false}}) {
    window_ = Window::create();
    sendSide_->messageSends.clear();
    storeMessage("first");
    trigger();
    ASSERT_EQ(sendSide_->messageSends.size(), 1u);
    sendSide_->answerMessageSend(0, 0, true);
    engine_.runReady();
    ASSERT_TRUE(window_->timerFireDate().has_value());
    EXPECT_DOUBLE_EQ(*window_->timerFireDate() - platform::Clock::now(), 1800);
    engine_.advance(1800 - c.secondsBeforeFireDate);
    storeMessage("second");
    trigger();
    EXPECT_EQ(sendSide_->messageSends.size(), c.sends ? 2u : 1u) << c.secondsBeforeFireDate;
    if (!c.sends) {
      EXPECT_TRUE(logged("Lack budget to perform non-urgent internet send, skipping."));
      // The timer itself sends what waits.
      engine_.advance(c.secondsBeforeFireDate);
      EXPECT_EQ(sendSide_->messageSends.size(), 2u);
      EXPECT_TRUE(logged("Non-urgent internet send timer fired."));
    }
    sendSide_->answerMessageSend(1, 0, true);
    engine_.runReady();
    EXPECT_EQ(rows(0), 0);
  }
}

TEST_F(NonUrgentSendWindowTest, AFiringWithoutPushLeavesNoTimerSoTheNextTriggerHasBudget) {
  storeMessage("first");
  trigger();
  sendSide_->answerMessageSend(0, 0, true);
  storeMessage("second");
  auto push = HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps");
  push->setConnected(false);
  engine_.advance(1800);
  EXPECT_TRUE(logged("Push is not connected - skipping send attempt."));
  EXPECT_FALSE(window_->timerFireDate().has_value());
  EXPECT_EQ(unsentRows(), 1) << "the message waits in the store";
  push->setConnected(true);
  engine_.advance(1);  // long before any new timer could be due
  trigger();
  EXPECT_EQ(sendSide_->messageSends.size(), 2u);
}

TEST_F(NonUrgentSendWindowTest, ABatchWithNothingToSendSchedulesNoTimer) {
  trigger();
  EXPECT_TRUE(sendSide_->messageSends.empty());
  EXPECT_FALSE(window_->timerFireDate().has_value());
  window_->_updateNonUrgentInternetSendTimer();
  const std::optional<double> fireDate = window_->timerFireDate();
  window_->_updateNonUrgentInternetSendTimer();
  EXPECT_EQ(window_->timerFireDate(), fireDate) << "an existing timer is kept";
}

// ---- the batch ----

TEST_F(NonUrgentSendWindowTest, ThreeMessagesGoAsOneBulkedSendAndAreDeletedOnItsLastCall) {
  storeMessage("one");
  storeMessage("two");
  storeMessage("three");
  trigger();
  ASSERT_EQ(sendSide_->messageSends.size(), 1u);
  const hvx::accounts::AccountMessageSend& send = sendSide_->messageSends[0];
  EXPECT_FALSE(send.message.has_value());
  ASSERT_TRUE(send.bulkedPayload.has_value());
  ASSERT_EQ(send.bulkedPayload->size(), 3u);
  const std::vector<std::string> texts = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*send.bulkedPayload)[i].get<std::string>("t"), texts[i]) << "oldest first";
  }
  EXPECT_EQ(send.toDestinations, Strings{"mailto:bob@example.com"});
  EXPECT_EQ(send.fromID, "mailto:me@example.com");
  EXPECT_EQ(send.command, 227);
  EXPECT_EQ(send.priority, 200);
  EXPECT_FALSE(send.localDelivery);
  EXPECT_TRUE(logged("Reduced outgoing non-urgent internet messages from 3 to 1 (omitted 0)."));
  EXPECT_EQ(sentRows(), 3);
  sendSide_->answerMessageSend(0, 0, false);
  engine_.runReady();
  EXPECT_EQ(rows(0), 3) << "not the last call";
  sendSide_->answerMessageSend(0, 0, true);
  engine_.runReady();
  EXPECT_EQ(rows(0), 0);
}

TEST_F(NonUrgentSendWindowTest, EncryptedAndPairedDeviceMessagesAreNotCombined) {
  makeAccount("LOCAL", 2);
  storeMessage("plain-1");
  storeMessage("secret", "A1", true);
  storeMessage("plain-2");
  storeMessage("for-the-paired-device", "LOCAL");
  trigger();
  ASSERT_EQ(sendSide_->messageSends.size(), 2u);
  EXPECT_EQ(sendSide_->messageSends[0].bulkedPayload->size(), 2u);
  EXPECT_TRUE(sendSide_->messageSends[1].encryptPayload);
  EXPECT_EQ(textOf(sendSide_->messageSends[1].message), "secret");
  EXPECT_FALSE(sendSide_->messageSends[1].bulkedPayload.has_value());
  EXPECT_TRUE(logged("Reduced outgoing non-urgent internet messages from 4 to 2 (omitted 1)."));
  EXPECT_EQ(rows(0, "is_sent = 0 AND account_guid = 'LOCAL'"), 1) << "left untouched";
  sendSide_->answerMessageSend(1, 0, true);
  engine_.runReady();
  EXPECT_EQ(rows(0), 3) << "the sole message goes alone";
}

TEST_F(NonUrgentSendWindowTest, AMessageOfAVanishedAccountIsDeletedUnsent) {
  storeMessage("orphan", "GONE");
  trigger();
  EXPECT_TRUE(sendSide_->messageSends.empty());
  EXPECT_EQ(rows(0), 0);
  EXPECT_TRUE(daemon_->events().empty());
}

TEST_F(NonUrgentSendWindowTest, AFailedBatchSendIsKeptWhenRetryableAndReportedWhenNot) {
  struct Case {
    int64_t code;
    int64_t rowsLeft;
    size_t broadcasts;
  };
  for (const Case& c : {Case{2, 2, 0}, Case{9, 2, 0}, Case{18, 2, 0}, Case{8, 0, 2}, Case{3, 0, 2}}) {
    window_ = Window::create();
    sendSide_->messageSends.clear();
    daemon_->clear();
    storeMessage("a");
    storeMessage("b");
    trigger();
    ASSERT_EQ(sendSide_->messageSends.size(), 1u) << c.code;
    sendSide_->answerMessageSend(0, c.code, true);
    engine_.runReady();
    EXPECT_EQ(rows(0), c.rowsLeft) << c.code;
    EXPECT_EQ(unsentRows(), c.rowsLeft) << "kept rows go out in the next window: " << c.code;
    const std::vector<hvx::testing::RecordingDaemon::Event> events = daemon_->events();
    ASSERT_EQ(events.size(), c.broadcasts) << c.code;
    for (const auto& event : events) {
      EXPECT_EQ(event.selector,
                "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:");
      EXPECT_EQ(event.audience.topic, kTopic);
      EXPECT_EQ(event.audience.entitlement, "com.vexlo.private.hvx.messaging");
    }
    // Start the next case from an empty store.
    for (const auto& message : HVXDMessageStore::AllStores::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
             std::string("A1"), std::nullopt)) {
      store(0)->deleteOutgoingMessageWithGUIDAlternateGUID(*message->guid(), std::nullopt);
    }
    ASSERT_EQ(rows(0), 0);
  }
}

TEST_F(NonUrgentSendWindowTest, AKeptMessageGoesAgainInTheNextWindow) {
  storeMessage("again");
  trigger();
  sendSide_->answerMessageSend(0, 2, true);
  engine_.runReady();
  engine_.advance(1800);
  ASSERT_EQ(sendSide_->messageSends.size(), 2u);
  EXPECT_EQ(textOf(sendSide_->messageSends[1].message), "again");
}

TEST_F(NonUrgentSendWindowTest, AThrowingAccountPathDeletesTheEntryAndGoesOn) {
  class ThrowingOnce final : public hvx::accounts::testing::QuietAccountSendSide {
   public:
    void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend send) override {
      if (calls++ == 0) throw std::runtime_error("boom");
      sends.push_back(std::move(send));
    }
    int calls = 0;
    std::vector<hvx::accounts::AccountMessageSend> sends;
  };
  auto throwing = std::make_shared<ThrowingOnce>();
  hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(throwing);
  storeMessage("secret-1", "A1", true);
  storeMessage("secret-2", "A1", true);
  trigger();
  EXPECT_TRUE(logged("Exception caught forwarding to account: boom"));
  ASSERT_EQ(throwing->sends.size(), 1u);
  EXPECT_EQ(rows(0), 1);
}

}  // namespace

}  // namespace window_test
