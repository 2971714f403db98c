/*
 * Checks a session record against a virtual clock: what a negotiation time-out clears, what it
 * leaves alone, and which timers still fire after re-arming, cancelling or destruction. The
 * fixture gives its records one shared mutex and a callback that collects the token of each
 * time-out. Tests arm a record, advance the engine and then compare the collected tokens and the
 * record's fields.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/otr/HVXOTRSessionInfo.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::tunneldelivery::HVXOTRSessionInfo;

// One record on the test engine, with the time-outs it reports.
class HVXOTRSessionInfoTimer : public ::testing::Test {
 protected:
  std::shared_ptr<HVXOTRSessionInfo> makeRecord(const std::string& token) {
    return HVXOTRSessionInfo::initWithToken(token, lock_, [this](const std::string& t) {
      // The record released the lock before reporting: the controller takes it here.
      std::lock_guard relock(lock_);
      timedOut_.push_back(t);
    });
  }
  // Puts the record into the negotiating state as the controller does.
  void startNegotiation(HVXOTRSessionInfo& record) {
    std::lock_guard guard(lock_);
    record.isNegotiating = true;
    // Any non-zero value serves here: the time-out test expects 0 afterwards, which proves the
    // reset only if the field had been changed.
    record.lastStartTime = 5;
    record.negotiationCount++;
    record.setNegotiationTimer();
  }

  platform::TestEngine engine_;
  std::mutex lock_;
  std::vector<std::string> timedOut_;
};

}  // namespace

TEST_F(HVXOTRSessionInfoTimer, ANewRecordIsIdle) {
  auto record = makeRecord("hvxotr-200-0");
  EXPECT_EQ(record->token(), "hvxotr-200-0");
  EXPECT_FALSE(record->isNegotiating || record->isReady || record->isSuspended);
  EXPECT_EQ(record->lastStartTime, 0);
  EXPECT_EQ(record->negotiationCount, 0u);
  EXPECT_FALSE(record->hasNegotiationTimer());
  EXPECT_FALSE(record->otrTestBlock());
}

TEST_F(HVXOTRSessionInfoTimer, TimeOutReturnsToIdleKeepingSuspendedAndCount) {
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended);
    timedOut_.clear();
    auto record = makeRecord("hvxotr-300-1");
    startNegotiation(*record);
    record->isSuspended = suspended;
    // Stops 0.001 short of the limit, so a timer that fires early fails the first check and one
    // that fires late fails the second.
    engine_.advance(HVXOTRSessionInfo::kNegotiationTimeout - 0.001);
    EXPECT_TRUE(timedOut_.empty());
    engine_.advance(0.001);
    ASSERT_EQ(timedOut_, std::vector<std::string>{"hvxotr-300-1"});
    EXPECT_FALSE(record->isNegotiating);
    EXPECT_FALSE(record->isReady);
    EXPECT_EQ(record->lastStartTime, 0);
    EXPECT_EQ(record->isSuspended, suspended);
    EXPECT_EQ(record->negotiationCount, 1u);
    EXPECT_FALSE(record->hasNegotiationTimer());
  }
}

TEST_F(HVXOTRSessionInfoTimer, ReArmingLeavesOneTimerAndCancellingLeavesNone) {
  auto record = makeRecord("hvxotr-100-0");
  startNegotiation(*record);
  engine_.advance(20);
  {
    std::lock_guard guard(lock_);
    record->setNegotiationTimer();  // the count-down starts again
  }
  // The clock now stands at 40, which is 20 after re-arming. The next step takes it to 50, so
  // these numbers hold only while the time-out is more than 20 and at most 30.
  engine_.advance(20);
  EXPECT_TRUE(timedOut_.empty()) << "the replaced timer did not fire";
  engine_.advance(10);
  EXPECT_EQ(timedOut_.size(), 1u) << "exactly one time-out, from the new timer";
  engine_.advance(60);
  EXPECT_EQ(timedOut_.size(), 1u);

  auto cancelled = makeRecord("hvxotr-100-1");
  startNegotiation(*cancelled);
  {
    std::lock_guard guard(lock_);
    cancelled->removeNegotiationTimer();
  }
  auto destroyed = makeRecord("hvxotr-100-2");
  startNegotiation(*destroyed);
  // Drops the test's reference while the timer is still armed, so the last check also covers a
  // callback that outlives its record.
  destroyed.reset();
  engine_.advance(60);
  EXPECT_EQ(timedOut_.size(), 1u) << "neither a cancelled nor a destroyed record times out";
}
