// Sends parked because the device was offline: replayed 10 s after the push connection
// returns (or at once when parked while connected), put back when the connection is gone again
// at the replay, failed when their time-out runs out first, and never handled twice.
#include <gtest/gtest.h>

#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"

namespace hvx::delivery::test {
namespace {

class DeliveryControllerOffline : public DeliveryControllerFixture {
 protected:
  void SetUp() override {
    DeliveryControllerFixture::SetUp();
    setConnected(false);
  }
  void setConnected(bool connected) {
    handler_->setConnected(connected);
    engine_.runReady();
  }
  // A default-priority send (1200 s) to `uri` whose lookup fails while offline.
  std::shared_ptr<Outcome> parkSendTo(const std::string& uri) {
    auto outcome = send(Send{.priority = 200, .to = URIs{uri}});
    peers_->answerQuery(false, std::nullopt, true);
    EXPECT_TRUE(outcome->reports.empty());
    return outcome;
  }
  std::vector<std::string> queriedURIs(size_t from) const {
    std::vector<std::string> uris;
    for (size_t i = from; i < peers_->queries.size(); ++i) uris.push_back(peers_->queries[i].uris.front());
    return uris;
  }
};

TEST_F(DeliveryControllerOffline, AParkedSendIsReplayedTenSecondsAfterTheConnectionReturns) {
  auto outcome = parkSendTo(kAlice);
  EXPECT_EQ(controller_->pendingOfflineCount(), 1u);
  expectNothingQueued();  // the parked send holds no queued record
  engine_.advance(100);
  EXPECT_EQ(peers_->queries.size(), 1u);
  setConnected(true);
  engine_.advance(9.9);
  EXPECT_EQ(peers_->queries.size(), 1u);
  engine_.advance(0.1);
  ASSERT_EQ(peers_->queries.size(), 2u);
  EXPECT_EQ(controller_->sendQueues().recordCount(), 1u);
  devices(kAlice, 1, 2);
  peers_->answerQuery(true);
  EXPECT_EQ(encryption_->requests.size(), 2u);  // handled once
  encryption_->completeAll();
  delivery_->deliverAll();
  EXPECT_EQ(outcome->final().code, 0);
  EXPECT_EQ(controller_->pendingOfflineCount(), 0u);
  expectNothingQueued();
}

TEST_F(DeliveryControllerOffline, AReconnectWithNothingParkedAndADisconnectScheduleNothing) {
  setConnected(true);
  EXPECT_EQ(engine_.pendingTaskCount(), 0u);
  parkSendTo(kAlice);
  const size_t pending = engine_.pendingTaskCount();  // the parked send's time-out
  setConnected(false);
  EXPECT_EQ(engine_.pendingTaskCount(), pending);
}

TEST_F(DeliveryControllerOffline, SendsFoundDisconnectedAtTheReplayGoBackAheadOfNewerOnes) {
  parkSendTo(kAlice);
  parkSendTo(kBob);
  setConnected(true);
  engine_.advance(5);
  setConnected(false);
  parkSendTo(kFrom);
  engine_.advance(5);  // the replay: the connection is gone
  EXPECT_EQ(peers_->queries.size(), 3u);
  EXPECT_EQ(controller_->pendingOfflineCount(), 3u);
  setConnected(true);
  engine_.advance(10);
  EXPECT_EQ(queriedURIs(3), (std::vector<std::string>{kAlice, kBob, kFrom}));
}

// No change of the connection may ever come for a send parked while it is up.
TEST_F(DeliveryControllerOffline, ASendParkedWhileConnectedIsReplayedWithoutAReconnect) {
  setConnected(true);
  parkSendTo(kAlice);
  engine_.advance(10);
  ASSERT_EQ(peers_->queries.size(), 2u);
  EXPECT_EQ(controller_->pendingOfflineCount(), 0u);
}

TEST_F(DeliveryControllerOffline, AParkedSendWhoseTimeOutRunsOutFailsOnce) {
  auto outcome = parkSendTo(kAlice);
  engine_.advance(1199);
  EXPECT_TRUE(outcome->reports.empty());
  engine_.advance(1);
  EXPECT_EQ(outcome->final().code, 1);
  EXPECT_EQ(controller_->pendingOfflineCount(), 0u);
  setConnected(true);
  engine_.advance(20);
  EXPECT_EQ(peers_->queries.size(), 1u);
  EXPECT_EQ(outcome->finalCount(), 1u);
  expectNothingQueued();
}

TEST_F(DeliveryControllerOffline, AReplayedSendStillOfflinePastItsTimeOutFailsAtItsNextLookup) {
  auto outcome = parkSendTo(kAlice);
  engine_.advance(1000);
  setConnected(true);
  engine_.advance(10);
  ASSERT_EQ(peers_->queries.size(), 2u);
  engine_.advance(191);  // 1201 s after the first attempt
  EXPECT_TRUE(outcome->reports.empty());
  peers_->answerQuery(false, std::nullopt, true);
  EXPECT_EQ(outcome->final().code, 1);
  EXPECT_EQ(controller_->pendingOfflineCount(), 0u);
  expectNothingQueued();
}

TEST_F(DeliveryControllerOffline, AReplayedSendOfflineAgainWithinItsTimeOutParksAgain) {
  auto outcome = parkSendTo(kAlice);
  setConnected(true);
  engine_.advance(10);
  peers_->answerQuery(false, std::nullopt, true);
  EXPECT_TRUE(outcome->reports.empty());
  engine_.advance(10);  // parked while connected: replayed again
  EXPECT_EQ(peers_->queries.size(), 3u);
}

}  // namespace
}  // namespace hvx::delivery::test
