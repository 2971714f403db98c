#include <gtest/gtest.h>

#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/store/messaging/HVXDaemonMessaging.h"
#include "tests/HVXAgent/store/window/WindowFixture.h"

namespace window_test {

namespace {

// The daemon's message pipeline as halvixd installs it.
class MessagingPipelineTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    hvx::store::installDaemonMessagingFactory();
  }
  static std::shared_ptr<hvx::core::DaemonMessagePipeline> pipeline() {
    return hvx::core::DaemonMessagePipeline::sharedInstance();
  }
};

TEST_F(MessagingPipelineTest, ALockTriggerReachesTheWindow) {
  storeMessage("waiting");
  pipeline()->_processOutgoingNonUrgentInternetMessages();
  engine_.runReady();
  ASSERT_EQ(sendSide_->messageSends.size(), 1u);
  EXPECT_EQ(textOf(sendSide_->messageSends[0].message), "waiting");
}

TEST_F(MessagingPipelineTest, TheStoredMessageProcessingStartsTheSendTimer) {
  storeMessage("from-before-the-restart");
  pipeline()->_processStoredMessagesIncludingClassD(true);
  engine_.advance(1799);
  EXPECT_TRUE(sendSide_->messageSends.empty());
  engine_.advance(1);
  EXPECT_EQ(sendSide_->messageSends.size(), 1u);
}

TEST_F(MessagingPipelineTest, EnqueuedBlocksRunPerKeyOnTheMainQueue) {
  auto messaging = std::dynamic_pointer_cast<hvx::store::HVXDaemonMessaging>(pipeline());
  ASSERT_TRUE(messaging);
  // The queue is still null here; the first enqueue creates it, which is why it can be used
  // further down.
  EXPECT_FALSE(messaging->incomingMessageMultiQueue()) << "made on first use";
  std::vector<std::string> ran;
  QLMultiQueue::Done held;
  messaging->_enqueueBlockWithTimeoutForKey(
      [&](QLMultiQueue::Done done) {
        platform::assertMainQueue();
        ran.push_back("first");
        // Keeping done without calling it leaves "topic-a" busy, so "second" has to wait. Only the
        // 30-second timeout of the first block frees the key.
        held = done;
      },
      30, "topic-a");
  messaging->_enqueueBlockWithTimeoutForKey([&](QLMultiQueue::Done done) { ran.push_back("second"); done(); }, 300,
                                            "topic-a");
  engine_.runReady();
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  EXPECT_EQ(messaging->incomingMessageMultiQueue()->runningDescriptionForKey("topic-a"), "enqueued message");
  engine_.advance(30);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

}  // namespace

}  // namespace window_test
