// When a store closes its database: 600 s after its last block, at once under memory pressure,
// and never by a read waiting on its own worker.
#include <gtest/gtest.h>

#include "MessageStoreFixture.h"

namespace {

using hvx::test::MessageStoreFixture;

// Only the class D store, so that every close counted is its own.
class MessageStoreCloseTest : public MessageStoreFixture {
 protected:
  void SetUp() override {
    MessageStoreFixture::SetUp();
    *handoff_ = false;
  }
  size_t closes() const {
    size_t count = 0;
    for (const hvx::LogRecord& record : log_->records()) count += record.text == "Closed database." ? 1 : 0;
    return count;
  }
  // A write, then the store's own queue hears of it.
  void write(const std::string& guid) {
    store()->markOutgoingMessageWithGUIDAsSent(guid, true);
    engine_.runReady();
  }
};

TEST_F(MessageStoreCloseTest, ABlockAt599SecondsMovesTheCloseAndQuietCloses600SecondsAfterTheLastBlockOnce) {
  write("a");
  engine_.advance(599);
  write("b");
  engine_.advance(1);
  EXPECT_EQ(closes(), 0u);
  engine_.advance(598);
  EXPECT_EQ(closes(), 0u);
  engine_.advance(1);
  EXPECT_EQ(closes(), 1u);
  engine_.advance(3000);
  EXPECT_EQ(closes(), 1u);
  EXPECT_EQ(store()->closeTimerFireTimeForTesting(), -1);
}

TEST_F(MessageStoreCloseTest, MemoryPressureDuringABurstOfReadsLetsEveryReadFinishAndClosesAfterTheLast) {
  ASSERT_TRUE(storeOutgoing(store(), minimalParameters(), "g"));
  const platform::Queue readers = platform::Queue::serial("readers");
  size_t completeReads = 0;
  for (int i = 0; i < 6; ++i) {
    readers.async([&] {
      auto messages = store()->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(10, 200, std::nullopt);
      if (messages && messages->size() == 1 && messages->front()->message()) ++completeReads;
    });
    if (i == 2) monitor_->setUnderMemoryPressure(true);
  }
  engine_.runReady();
  EXPECT_EQ(completeReads, 6u);
  EXPECT_EQ(closes(), 1u);
  EXPECT_TRUE(logged("Under memory pressure, closing database"));
  // The next read opens the database again.
  auto again = store()->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(10, 200, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  monitor_->setUnderMemoryPressure(false);
  engine_.runReady();
  EXPECT_TRUE(logged("Leaving memory pressure, database remains closed"));
}

using MessageStoreCloseDeathTest = MessageStoreCloseTest;

TEST_F(MessageStoreCloseDeathTest, AReadIssuedFromItsOwnWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto target = store();
        HVXDatabasePerformBlock([target] { target->databaseSizeInMB(); }, true, kHVXDataProtectionClassD);
      },
      "a read was issued from a block on its own database worker");
}

}  // namespace
