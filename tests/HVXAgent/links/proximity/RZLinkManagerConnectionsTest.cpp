// The proximity link manager's peer connections and links on a scripted radio and the test
// engine: the 10 s request windows, power states and their clean-up, connect results and their
// metrics, always-connected peers, the delegate and the radio client's life, the data path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "tests/HVXAgent/links/proximity/ProximityTestSupport.h"

namespace {

using hvx::test::proximity::kProximityPeerA;
using hvx::test::proximity::kProximityPeerB;
using hvx::test::proximity::kProximityPeerC;

// Takes the index of a row in kRZConnectionsCases as its parameter. Each row runs in a fixture of
// its own, so links, requests and the engine's clock do not carry over from one row to the next.
class RZConnectionsTest : public hvx::test::proximity::ProximityManagerFixture,
                          public ::testing::WithParamInterface<size_t> {};

// One row: `act` drives the manager, then EdgeCase compares the whole log and the whole metric
// list with the row's. Clearing the log inside `act` hides the set-up lines but leaves the
// metrics, which is why rows that link a peer first and then clear the log still list that link's
// metric.
struct RZConnectionsCase {
  const char* name;
  // An ASSERT that fails in here returns from the lambda alone; EdgeCase still goes on to compare
  // the log and the metrics.
  std::function<void(RZConnectionsTest&)> act;
  // Compared for equality, so the order counts and an unexpected extra line fails the row just as
  // a missing one does.
  std::vector<std::string> log;  // radio, observers, owner, delivery, then client events
  std::vector<hvx::SimpleMetricSubmission> metrics;
};

// Builds the metric expected for one connect result: rows with a link use id 2555907, rows with a
// failed connect 2555906. The time runs from the request to the result in milliseconds, so a
// request answered after 1.5 s gives 1500.
hvx::SimpleMetricSubmission RZConnectMetric(uint32_t id, int64_t milliseconds) {
  return {hvx::SimpleMetricSubmission::Kind::QMT, id, "", milliseconds};
}

const std::string kRZNotAUUID = "session-8F1D";

// A row's position is its test index, so inserting a row in the middle renumbers the tests after
// it.
const RZConnectionsCase kRZConnectionsCases[] = {
    {"a second request within 10 s is not passed on; one 12 s after the first is, and restarts the window",
     [](RZConnectionsTest& t) {
       // The requests come at 0, 3, 12 and 21.5 s. The one at 3 s is refused and must not restart
       // the window, or the one at 12 s, 9 s later, would be refused too. The one at 12 s does
       // restart it, so 21.5 s, 9.5 s on, is refused: two radio lines in all.
       t.manager->connectToPeer(kProximityPeerA);
       // Runs what the request has posted before the clock moves, so that the 10 s are counted
       // from this moment and not from a later one.
       t.engine.runReady();
       t.engine.advance(3);
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       t.engine.advance(9);
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       t.engine.advance(9.5);
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       EXPECT_TRUE(t.logSink->containsText("already connecting to " + kProximityPeerA));
     },
     {"radio connect " + kProximityPeerA, "radio connect " + kProximityPeerA},
     {}},
    {"a connect while PoweredOff fails towards every observer and never reaches the radio",
     [](RZConnectionsTest& t) {
       t.velith()->setState(RZVelithStatePoweredOff);
       t.engine.runReady();
       // Switching the radio off leaves its own lines in the log and its client event with the
       // daemon. Both are cleared, so the row sees just what the connect causes: the two failures,
       // no radio line and no failure metric.
       t.log->clear();
       t.daemon->clear();
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
     },
     {"observer0 fail " + kProximityPeerA, "observer1 fail " + kProximityPeerA},
     {}},
    {"a connected peer gets one link, handed to the owner, then the observers hear of it; the metric has the ms",
     [](RZConnectionsTest& t) {
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       t.engine.advance(1.5);
       t.connectResult(kProximityPeerA);
       EXPECT_FALSE(t.manager->hasPendingConnect(kProximityPeerA));
       // Must be an ASSERT, because the next line dereferences the link.
       ASSERT_TRUE(t.manager->linkForPeer(kProximityPeerA));
       EXPECT_EQ(t.manager->linkForPeer(kProximityPeerA)->state(), HVXLinkStateConnected);
     },
     {"radio connect " + kProximityPeerA, "owner link " + kProximityPeerA, "observer0 connect " + kProximityPeerA,
      "observer1 connect " + kProximityPeerA},
     {RZConnectMetric(2555907, 1500)}},
    {"a second connect result makes no second link and tells nobody, but clears the request and counts its time",
     [](RZConnectionsTest& t) {
       // Nobody asked for this first connect, so it counts 0 ms. The later request is answered
       // after 0.25 s and counts 250, which gives the row its two metrics although there is one
       // link.
       t.connectResult(kProximityPeerA);
       const auto first = t.manager->linkForPeer(kProximityPeerA);
       t.log->clear();
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       t.engine.advance(0.25);
       t.connectResult(kProximityPeerA);
       // Compares the link objects themselves, so replacing the link with an equal new one would
       // fail here.
       EXPECT_EQ(t.manager->linkForPeer(kProximityPeerA), first);
       EXPECT_FALSE(t.manager->hasPendingConnect(kProximityPeerA));
       EXPECT_EQ(t.owner->links.size(), 1u);
     },
     {"radio connect " + kProximityPeerA},
     {RZConnectMetric(2555907, 0), RZConnectMetric(2555907, 250)}},
    {"a connect result that was never asked for counts 0 ms",
     [](RZConnectionsTest& t) { t.connectResult(kProximityPeerB); },
     {"owner link " + kProximityPeerB, "observer0 connect " + kProximityPeerB, "observer1 connect " + kProximityPeerB},
     {RZConnectMetric(2555907, 0)}},
    {"a failed connect unlocks the peer, fails every observer and counts under the failure metric",
     [](RZConnectionsTest& t) {
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       t.engine.advance(2);
       // The second argument turns the result into a failure. The expected order matters: the peer
       // is unlocked before the observers hear, so an observer that reacts to the failure finds
       // the lock already gone.
       t.connectResult(kProximityPeerA, true);
       EXPECT_FALSE(t.manager->linkForPeer(kProximityPeerA));
     },
     {"radio connect " + kProximityPeerA, "delivery unlock " + kProximityPeerA, "observer0 fail " + kProximityPeerA,
      "observer1 fail " + kProximityPeerA},
     {RZConnectMetric(2555906, 2000)}},
    {"a phone-Velith peer's failed connect keeps its lock",
     [](RZConnectionsTest& t) {
       // Makes the delivery recorder treat this peer as the phone. The observers are still told
       // and the failure is still counted, at 0 ms for want of a request, but the row has no
       // unlock line.
       t.delivery->phonePeer = kProximityPeerC;
       t.connectResult(kProximityPeerC, true);
       EXPECT_TRUE(t.logSink->containsText("Skip unlockVelithPeer for peer " + kProximityPeerC));
     },
     {"observer0 fail " + kProximityPeerC, "observer1 fail " + kProximityPeerC},
     {RZConnectMetric(2555906, 0)}},
    {"state 1 forgets the requests, disconnects every linked peer towards the observers, empties the table, "
     "tells the owner and unlocks every peer",
     [](RZConnectionsTest& t) {
       // Puts one peer in each table: A has a link, B a connect in flight and C a disconnect in
       // flight. The checks after the reset then show that each of the three was emptied.
       t.connectResult(kProximityPeerA);
       t.manager->connectToPeer(kProximityPeerB);
       t.manager->disconnectFromPeer(kProximityPeerC);
       t.engine.runReady();
       t.log->clear();
       // The owner gets a single power line for the whole reset and no unlink line for A; only the
       // observers hear about the linked peer by name.
       t.velith()->setState(RZVelithStateResetting);
       t.engine.runReady();
       EXPECT_FALSE(t.manager->linkForPeer(kProximityPeerA));
       EXPECT_FALSE(t.manager->hasPendingConnect(kProximityPeerB));
       EXPECT_FALSE(t.manager->hasPendingDisconnect(kProximityPeerC));
     },
     {"observer0 disconnect " + kProximityPeerA, "observer1 disconnect " + kProximityPeerA, "owner power NO",
      "delivery unlockAll", "client velithDidUpdateState: 1"},
     {RZConnectMetric(2555907, 0)}},
    {"PoweredOff drops the links but keeps the requests in flight",
     [](RZConnectionsTest& t) {
       t.connectResult(kProximityPeerA);
       t.manager->connectToPeer(kProximityPeerB);
       t.engine.runReady();
       t.log->clear();
       t.velith()->setState(RZVelithStatePoweredOff);
       t.engine.runReady();
       EXPECT_FALSE(t.manager->linkForPeer(kProximityPeerA));
       // This is the difference from the reset row: there the same pending connect is forgotten,
       // here it outlives the power-off.
       EXPECT_TRUE(t.manager->hasPendingConnect(kProximityPeerB));
     },
     {"observer0 disconnect " + kProximityPeerA, "observer1 disconnect " + kProximityPeerA, "owner power NO",
      "delivery unlockAll", "client velithDidUpdateState: 2"},
     {RZConnectMetric(2555907, 0)}},
    {"PoweredOn only broadcasts the state",
     [](RZConnectionsTest& t) {
       t.velith()->setState(RZVelithStatePoweredOn);
       t.engine.runReady();
     },
     {"client velithDidUpdateState: 3"},
     {}},
    {"a late observer learns each always-connected peer once; the earlier ones heard at once",
     [](RZConnectionsTest& t) {
       t.manager->setAlwaysConnectedForCBUUID(kProximityPeerA);
       t.manager->setAlwaysConnectedForCBUUID(kProximityPeerB);
       t.engine.runReady();
       auto late = std::make_shared<hvx::test::proximity::RecordingProximityObserver>(2, t.log);
       t.observers.push_back(late);
       t.manager->addConnectivityDelegate(late);
       // Two peers told to two observers make four lines. The count is taken before the engine
       // runs again, so it would be six if addConnectivityDelegate called the new observer
       // directly.
       EXPECT_EQ(t.log->size(), 4u) << "the late observer hears on a later turn";
       t.engine.runReady();
       EXPECT_TRUE(t.manager->isScanningOrAdvertising());
     },
     {"observer0 connect " + kProximityPeerA + " always", "observer1 connect " + kProximityPeerA + " always",
      "observer0 connect " + kProximityPeerB + " always", "observer1 connect " + kProximityPeerB + " always",
      "observer2 connect " + kProximityPeerA + " always", "observer2 connect " + kProximityPeerB + " always"},
     {}},
    {"the delegate set to none ends and drops the radio client; a delegate again makes a new one",
     [](RZConnectionsTest& t) {
       // Taken before the drop, so that the old client can still be asked whether it was
       // invalidated after the manager has let go of it.
       auto* first = t.velith();
       t.manager->setDelegate({});
       t.engine.runReady();
       EXPECT_TRUE(first->invalidated());
       EXPECT_FALSE(t.manager->velith());
       // Without a radio client the request vanishes: the row expects neither a radio line nor a
       // failure to the observers, and the client made afterwards does not get the request either.
       t.manager->connectToPeer(kProximityPeerA);
       t.engine.runReady();
       t.manager->setDelegate(t.owner);
       t.engine.runReady();
       EXPECT_EQ(t.radio->made.size(), 2u);
       EXPECT_EQ(t.manager->velith().get(), t.velith());
       t.manager->setDelegate(t.owner);
       t.engine.runReady();
       EXPECT_EQ(t.radio->made.size(), 2u) << "a present delegate with a client changes nothing";
     },
     {"radio invalidate"},
     {}},
    {"a disconnect request is passed on once per 10 s, powered or not",
     [](RZConnectionsTest& t) {
       t.velith()->setState(RZVelithStatePoweredOff);
       t.engine.runReady();
       t.log->clear();
       t.daemon->clear();
       t.manager->disconnectFromPeer(kProximityPeerA);
       t.engine.runReady();
       t.engine.advance(3);
       t.manager->disconnectFromPeer(kProximityPeerA);
       t.engine.runReady();
       // Brings the clock to 3 + 7 = 10 s after the request that was passed on. A request at
       // exactly 10 s is outside the window, so this one goes through while the one at 3 s did
       // not.
       t.engine.advance(7);
       t.manager->disconnectFromPeer(kProximityPeerA);
       t.engine.runReady();
     },
     {"radio disconnect " + kProximityPeerA, "radio disconnect " + kProximityPeerA},
     {}},
    {"the radio's disconnect of a linked peer tells the owner, every observer and unlocks the peer",
     [](RZConnectionsTest& t) {
       t.connectResult(kProximityPeerA);
       t.manager->disconnectFromPeer(kProximityPeerA);
       t.engine.runReady();
       t.log->clear();
       t.disconnectResult(kProximityPeerA);
       // B has neither a link nor a request, so its disconnect must leave no trace; the expected
       // lines all belong to A. Unlike after a failed connect, the unlock comes last here, after
       // the observers.
       t.disconnectResult(kProximityPeerB);
       EXPECT_FALSE(t.manager->linkForPeer(kProximityPeerA));
       EXPECT_FALSE(t.manager->hasPendingDisconnect(kProximityPeerA));
     },
     {"owner unlink " + kProximityPeerA, "observer0 disconnect " + kProximityPeerA,
      "observer1 disconnect " + kProximityPeerA, "delivery unlock " + kProximityPeerA},
     {RZConnectMetric(2555907, 0)}},
    {"removeLink forgets the table entry; a later connect result makes a new link",
     [](RZConnectionsTest& t) {
       t.connectResult(kProximityPeerA);
       t.manager->removeLink(t.manager->linkForPeer(kProximityPeerA));
       t.engine.runReady();
       EXPECT_FALSE(t.manager->linkForPeer(kProximityPeerA));
       t.log->clear();
       // With the table entry gone this result takes the path of a first connect, so the owner and
       // both observers are told again. With the entry still there it would leave no line, as in
       // the row on a second connect result.
       t.connectResult(kProximityPeerA);
     },
     {"owner link " + kProximityPeerA, "observer0 connect " + kProximityPeerA, "observer1 connect " + kProximityPeerA},
     {RZConnectMetric(2555907, 0), RZConnectMetric(2555907, 0)}},
    {"a peer string that is not a UUID is refused with a log line and reaches neither radio nor observers",
     [](RZConnectionsTest& t) {
       // Both refusals show up in the log sink alone. The observers get no failure, unlike for a
       // connect to a well-formed peer while the radio is off.
       t.manager->connectToPeer(kRZNotAUUID);
       t.manager->disconnectFromPeer(kRZNotAUUID);
       t.engine.runReady();
       EXPECT_TRUE(t.logSink->containsText("connectToPeer " + kRZNotAUUID + " is not a Bluetooth identifier"));
       EXPECT_TRUE(t.logSink->containsText("disconnectFromPeer " + kRZNotAUUID + " is not a Bluetooth identifier"));
     },
     {},
     {}},
    {"data for a peer without a link is dropped with a log line",
     [](RZConnectionsTest& t) {
       t.velith()->play([](RZVelithDelegate& d, RZVelith& v) {
         d.velithDidReceiveDataFromPeer(v, {0x45, 1}, hvx::test::proximity::proximityUUID(kProximityPeerB));
       });
       t.engine.runReady();
       EXPECT_TRUE(t.logSink->containsText("missing peer:" + kProximityPeerB));
       EXPECT_TRUE(t.owner->received.empty());
     },
     {},
     {}},
};

}  // namespace

// Runs one row and compares the results afterwards. The trace adds the row's name to a failure,
// since the test's own name has just the index.
TEST_P(RZConnectionsTest, EdgeCase) {
  const RZConnectionsCase& c = kRZConnectionsCases[GetParam()];
  SCOPED_TRACE(c.name);
  c.act(*this);
  EXPECT_EQ(logWithClientEvents(), c.log);
  EXPECT_EQ(metrics.submissions(), c.metrics);
}

// The end of the range is exclusive and taken from the table, so a row added there is run without
// a change here.
INSTANTIATE_TEST_SUITE_P(Table, RZConnectionsTest, ::testing::Range<size_t>(0, std::size(kRZConnectionsCases)));

namespace {

class RZDataPathTest : public hvx::test::proximity::ProximityManagerFixture {};

// Builds a packet that the test frees itself through the returned pointer. The bytes must fit the
// buffer; the calls below pass three at most.
hvx::LinkPacketBufferPtr RZDataPathPacket(const hvx::Data& bytes) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(15));
  // Leaves the release to the smart pointer. Without the flag the link would release the buffer as
  // well, as it does with the raw packets of the radiod tests, and it would be freed twice.
  packet->callerOwned = 1;
  std::copy(bytes.begin(), bytes.end(), packet->data);
  packet->length = static_cast<int64_t>(bytes.size());
  return packet;
}

}  // namespace

// A packet the owner sends over the peer's link reaches the radio framed; the radio's send
// completion reopens the link; a frame from the peer reaches the owner stripped; once the radio
// is off the manager answers NotConnected and the link passes that on.
TEST_F(RZDataPathTest, PacketsBothWaysThenNotConnectedOncePoweredOff) {
  connectResult(kProximityPeerA);
  ASSERT_EQ(owner->links.size(), 1u);
  // Holds the link for the rest of the test, because the power-off below drops it from the
  // manager's table and the last send still goes through it.
  const std::shared_ptr<::HVXBTLELink> link = owner->links[0];
  EXPECT_EQ(link->state(), HVXLinkStateConnected);

  auto packet = RZDataPathPacket({0x81, 0x02, 0x03});
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, kProximityPeerA),
            HVXLinkSendResultSuccess);
  ASSERT_EQ(velith()->sent.size(), 1u);
  // Three packet bytes plus a two-byte checksum.
  EXPECT_EQ(velith()->sent[0].size(), 5u);
  // The first frame has not been reported as sent, so this one is accepted but held back. The
  // temporary packet is freed at the end of the statement while its frame still waits, so the test
  // relies on the link keeping the bytes itself.
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(RZDataPathPacket({0x45}).get(), std::nullopt, std::nullopt),
            HVXLinkSendResultSuccessWait);
  // A copy, because the waiting frame is about to be appended to `sent`, which could leave a
  // reference dangling. It also serves below as a frame from the peer whose checksum is known to
  // match.
  const hvx::Data sentFrame = velith()->sent[0];
  velith()->play([&](RZVelithDelegate& d, RZVelith& v) {
    d.velithDidSendDataToPeerError(v, sentFrame, hvx::test::proximity::proximityUUID(kProximityPeerA), std::nullopt);
  });
  engine.runReady();
  EXPECT_EQ(velith()->sent.size(), 2u) << "the waiting frame follows the completion";

  velith()->play([&](RZVelithDelegate& d, RZVelith& v) {
    d.velithDidReceiveDataFromPeer(v, sentFrame, hvx::test::proximity::proximityUUID(kProximityPeerA));
  });
  engine.runReady();
  ASSERT_EQ(owner->received.size(), 1u);
  EXPECT_EQ(owner->received[0], (hvx::Data{0x81, 0x02, 0x03}));
  EXPECT_EQ(owner->receivedFrom[0], kProximityPeerA);

  // Completes the waiting frame, so the flow is open again. The later send can then get as far as
  // the manager's NotConnected instead of being held back.
  velith()->play([&](RZVelithDelegate& d, RZVelith& v) {
    d.velithDidSendDataToPeerError(v, sentFrame, hvx::test::proximity::proximityUUID(kProximityPeerA), std::nullopt);
  });
  engine.runReady();
  // Two completions give one notice, because the first was used up by sending the waiting frame.
  EXPECT_EQ(std::count(log->begin(), log->end(), "owner space YES"), 1);

  velith()->setState(RZVelithStatePoweredOff);
  engine.runReady();
  EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(RZDataPathPacket({0x45}).get(), std::nullopt, std::nullopt),
            HVXLinkSendResultNotConnected);
  EXPECT_TRUE(logSink->containsText("  => Device not powered on"));
  EXPECT_EQ(velith()->sent.size(), 2u);
}
