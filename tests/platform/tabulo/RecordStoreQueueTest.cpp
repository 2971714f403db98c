// The record store's queue on the test engine: nothing runs until the test drives the engine,
// blocks run in posting order on the store's own queue, delayed blocks wait for virtual time,
// a waiting perform from the test body runs the earlier blocks first, and deferred work waits
// for the next block or its time.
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

// Deferred work runs at its time when no block comes, else at the start of the next block
// posted (waited for or not, delayed or not), once, in the order deferred; a block posted to run
// before it does not run it.
TEST_F(RecordStoreQueueTest, DeferredWorkRunsBeforeTheNextBlockOrAtItsTime) {
  auto defer = [this](const char* name) { store_->deferUntilNextBlock([this, name] { ran_.push_back(name); }, 1); };
  defer("alone");
  engine_.advance(0.9);
  EXPECT_TRUE(ran_.empty());
  engine_.advance(0.1);
  EXPECT_EQ(ran_, (std::vector<std::string>{"alone"}));
  engine_.advance(5);
  EXPECT_EQ(ran_.size(), 1u);

  ran_.clear();
  defer("deferred 1");
  defer("deferred 2");
  store_->performBlockBeforeDeferredWork([this] { ran_.push_back("takes its part"); });
  TBLOPerformBlock(store_, [this] { ran_.push_back("next"); }, false);
  TBLOPerformBlock(store_, [this] { ran_.push_back("after"); }, false);
  engine_.runReady();
  EXPECT_EQ(ran_, (std::vector<std::string>{"takes its part", "deferred 1", "deferred 2", "next", "after"}));

  ran_.clear();
  defer("before a wait");
  TBLOPerformBlock(store_, [this] { ran_.push_back("waited"); }, true);
  defer("before a delayed block");
  TBLOPerformBlockAfterDelay(store_, [this] { ran_.push_back("delayed"); }, 0.5);
  engine_.advance(0.5);
  EXPECT_EQ(ran_, (std::vector<std::string>{"before a wait", "waited", "before a delayed block", "delayed"}));

}

}  // namespace
