// The message queue on the test engine: first in first out, and each message's time-out told
// once to its delegate, also after the message left the queue, unless its timing was stopped.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/delivery/PXMessageQueue.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Notes the queue's length at the moment of each call as well as the message, so a test can tell
// whether the message was still queued when its time-out was told.
class RecordingDelegate : public PXMessageQueueDelegate {
 public:
  void queueHitTimeoutForMessage(PXMessageQueue& queue, const std::shared_ptr<HVXBaseMessage>& message) override {
    timedOut.push_back(message);
    countsAtTimeOut.push_back(queue.count());
  }
  std::vector<std::shared_ptr<HVXBaseMessage>> timedOut;
  std::vector<size_t> countsAtTimeOut;
};

std::shared_ptr<HVXBaseMessage> messageWithTimeout(double seconds) {
  auto message = std::make_shared<HVXBaseMessage>();
  message->setTimeout(seconds);
  return message;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  // The queue starts without a delegate here, so it is set before the test body adds any message.
  void SetUp() override { queue_->setDelegate(delegate_); }

  // Declared before the queue so that it is constructed first and destroyed last; the queue's
  // timing runs on this engine's clock.
  platform::TestEngine engine_;
  std::shared_ptr<PXMessageQueue> queue_ = PXMessageQueue::create();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(MessageQueueTest, MessagesLeaveInTheOrderTheyCame) {
  auto a = messageWithTimeout(5);
  auto b = messageWithTimeout(5);
  queue_->addMessage(a);
  queue_->addMessage(b);
  // A null message is dropped on entry, so the count below stays at 2.
  queue_->addMessage(nullptr);
  EXPECT_EQ(queue_->count(), 2u);
  EXPECT_EQ(queue_->messages(), (std::vector<std::shared_ptr<HVXBaseMessage>>{a, b}));
  EXPECT_EQ(queue_->dequeueTopMessage(), a);
  EXPECT_EQ(queue_->dequeueTopMessage(), b);
  EXPECT_EQ(queue_->dequeueTopMessage(), nullptr);
  EXPECT_EQ(queue_->count(), 0u);
}

TEST_F(MessageQueueTest, EachTimeOutIsToldOnceAtItsOwnTime) {
  auto waiting = messageWithTimeout(5);
  auto taken = messageWithTimeout(10);
  auto finished = messageWithTimeout(10);
  // A time-out of 0 does not mean at once: this message runs for kDefaultTimeout, as the later
  // steps show.
  auto defaulted = messageWithTimeout(0);
  for (const auto& message : {waiting, taken, finished, defaulted}) queue_->addMessage(message);
  EXPECT_EQ(queue_->dequeueTopMessage(), waiting);
  queue_->addMessage(waiting);  // queued again: its time-out starts again
  EXPECT_EQ(queue_->dequeueTopMessage(), taken);
  EXPECT_EQ(queue_->dequeueTopMessage(), finished);
  queue_->stopTimingMessage(finished);

  engine_.advance(4.9);
  EXPECT_TRUE(delegate_->timedOut.empty());
  // The clock stands at 5.1, past the 5 seconds of the first message alone. Taking it out, adding
  // it again and taking two others leaves the defaulted message and this one, hence the count of
  // 2.
  engine_.advance(0.2);
  EXPECT_EQ(delegate_->timedOut, std::vector<std::shared_ptr<HVXBaseMessage>>{waiting});
  EXPECT_EQ(delegate_->countsAtTimeOut, std::vector<size_t>{2}) << "a waiting message stays in the queue";
  // At 10.1 both ten-second messages would be due. Neither is queued any more, but only the one
  // whose timing was stopped stays silent.
  engine_.advance(5);
  EXPECT_EQ(delegate_->timedOut, (std::vector<std::shared_ptr<HVXBaseMessage>>{waiting, taken}));
  EXPECT_FALSE(queue_->isTimingMessage(taken));
  engine_.advance(HVXBaseMessage::kDefaultTimeout);
  EXPECT_EQ(delegate_->timedOut, (std::vector<std::shared_ptr<HVXBaseMessage>>{waiting, taken, defaulted}));
  engine_.advance(100);
  EXPECT_EQ(delegate_->timedOut.size(), 3u) << "each once; the finished one never";
}

TEST_F(MessageQueueTest, AQueueThatIsGoneTellsNothing) {
  auto message = messageWithTimeout(1);
  queue_->addMessage(message);
  // The fixture's delegate outlives the queue, so its empty list shows that no call was made, not
  // that there was nobody to call.
  queue_.reset();
  engine_.advance(2);
  EXPECT_TRUE(delegate_->timedOut.empty());
}

}  // namespace
