/*
 * Drives a QLMultiQueue on the main queue of a test engine, so blocks start when a test calls
 * runReady or advance and time passes only on request. The fixture's add() enqueues blocks that
 * log their name and hand their done callback to the test, which decides when, and how often, each
 * block finishes. Within one key, a done or an expired timeout lets the next block start.
 */
#include "platform/runtime/QLMultiQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/TestEngine.h"

namespace {

using platform::Queue;

class MultiQueueTest : public ::testing::Test {
 protected:
  // Adds a block that records its start and keeps its done callback for the test.
  void add(const std::string& key, const std::string& name, double timeout) {
    queue_->addBlockForKeyWithTimeoutDescription(
        [this, name](QLMultiQueue::Done done) {
          started_.push_back(name);
          dones_[name] = std::move(done);
        },
        key, timeout, "enqueued message");
  }

  platform::TestEngine engine_;
  // Declared after engine_, so it is destroyed first, while the engine its blocks and timers run
  // on still exists.
  std::shared_ptr<QLMultiQueue> queue_ = QLMultiQueue::create(Queue::main());
  std::vector<std::string> started_;
  std::map<std::string, QLMultiQueue::Done> dones_;
};

TEST_F(MultiQueueTest, OneKeyRunsItsBlocksOneAtATimeInOrder) {
  add("k", "first", 30);
  add("k", "second", 30);
  add("k", "third", 30);
  EXPECT_TRUE(started_.empty()) << "blocks start on the queue, not inside the add";
  engine_.runReady();
  EXPECT_EQ(started_, (std::vector<std::string>{"first"}));
  // The count covers the running block as well as the two still waiting.
  EXPECT_EQ(queue_->countForKey("k"), 3u);
  EXPECT_EQ(queue_->runningDescriptionForKey("k"), "enqueued message");
  dones_["first"]();
  engine_.runReady();
  EXPECT_EQ(started_, (std::vector<std::string>{"first", "second"}));
  dones_["second"]();
  engine_.runReady();
  dones_["third"]();
  engine_.runReady();
  EXPECT_EQ(started_, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(queue_->countForKey("k"), 0u);
  EXPECT_EQ(queue_->timeoutCount(), 0u);
}

TEST_F(MultiQueueTest, KeysDoNotWaitForEachOther) {
  add("a", "a1", 30);
  add("a", "a2", 30);
  add("b", "b1", 30);
  engine_.runReady();
  EXPECT_EQ(started_, (std::vector<std::string>{"a1", "b1"}));
}

TEST_F(MultiQueueTest, TheTimeOutStartsTheNextBlockAndALateDoneIsIgnored) {
  add("k", "slow", 30);
  add("k", "next", 300);
  add("k", "last", 300);
  engine_.runReady();
  // 29.9 s leaves the 30 s limit just short; the further 0.1 s reaches it and starts "next".
  engine_.advance(29.9);
  EXPECT_EQ(started_.size(), 1u);
  engine_.advance(0.1);
  EXPECT_EQ(started_, (std::vector<std::string>{"slow", "next"}));
  EXPECT_EQ(queue_->timeoutCount(), 1u);
  // The first block's done arrives late: it must not move "next" on.
  dones_["slow"]();
  dones_["slow"]();
  engine_.runReady();
  EXPECT_EQ(started_.size(), 2u);
  // Nor does a second call of a done that was in time.
  dones_["next"]();
  dones_["next"]();
  engine_.runReady();
  EXPECT_EQ(started_, (std::vector<std::string>{"slow", "next", "last"}));
  // Only "last", now running, is left: a block stays counted until its done or its timeout.
  EXPECT_EQ(queue_->countForKey("k"), 1u);
  // A done in time stops the block's timer: nothing times out later.
  dones_["last"]();
  engine_.advance(600);
  EXPECT_EQ(queue_->timeoutCount(), 1u);
}

TEST_F(MultiQueueTest, ADoneCalledInsideTheBlockStartsTheNextOnTheQueue) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    queue_->addBlockForKeyWithTimeoutDescription(
        [&order, i](QLMultiQueue::Done done) {
          order.push_back(i);
          done();
        },
        "k", 30, "enqueued message");
  }
  // One drain is enough for all three, since each done releases the next block while runReady is
  // still working.
  engine_.runReady();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(MultiQueueTest, WithoutATimeOutABlockWaitsForItsDone) {
  // A timeout of 0 means no limit, so even a whole day leaves "second" waiting.
  add("k", "first", 0);
  add("k", "second", 0);
  engine_.runReady();
  engine_.advance(86400);
  EXPECT_EQ(started_.size(), 1u);
  dones_["first"]();
  engine_.runReady();
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(MultiQueueTest, ADoneAfterTheMultiQueueHasGoneDoesNothing) {
  add("k", "first", 30);
  add("k", "second", 30);
  engine_.runReady();
  // Drops the fixture's handle while "first" is running. Its done is still held in dones_, and
  // neither calling it nor passing the 30 s limit may start "second".
  queue_.reset();
  dones_["first"]();
  engine_.advance(60);
  EXPECT_EQ(started_, (std::vector<std::string>{"first"}));
}

}  // namespace
