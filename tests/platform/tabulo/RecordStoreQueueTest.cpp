// The record store's queue on the test engine: nothing runs until the test drives the engine,
// blocks run in posting order on the store's own queue, delayed blocks wait for virtual time,
// and a waiting perform from the test body runs the earlier blocks first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/TestEngine.h"
#include "platform/tabulo/Tabulo.h"

namespace {

class RecordStoreQueueTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  TBLORecordStoreRef store_ = TBLOCreateThreadedRecordStore("HVXMessageStore-ClassD");
  std::vector<std::string> ran_;
};

TEST_F(RecordStoreQueueTest, BlocksWaitForTheEngineAndRunInPostingOrderOnTheStoresQueue) {
  for (const char* name : {"first", "second", "third"}) {
    TBLOPerformBlock(
        store_,
        [this, name] {
          EXPECT_TRUE(store_->isOnQueue());
          EXPECT_EQ(platform::Queue::current(), store_->queue());
          ran_.push_back(name);
        },
        false);
  }
  EXPECT_TRUE(ran_.empty());
  EXPECT_FALSE(store_->isOnQueue());
  engine_.runReady();
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(store_->queue().name(), "HVXMessageStore-ClassD");
}

TEST_F(RecordStoreQueueTest, DelayedBlocksRunWhenVirtualTimeReachesThem) {
  TBLOPerformBlockAfterDelay(store_, [this] { ran_.push_back("at 10"); }, 10);
  TBLOPerformBlockAfterDelay(store_, [this] { ran_.push_back("at 5"); }, 5);
  TBLOPerformBlockAfterDelay(store_, [this] { ran_.push_back("now"); }, 0);
  engine_.runReady();
  EXPECT_EQ(ran_, (std::vector<std::string>{"now"}));
  engine_.advance(4.9);
  EXPECT_EQ(ran_.size(), 1u);
  engine_.advance(0.1);
  EXPECT_EQ(ran_, (std::vector<std::string>{"now", "at 5"}));
  engine_.advance(5);
  EXPECT_EQ(ran_, (std::vector<std::string>{"now", "at 5", "at 10"}));
}

TEST_F(RecordStoreQueueTest, AWaitingPerformRunsTheEarlierBlocksFirstAndANestedWaitRunsInline) {
  TBLOPerformBlock(store_, [this] { ran_.push_back("queued"); }, false);
  TBLOPerformBlock(
      store_,
      [this] {
        ran_.push_back("waited");
        TBLOPerformBlock(store_, [this] { ran_.push_back("nested"); }, true);
        ran_.push_back("after nested");
      },
      true);
  EXPECT_EQ(ran_, (std::vector<std::string>{"queued", "waited", "nested", "after nested"}));
}

}  // namespace
