#include "platform/usernotifications/QLUserNotificationCenter.h"

#include <gtest/gtest.h>

#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Keeps each notification it is told about, so a test can check both the count and the identity.
// The queue is noted during the call because it cannot be found out afterwards.
class RecordingListener : public QLUserNotificationListener {
 public:
  void userNotificationDidFinish(const std::shared_ptr<QLUserNotification>& notification) override {
    finished.push_back(notification);
    onMainQueue = platform::Queue::main().isCurrent();
  }
  std::vector<std::shared_ptr<QLUserNotification>> finished;
  bool onMainQueue = false;
};

class UserNotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  void TearDown() override {
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  static std::shared_ptr<QLUserNotification> alert(const std::string& message = "Allow validation?") {
    return QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
        "Registration", "Pellux", message, "OK", "Cancel", std::nullopt);
  }

  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Initialized after log_, which it takes, and before center_, so the recording sink is already
  // in place when the center is fetched.
  hvx::ScopedLogSink scoped_{log_};
  std::shared_ptr<QLUserNotificationCenter> center_ = QLUserNotificationCenter::sharedInstance();
};

TEST_F(UserNotificationCenterTest, AnAlertIsLoggedAndAnsweredOnceOnTheMainQueueAsDismissed) {
  auto listener = std::make_shared<RecordingListener>();
  auto notification = alert();
  std::vector<QLUserNotificationResponse> answers;
  center_->addUserNotificationListenerCompletionHandler(
      notification, listener, [&](QLUserNotificationResponse response) { answers.push_back(response); });

  EXPECT_TRUE(log_->containsText("User notification Registration (not shown on this host): \"Pellux\""));
  EXPECT_TRUE(log_->containsText("buttons: \"OK\", \"Cancel\""));
  // Checked before the engine runs: the log lines are there already, but the answer must still be
  // pending.
  EXPECT_TRUE(answers.empty()) << "answered from the main queue, not inside the call";

  engine_.runReady();
  EXPECT_EQ(answers, std::vector<QLUserNotificationResponse>{QLUserNotificationResponse::cancelled});
  ASSERT_EQ(listener->finished.size(), 1u);
  EXPECT_EQ(listener->finished[0], notification);
  EXPECT_TRUE(listener->onMainQueue);
  EXPECT_EQ(notification->response(), QLUserNotificationResponse::cancelled);
  // An answered notification stays in the center's list.
  EXPECT_EQ(center_->addedNotifications(), std::vector<std::shared_ptr<QLUserNotification>>{notification});

  // A second run with nothing new added must not answer again.
  engine_.runReady();
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(UserNotificationCenterTest, ATestChoosesTheAnswer) {
  auto center = std::make_shared<QLUserNotificationCenter>(QLUserNotificationResponse::defaultButton);
  auto listener = std::make_shared<RecordingListener>();
  auto notification = alert();
  center->addUserNotificationListener(notification, listener);
  engine_.runReady();
  EXPECT_EQ(notification->response(), QLUserNotificationResponse::defaultButton);
  EXPECT_EQ(listener->finished.size(), 1u);
}

TEST_F(UserNotificationCenterTest, TheCompletionRunsWhenTheListenerIsGoneOrTheAlertIsNull) {
  int calls = 0;
  {
    // The inner scope drops the test's own reference to the listener before the engine runs, and
    // the completion has to run all the same.
    auto listener = std::make_shared<RecordingListener>();
    center_->addUserNotificationListenerCompletionHandler(alert(), listener,
                                                          [&](QLUserNotificationResponse) { ++calls; });
  }
  // Starts at a value other than the expected one, so cancelled can only have come from the
  // completion.
  QLUserNotificationResponse nullAnswer = QLUserNotificationResponse::defaultButton;
  center_->addUserNotificationListenerCompletionHandler(nullptr, {}, [&](QLUserNotificationResponse response) {
    ++calls;
    nullAnswer = response;
  });
  engine_.runReady();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(nullAnswer, QLUserNotificationResponse::cancelled);
  // Both completions ran, but the null notification was not added to the list, so it holds one
  // entry and not two.
  EXPECT_EQ(center_->addedNotifications().size(), 1u);
}

TEST_F(UserNotificationCenterTest, TheMessageIsLoggedOnlyTruncated) {
  center_->addUserNotificationListener(alert("Start using someone.long@example.com here?"), {});
  EXPECT_FALSE(log_->containsText("someone.long@example.com"));
  // The message has 42 characters: 12 before the address, 24 in it and 6 after. The log keeps this
  // length and the first four characters.
  EXPECT_TRUE(log_->containsText("message <42 chars: Star...>"));
}

}  // namespace
