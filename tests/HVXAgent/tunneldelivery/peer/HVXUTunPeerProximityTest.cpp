// A tunnel peer's reactions to the proximity link manager's events and its two idle timers.

#include <gtest/gtest.h>

#include "tests/HVXAgent/tunneldelivery/peer/UTunPeerFixture.h"

namespace {

using Log = std::vector<std::string>;
using hvx::test::kUTunPeerTestBtUUID;
using hvx::test::kUTunPeerTestVelithID;

// Feeds connect, discover, disconnect and failure events straight to a peer and checks which
// connections it switches on or off. On a connect, an identifier without a lock leads to an offer
// whose callbacks decide, the peer's own lock lets it act at once, and another holder's lock makes
// it ignore the event unless it is the default device's peer. Connections that report themselves
// empty start a local or a cloud idle timer of 10 s, which looks at the connections again before
// it acts. Creation work is run and its log cleared first, so the logs hold only reactions to the
// events.
class UTunPeerProximityTest : public hvx::test::UTunPeerFixture {
 protected:
  void makePeerWith(const std::optional<std::string>& btUUID, const std::string& uniqueID) {
    peer_ = hvx::tunneldelivery::HVXUTunPeer::initWithIdentifierBtUUIDUniqueID("UTunDelivery", btUUID, uniqueID);
    // A failed ASSERT leaves only this helper, not the test that called it, and it needs a
    // function returning void.
    ASSERT_NE(peer_, nullptr);
    peer_->setDelegate(delegate_);
    // Work queued by the creation has to run before the log is cleared, or its entries would show
    // up in the first comparison.
    engine_.runReady();
    log().clear();
  }
  void connect(const std::string& cbuuid, bool always) {
    peer_->managerCbuuidDidConnectIsAlwaysConnected(*rz_, cbuuid, always);
  }
};

// The order matters, as logs are compared entry by entry: sync goes first and the urgent pair
// last.
const Log kUTunPeerProximityAllOff = {"sync setEnabled NO", "default setEnabled NO", "defaultCloud setEnabled NO",
                                      "urgent setEnabled NO", "urgentCloud setEnabled NO"};
// Only four of the five connections are marked; defaultCloud is not among them.
const Log kUTunPeerProximityAlwaysMarks = {"urgent setIsAlwaysConnected YES", "urgentCloud setIsAlwaysConnected YES",
                                           "default setIsAlwaysConnected YES", "sync setIsAlwaysConnected YES"};

// Each row combines a lock state, an identifier and an answer to the offer, and states the
// resulting calls, connect count and idle timer. The count rises only when an offer is allowed;
// acting on a lock already held leaves it at 0.
TEST_F(UTunPeerProximityTest, ConnectEvents) {
  // Which callback of the offer the test invokes; with none the offer stays open and the peer must
  // keep everything as it was.
  enum class Answer { none, connect, failure };
  struct Case {
    const char* name;
    bool defaultUniqueID;
    std::optional<std::string> lockHolder;
    std::string cbuuid;
    bool always;
    Answer answer;
    size_t offers;
    Log log;
    int32_t connectCount;
    bool idleTimer;
  };
  const std::string other = "other-device";
  // The marks have to come before the urgent connection is enabled, so the enable is appended to a
  // copy of them.
  Log alwaysThenUrgent = kUTunPeerProximityAlwaysMarks;
  alwaysThenUrgent.push_back("urgent setEnabled YES");
  const std::vector<Case> cases = {
      {"no lock held: offered, nothing enabled yet", false, std::nullopt, kUTunPeerTestBtUUID, false, Answer::none, 1,
       {}, 0, false},
      {"no lock held, then allowed: urgent only, counted", false, std::nullopt, kUTunPeerTestBtUUID, false,
       Answer::connect, 1, {"urgent setEnabled YES"}, 1, true},
      {"no lock held, then refused: all off", false, std::nullopt, kUTunPeerTestBtUUID, false, Answer::failure, 1,
       kUTunPeerProximityAllOff, 0, false},
      {"lock held by the peer: at once, not counted", false, kUTunPeerTestVelithID, kUTunPeerTestBtUUID, false,
       Answer::none, 0, {"urgent setEnabled YES"}, 0, true},
      {"lock held by another: ignored", false, other, kUTunPeerTestBtUUID, false, Answer::none, 0, {}, 0, false},
      {"another identifier: ignored", false, std::nullopt, "SOMEONE-ELSE", false, Answer::none, 0, {}, 0, false},
      {"always connected marks four connections and starts no timer", false, kUTunPeerTestVelithID,
       kUTunPeerTestBtUUID, true, Answer::none, 0, alwaysThenUrgent, 0, false},
      {"the default device enables three connections, whoever holds a lock", true, other, kUTunPeerTestBtUUID, false,
       Answer::none, 0, {"urgent setEnabled YES", "default setEnabled YES", "sync setEnabled YES"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Offers and locks are emptied by hand so that nothing left by an earlier row can decide this
    // one.
    controller_->offers.clear();
    controller_->locks.clear();
    makePeerWith(kUTunPeerTestBtUUID,
                 c.defaultUniqueID ? std::string(HVXDeviceDefaultPairedDeviceUniqueID) : kUTunPeerTestVelithID);
    // Locks are stored by the connecting identifier, with the holder's unique ID as the value.
    if (c.lockHolder) controller_->locks[c.cbuuid] = *c.lockHolder;
    connect(c.cbuuid, c.always);
    // Has to be an ASSERT: the lines below index offers[0], which must not happen when no offer
    // was made.
    ASSERT_EQ(controller_->offers.size(), c.offers);
    if (c.offers) {
      EXPECT_EQ(controller_->offers[0].uniqueID, kUTunPeerTestVelithID);
      EXPECT_EQ(controller_->offers[0].btUUID, c.cbuuid);
      // Taking the log here also empties it, so the comparison further down sees only what the
      // answer caused.
      EXPECT_EQ(takeLog(), Log{}) << "an offer enables nothing by itself";
      if (c.answer == Answer::connect) controller_->offers[0].connect();
      if (c.answer == Answer::failure) controller_->offers[0].failure();
    }
    EXPECT_EQ(takeLog(), c.log);
    EXPECT_EQ(peer_->velithConnectCount(), c.connectCount);
    EXPECT_EQ(peer_->hasDisableTimer(), c.idleTimer);
    // An empty expected log means the event had no effect, and then the peer must not count as
    // always connected either.
    EXPECT_EQ(peer_->isPeerAlwaysConnected(), c.always && !c.log.empty());
  }
}

// Contrast to the default device's row above, where the peer was created with the Bluetooth UUID
// that connects. This one gets the same event and neither enables a connection nor makes an offer.
TEST_F(UTunPeerProximityTest, TheDefaultDevicesPeerIgnoresConnects) {
  makePeer(true);
  connect(kUTunPeerTestBtUUID, false);
  EXPECT_EQ(takeLog(), Log{});
  EXPECT_TRUE(controller_->offers.empty());
}

TEST_F(UTunPeerProximityTest, AlwaysConnectedPeerStartsNoIdleTimerWhenDrained) {
  makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
  // With the lock already held by this peer the connect takes effect at once, so no offer has to
  // be answered before the connections report empty.
  controller_->locks[kUTunPeerTestBtUUID] = kUTunPeerTestVelithID;
  connect(kUTunPeerTestBtUUID, true);
  peer_->connectionIsEmpty(factory_->byName.at("urgent"));
  peer_->connectionIsEmptyOfCloudMessages(factory_->byName.at("urgentCloud"));
  EXPECT_FALSE(peer_->hasDisableTimer());
  EXPECT_FALSE(peer_->hasCloudDisableTimer());
}

// The return value tells whether the identifier is this peer's and stays true on repeats, while
// the delegate hears only of the first match.
TEST_F(UTunPeerProximityTest, DiscoverTellsTheDelegateOnce) {
  makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
  EXPECT_FALSE(peer_->managerCbuuidDidDiscover(*rz_, "SOMEONE-ELSE"));
  EXPECT_FALSE(peer_->isNearby());
  EXPECT_TRUE(peer_->managerCbuuidDidDiscover(*rz_, kUTunPeerTestBtUUID));
  EXPECT_TRUE(peer_->managerCbuuidDidDiscover(*rz_, kUTunPeerTestBtUUID));
  EXPECT_TRUE(peer_->isNearby());
  EXPECT_EQ(delegate_->calls, Log{"nearby NO"});
}

TEST_F(UTunPeerProximityTest, FailedConnection) {
  struct Case {
    const char* name;
    bool sessionPeer;
    std::string cbuuid;
    Log log;
  };
  for (const Case& c : std::vector<Case>{{"another peer: all five off, nothing flushed", false, kUTunPeerTestBtUUID,
                                          kUTunPeerProximityAllOff},
                                         {"a session peer ignores it", true, kUTunPeerTestBtUUID, {}},
                                         {"another identifier", false, "SOMEONE-ELSE", {}}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
    // The original UUID is what turns this into a session peer; the failing identifier still
    // matches, so the silence is not due to a mismatch.
    if (c.sessionPeer) peer_->setOriginalbtUUID("ORIGINAL-BT");
    peer_->managerCbuuidDidFailToConnect(*rz_, c.cbuuid);
    EXPECT_EQ(takeLog(), c.log);
  }
}

// Stops just before 10 s and then exactly at it to pin the limit. Only the three local connections
// are switched off, and the cloud ones stay as they are.
TEST_F(UTunPeerProximityTest, LocalIdleTimerFiresAtTenSecondsWhileStillEmpty) {
  makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
  peer_->connectionIsEmpty(factory_->byName.at("default"));
  ASSERT_TRUE(peer_->hasDisableTimer());
  engine_.advance(9.999);
  EXPECT_EQ(takeLog(), Log{});
  engine_.advance(0.001);
  EXPECT_EQ(takeLog(), (Log{"sync setEnabled NO", "default setEnabled NO", "urgent setEnabled NO"}));
  EXPECT_FALSE(peer_->hasDisableTimer());
}

TEST_F(UTunPeerProximityTest, LocalIdleTimerOnlyClearsItselfWhenAConnectionFilledMeanwhile) {
  makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
  peer_->connectionIsEmpty(factory_->byName.at("default"));
  // A different connection than the one that reported empty becomes busy, which shows that the
  // timer looks at all local connections when it fires and not only at the one that started it.
  c("sync").empty = false;
  engine_.advance(10);
  EXPECT_EQ(takeLog(), Log{});
  EXPECT_FALSE(peer_->hasDisableTimer());
  // Not all empty: no timer is started at all.
  peer_->connectionIsEmpty(factory_->byName.at("default"));
  EXPECT_FALSE(peer_->hasDisableTimer());
}

// The timer starts at 0 s and is due at 10 s; the disconnect at 6 s moves it to 16 s. The checks
// stand at 15.9 s, well past the first due time, and at 16 s.
TEST_F(UTunPeerProximityTest, DisconnectPushesTheRunningTimer) {
  makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
  peer_->connectionIsEmpty(factory_->byName.at("default"));
  engine_.advance(6);
  peer_->managerCbuuidDidDisconnect(*rz_, "SOMEONE-ELSE");
  peer_->managerCbuuidDidDisconnect(*rz_, kUTunPeerTestBtUUID);
  engine_.advance(9.9);
  EXPECT_EQ(takeLog(), Log{}) << "pushed to 10 s after the disconnect";
  engine_.advance(0.1);
  EXPECT_EQ(takeLog(), (Log{"sync setEnabled NO", "default setEnabled NO", "urgent setEnabled NO"}));
}

TEST_F(UTunPeerProximityTest, CloudIdleTimerDisablesTheCloudConnectionsOfAVelithPeer) {
  makePeerWith(kUTunPeerTestBtUUID, kUTunPeerTestVelithID);
  peer_->connectionIsEmptyOfCloudMessages(factory_->byName.at("urgentCloud"));
  ASSERT_TRUE(peer_->hasCloudDisableTimer());
  engine_.advance(10);
  EXPECT_EQ(takeLog(), (Log{"defaultCloud setEnabled NO", "urgentCloud setEnabled NO"}));
  EXPECT_EQ(tunnel_->defaultUDPGlobalLinkStops, 0);
}

TEST_F(UTunPeerProximityTest, DefaultDevicesTimersStopTheGlobalLinkAndDisableNothing) {
  makePeer(true);
  peer_->connectionIsEmpty(factory_->byName.at("urgent"));
  peer_->connectionIsEmptyOfCloudMessages(factory_->byName.at("urgentCloud"));
  engine_.advance(10);
  EXPECT_EQ(takeLog(), Log{});
  EXPECT_EQ(tunnel_->defaultUDPGlobalLinkStops, 1);
  EXPECT_FALSE(peer_->hasDisableTimer());
  EXPECT_FALSE(peer_->hasCloudDisableTimer());
}

TEST_F(UTunPeerProximityTest, CloudIdleTimerWithACloudConnectionBusyDoesNothing) {
  makePeer(true);
  peer_->connectionIsEmptyOfCloudMessages(factory_->byName.at("urgentCloud"));
  c("defaultCloud").empty = false;
  engine_.advance(10);
  EXPECT_EQ(tunnel_->defaultUDPGlobalLinkStops, 0);
}

}  // namespace
