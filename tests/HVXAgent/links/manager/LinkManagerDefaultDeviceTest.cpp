/*
 * Drives one link manager through its callbacks and internal steps, with made links and a test
 * engine whose clock moves on request. The usual path is to add or connect a link, drain what the
 * setup recorded, cause one change, then compare what was recorded since. takeEvents() holds what
 * the owner heard and takeReports() the connectivity, cloud, nearby and awake reports; both hand
 * over their list and start afresh, so an undrained setup line would turn up in the next
 * comparison. Work the manager posts needs engine_.runReady(), and delayed work needs
 * engine_.advance() with seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using hvx::test::linkmanager::kLinkManagerDefaultKey;
using hvx::test::linkmanager::kLinkManagerPeerA;
using hvx::test::linkmanager::LinkManagerFixture;
using hvx::test::linkmanager::RecordingLinkOwner;
using hvx::test::linkmanager::ScriptedGlobalLink;
using hvx::test::linkmanager::ScriptedLink;

namespace {

// The owner writes its own name, the event and the device key, so these two lines match a connect
// or disconnect of the default device and no other device's.
const std::string kDefaultDeviceConnect = "owner connect " + kLinkManagerDefaultKey;
const std::string kDefaultDeviceDisconnect = "owner disconnect " + kLinkManagerDefaultKey;

}  // namespace

using LinkManagerDefaultDeviceTest = LinkManagerFixture;

// The first connect is a change for both listeners: the owner hears one connect, and local
// connectivity goes out before the cloud state. The 3 is what the exchange is given for Bluetooth
// and is not the link type; in the tests below the UDP link gives 1 and the global link 0.
TEST_F(LinkManagerDefaultDeviceTest, TheBluetoothLinkReportsLocalConnectivityAndTypeOne) {
  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
  EXPECT_TRUE(manager_->isDefaultDeviceUsingBTLink());
  EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeFluxar);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"connectivity 1", "cloud 0"}));
  EXPECT_EQ(exchange_->activeLinkChanges(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(exchange_->subscribeCount(), 0u);
}

// The hook's answer decides what happens to the local loss. True means a handshake has begun, so
// "connectivity 0" is withheld and marked as delayed; false lets it out at once. The owner's
// disconnect and the cloud report go out in both cases.
TEST_F(LinkManagerDefaultDeviceTest, LosingBluetoothIsToldAtOnceButHeldBackWhileAHandshakeRuns) {
  struct LossCase {
    bool handshakeStarts;
    std::vector<std::string> reports;
  };
  const std::vector<LossCase> cases = {
      {true, {"cloud 0"}},
      {false, {"connectivity 0", "cloud 0"}},
  };
  for (const LossCase& c : cases) {
    // gtest has already run SetUp once before the body, and runs TearDown once more after it.
    // Calling both in the loop gives each row a fresh manager, so the fixture has to bear two
    // SetUps in a row and two TearDowns in a row.
    SetUp();
    std::vector<std::pair<bool, bool>> handshakes;
    manager_->setHandshakeHookForTesting([&, c](bool wantsWiFi, bool immediately) {
      handshakes.emplace_back(wantsWiFi, immediately);
      return c.handshakeStarts;
    });
    auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
    takeEvents();
    takeReports();
    // Connecting may consult the hook too. Emptying the list here leaves just the calls caused by
    // the loss, which the exact comparison below relies on.
    handshakes.clear();

    manager_->linkDidDisconnectForDeviceUniqueIDCbuuid(bt, std::nullopt, kLinkManagerDefaultKey);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceDisconnect})) << c.handshakeStarts;
    EXPECT_EQ(takeReports(), c.reports) << c.handshakeStarts;
    // One call, for Wi-Fi and not immediate, in both rows: the hook is asked before the outcome is
    // known, so its answer cannot change how it was asked.
    EXPECT_EQ(handshakes, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(manager_->hasDelayedNoConnectivityNotification(), c.handshakeStarts);
    EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeNone);
    EXPECT_FALSE(manager_->isDefaultDeviceUsingBTLink());

    // Bluetooth back: the delivery controller hears local connectivity only if it heard the loss.
    addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect}));
    std::vector<std::string> back = c.handshakeStarts ? std::vector<std::string>{"cloud 0"}
                                                      : std::vector<std::string>{"connectivity 1", "cloud 0"};
    EXPECT_EQ(takeReports(), back);
    EXPECT_FALSE(manager_->hasDelayedNoConnectivityNotification());
    TearDown();
  }
}

TEST_F(LinkManagerDefaultDeviceTest, ASuspendedBluetoothLinkLosesToTheUDPLink) {
  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
  auto udp = addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);
  ASSERT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), bt);
  takeEvents();
  takeReports();

  // Changing the state of a made link is not enough for this test; it asks for a new choice itself
  // on the next line. Suspended is enough to lose the place, although the link is still on file.
  bt->setState(HVXLinkStateSuspended);
  manager_->_setBestLinkToCurrent(kLinkManagerDefaultKey);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), udp);
  EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeInfraWifi);
  // A connected link carries the traffic on: the tunnel is not told the device went away.
  EXPECT_TRUE(takeEvents().empty());
  // This list is not drained by takeEvents() or takeReports(), so it still holds the 3 from the
  // first Bluetooth choice, followed by the 1 for the UDP link.
  EXPECT_EQ(exchange_->activeLinkChanges(), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(exchange_->subscribeCount(), 0u);
}

// In prefer mode a move from Bluetooth to Wi-Fi is an expected one. The manager therefore neither
// reports a local loss nor asks for a handshake, and subscribes to recommendations instead.
// Outside this mode the same move, in the test above, leaves the subscribe count at zero.
TEST_F(LinkManagerDefaultDeviceTest, InPreferModeTheMoveToWiFiReportsNothingAndSubscribes) {
  int handshakes = 0;
  // The comma counts the call and then answers true, so a handshake asked for by mistake would
  // show in the count.
  manager_->setHandshakeHookForTesting([&](bool, bool) { return ++handshakes, true; });
  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
  addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);
  takeEvents();
  takeReports();
  handshakes = 0;

  manager_->setPreferInfraWiFiModeForTesting(true);
  bt->setState(HVXLinkStateSuspended);
  manager_->_setBestLinkToCurrent(kLinkManagerDefaultKey);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(takeReports().empty());
  EXPECT_EQ(handshakes, 0);
  // The expected value is a present 0, not an absent one. Zero is a real recommendation type here,
  // so a check for non-zero would take the subscription for none.
  EXPECT_EQ(exchange_->subscribedRecommendationType(), std::optional<uint64_t>(0));
  EXPECT_TRUE(exchange_->recommend(1));

  // Back on Bluetooth: unsubscribed.
  bt->setState(HVXLinkStateConnected);
  manager_->_setBestLinkToCurrent(kLinkManagerDefaultKey);
  // The type is gone as a whole, and recommend() now answers false, where it answered true during
  // the subscription. Going back to Bluetooth must end it, or recommendations would still reach
  // the manager.
  EXPECT_FALSE(exchange_->subscribedRecommendationType());
  EXPECT_FALSE(exchange_->recommend(1));
  engine_.runReady();
}

// The type comes from the link itself, which was made with it. Only "cloud 1" is reported: local
// connectivity was never up, so there is no local loss to tell.
TEST_F(LinkManagerDefaultDeviceTest, AGlobalLinkReportsCloudConnectivityWithItsType) {
  auto global = std::make_shared<ScriptedGlobalLink>(HVXLinkStateConnected, 28, HVXLinkTypeTrexaWWAN);
  // The link is filed first so that it is already in the device's table when the connect callback
  // runs and the manager settles on a current link.
  manager_->fileLinkForDeviceIDLinkKey(global, kLinkManagerDefaultKey, kHVXLinkGlobalKey);
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(global, std::nullopt, kLinkManagerDefaultKey);
  EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeTrexaWWAN);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"cloud 1"}));
  EXPECT_EQ(exchange_->activeLinkChanges(), (std::vector<uint64_t>{0}));
}

// The arguments are local and cloud. Calls (1,0), (1,0), (0,1), (0,0) give the cloud reports 0, 0,
// 1, 0, one for each call. Local connectivity is reported on a change alone: 1 at the first call
// and 0 at the third. The tunnel follows "local or cloud", so it connects at the first call, stays
// connected at the third and disconnects at the fourth.
TEST_F(LinkManagerDefaultDeviceTest, TheSameStateTwiceTellsTheTunnelOnceAndTheCloudStateTwice) {
  manager_->_connectivityChangedForDefaultDeviceIsCloudConnected(true, false);
  manager_->_connectivityChangedForDefaultDeviceIsCloudConnected(true, false);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"connectivity 1", "cloud 0", "cloud 0"}));
  // Cloud alone still counts as connected for the tunnel.
  manager_->_connectivityChangedForDefaultDeviceIsCloudConnected(false, true);
  manager_->_connectivityChangedForDefaultDeviceIsCloudConnected(false, false);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect, kDefaultDeviceDisconnect}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"connectivity 0", "cloud 1", "cloud 0"}));
}

using LinkManagerCallbacksTest = LinkManagerFixture;

// First bytes 64 to 95 are commands, which the manager keeps for itself; the rows test both edges
// from inside and outside. The same bytes from the global link are plain data and go up to the
// owner, so the flag on the buffer is checked together with the byte.
TEST_F(LinkManagerCallbacksTest, CommandBytesStayInTheManagerUnlessFromTheGlobalLink) {
  auto link = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  takeEvents();
  struct ReceiveCase {
    uint8_t firstByte;
    bool fromGlobalLink;
    bool reachesOwner;
  };
  const std::vector<ReceiveCase> cases = {
      {63, false, true}, {64, false, false}, {95, false, false}, {96, false, true},
      {63, true, true},  {64, true, true},   {95, true, true},   {96, true, true},
  };
  // With a refusing owner, true can come only from the manager taking a command and false only
  // from the owner, so the return value shows which path the packet took.
  owner_->accepts = false;
  for (const ReceiveCase& c : cases) {
    HVXLinkPacketBuffer* buffer = packet(c.firstByte, 20);
    buffer->fromGlobalLink = c.fromGlobalLink;
    const bool answer = manager_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link, buffer, std::nullopt,
                                                                               kLinkManagerPeerA);
    // A command is taken (YES); a data packet gets the owner's answer.
    EXPECT_EQ(answer, !c.reachesOwner) << int(c.firstByte) << " " << c.fromGlobalLink;
    EXPECT_EQ(takeEvents().size(), c.reachesOwner ? 1u : 0u) << int(c.firstByte) << " " << c.fromGlobalLink;
    // The test made the buffer and releases it after every call, taken or refused. Neither the
    // manager nor the owner may release it.
    HVXLinkPacketBufferRelease(buffer);
  }
  // Commands are counted like data: 8 rows make 8 packets and 160 bytes, although the owner saw 6
  // of them.
  EXPECT_EQ(manager_->totalPacketsReceived(), cases.size());
  EXPECT_EQ(manager_->totalBytesReceived(), 20u * cases.size());
}

// A link can send its packets to a delegate of its own in place of the manager's owner. The two
// are set to answer differently, false and true, so the result proves that the answer of the one
// asked is passed back unchanged.
TEST_F(LinkManagerCallbacksTest, PacketsOfALinkWithAnAlternateDelegateGoThereWithItsAnswer) {
  auto alternate = std::make_shared<RecordingLinkOwner>("alternate");
  alternate->accepts = false;
  auto link = std::make_shared<ScriptedLink>("session", HVXLinkStateConnected, 28);
  link->setAlternateDelegate(alternate);
  HVXLinkPacketBuffer* buffer = packet(5, 10);
  EXPECT_FALSE(manager_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link, buffer, std::nullopt, "s"));
  // Clearing the delegate must take effect for the very next packet. The same buffer is used
  // again, which is possible because the first call left it with the test.
  link->setAlternateDelegate({});
  EXPECT_TRUE(manager_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link, buffer, std::nullopt, "s"));
  HVXLinkPacketBufferRelease(buffer);
  EXPECT_EQ(alternate->events, (std::vector<std::string>{"alternate packet s 5"}));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner packet s 5"}));
}

// Space for sending matters to the owner for any device, so the peer's call arrives with its key
// and flag. The host's awake state is reported for the default device alone: the peer's call
// leaves no trace, and "awake 0" comes from the last call.
TEST_F(LinkManagerCallbacksTest, SpaceGoesUpAndAwakeOnlyForTheDefaultDevice) {
  auto mine = std::make_shared<ScriptedLink>("bt", HVXLinkStateConnected, 10);
  mine->setCbuuid(kLinkManagerDefaultKey);
  auto other = std::make_shared<ScriptedLink>("le", HVXLinkStateConnected, 10);
  other->setCbuuid(kLinkManagerPeerA);
  manager_->linkHasSpaceAvailableDeviceUniqueIDCbuuid(other, true, std::nullopt, kLinkManagerPeerA);
  manager_->linkHostAwakeDidChangeDeviceUniqueIDCbuuid(other, true, std::nullopt, kLinkManagerPeerA);
  manager_->linkHostAwakeDidChangeDeviceUniqueIDCbuuid(mine, false, std::nullopt, kLinkManagerDefaultKey);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner space " + kLinkManagerPeerA + " 1"}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"awake 0"}));
}

TEST_F(LinkManagerCallbacksTest, FixedModeAnnouncesEachDestinationThreeSecondsAfterTheConnect) {
  hvx::links::HVXLinkManagerSettings settings;
  settings.fixedInterface = "lo";
  // Destinations are separated by a slash, each written as identifier=address. The identifiers,
  // not the addresses, are what the owner is later told.
  settings.fixedInterfaceDestination = "peer-1=127.0.0.2/peer-2=127.0.0.3";
  auto fixed = makeManager(settings);
  // The map as start() would set it, without binding the fixed port in a unit test.
  auto link = std::make_shared<ScriptedLink>("udp", HVXLinkStateConnected, 28);
  fixed->fileLinkForDeviceIDLinkKey(link, kLinkManagerDefaultKey, kHVXLinkLocalUDPKey);
  // The map has to be in place before the connect callback below, since the destinations announced
  // after that callback are taken from it.
  fixed->setDestinationMapForTesting(hvx::links::HVXLinkManagerParseDestinationMap(
      *settings.fixedInterfaceDestination, settings.fixedInterface));
  fixed->linkDidConnectForDeviceUniqueIDCbuuid(link, std::nullopt, kLinkManagerDefaultKey);
  // Test mode reports the default device as locally connected.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect}));
  // Both destinations are marked as always connected at once, in the order of the settings, while
  // the owner hears of them only after the delay.
  EXPECT_EQ(proximity_->alwaysConnected, (std::vector<std::string>{"peer-1", "peer-2"}));
  // The two steps put the clock just before and then at 3 seconds, so an early announcement and a
  // late one would both fail.
  engine_.advance(2.9);
  EXPECT_TRUE(takeEvents().empty());
  engine_.advance(0.1);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner connect peer-1", "owner connect peer-2"}));
}

using LinkManagerManagerEventsTest = LinkManagerFixture;

// A loss of nearness is reported after 10 seconds and only if the link is still away. The first
// drop is mended at 5 seconds, and the clock then runs to the moment the report would have been
// due. The return itself is silent as well, because the reported state never left 1.
TEST_F(LinkManagerManagerEventsTest, AShortBluetoothDropReportsNoNearbyChangeALongOneExactlyOne) {
  auto bt = std::make_shared<ScriptedLink>("bt", HVXLinkStateConnected, 10);
  bt->setCbuuid(kLinkManagerDefaultKey);
  manager_->adoptManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"nearby 1"}));

  // Down and back within 10 s.
  manager_->dropManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  engine_.advance(5);
  manager_->adoptManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  engine_.advance(5);
  EXPECT_TRUE(takeReports().empty());

  // Down for good: one report, 10 s after the loss.
  manager_->dropManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  engine_.advance(9.9);
  EXPECT_TRUE(takeReports().empty());
  engine_.advance(0.1);
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"nearby 0"}));
  // A further 30 seconds shows that the timer does not repeat.
  engine_.advance(30);
  EXPECT_TRUE(takeReports().empty());
}

// A loss held back for a handshake must not stay hidden for good. The 10 second timer that reports
// the missing nearness also sends the withheld "connectivity 0" and clears the mark.
TEST_F(LinkManagerManagerEventsTest, TheTimerSendsALossHeldBackForAHandshake) {
  manager_->setHandshakeHookForTesting([](bool, bool) { return true; });
  auto bt = std::make_shared<ScriptedLink>("bt", HVXLinkStateConnected, 10);
  bt->setCbuuid(kLinkManagerDefaultKey);
  manager_->adoptManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  // Adopting the link makes the device nearby; the connect callback is what makes it locally
  // connected. Both are needed, or there would be no connectivity to lose below.
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(bt, std::nullopt, kLinkManagerDefaultKey);
  takeReports();
  manager_->dropManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"cloud 0"}));
  ASSERT_TRUE(manager_->hasDelayedNoConnectivityNotification());
  engine_.advance(10);
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"nearby 0", "connectivity 0", "cloud 0"}));
  EXPECT_FALSE(manager_->hasDelayedNoConnectivityNotification());
}

TEST_F(LinkManagerManagerEventsTest, PowerOffRemovesOnlyThatRadiosLinksOfEveryDevice) {
  auto btDefault = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
  auto btPeer = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  auto lePeer = addLink(kLinkManagerPeerA, kHVXLinkBTLEKey, 20);
  auto udpPeer = addLink(kLinkManagerPeerA, kHVXLinkLocalUDPKey, 28);

  manager_->managerDidPowerStateChange(static_cast<::HVXRZLinkManager&>(*proximity_), true);
  // A power change to on must leave the links alone, so this half runs first, with all of them
  // still filed. The queue is run before looking, so that posted work has had its chance.
  engine_.runReady();
  EXPECT_TRUE(manager_->linkForDeviceIDLinkKey(kLinkManagerPeerA, kHVXLinkBTLEKey));

  manager_->managerDidPowerStateChange(static_cast<::HVXRZLinkManager&>(*proximity_), false);
  engine_.runReady();
  EXPECT_FALSE(manager_->linkForDeviceIDLinkKey(kLinkManagerPeerA, kHVXLinkBTLEKey));
  EXPECT_EQ(lePeer->invalidations, 1);
  EXPECT_TRUE(manager_->linkForDeviceIDLinkKey(kLinkManagerPeerA, kHVXLinkBTKey));

  // The Bluetooth links of both devices go, and here they are gone when the call returns, without
  // a run of the queue. The peer is left with the UDP link, which becomes its current one.
  manager_->radioPoweredOffForLinkKey(kHVXLinkBTKey);
  EXPECT_FALSE(manager_->linkForDeviceIDLinkKey(kLinkManagerPeerA, kHVXLinkBTKey));
  EXPECT_FALSE(manager_->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkBTKey));
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerPeerA), udpPeer);
  EXPECT_FALSE(manager_->isDefaultDeviceNearby());
}

TEST_F(LinkManagerManagerEventsTest, APairedDeviceChangeDropsBluetoothAndLeavesPreferMode) {
  auto bt = std::make_shared<ScriptedLink>("bt", HVXLinkStateConnected, 10);
  bt->setCbuuid(kLinkManagerDefaultKey);
  manager_->adoptManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(bt, std::nullopt, kLinkManagerDefaultKey);
  manager_->setPreferInfraWiFiModeForTesting(true);
  takeReports();
  takeEvents();

  // Unlike a dropped link, a changed paired device is reported without waiting: the clock is not
  // moved, yet "nearby 0" is already the first report. No loss is left pending either.
  manager_->classicPairedDeviceChanged();
  EXPECT_FALSE(manager_->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkBTKey));
  EXPECT_FALSE(manager_->doesDefaultDevicePreferInfraWiFi());
  EXPECT_FALSE(manager_->hasDelayedNoConnectivityNotification());
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceDisconnect}));
  const std::vector<std::string> reports = takeReports();
  EXPECT_EQ(reports.front(), "nearby 0");
  // The reports in between are left open. The test fixes that "nearby 0" comes first and that the
  // local loss is among them.
  EXPECT_NE(std::find(reports.begin(), reports.end(), "connectivity 0"), reports.end());
  EXPECT_EQ(controller_->connectionEnables, (std::vector<bool>{false}));
}

// The callbacks count, not the state of the link, which stays at connecting throughout and is not
// filed. A failed connect is handled like a disconnect: it takes back the "cloud 1" reported
// before and tells the owner.
TEST_F(LinkManagerManagerEventsTest, CloudCallbacksActOnlyForTheDefaultDevice) {
  auto global = std::make_shared<ScriptedGlobalLink>(HVXLinkStateConnecting, 28, HVXLinkTypeTrexaWiFi);
  global->setCbuuid(kLinkManagerPeerA);
  manager_->linkDidConnectOverCloudCbuuid(global, std::nullopt, kLinkManagerPeerA);
  manager_->linkDidDisconnectOverCloudCbuuid(global, std::nullopt, kLinkManagerPeerA);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(takeReports().empty());

  global->setCbuuid(kLinkManagerDefaultKey);
  manager_->linkDidConnectOverCloudCbuuid(global, std::nullopt, kLinkManagerDefaultKey);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceConnect}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"cloud 1"}));
  manager_->linkDidFailToConnectOverCloudCbuuid(global, std::nullopt, kLinkManagerDefaultKey);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{kDefaultDeviceDisconnect}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"cloud 0"}));
}

using LinkManagerWiFiTest = LinkManagerFixture;

TEST_F(LinkManagerWiFiTest, BringUpRegistersOnTheMainQueueAndBringDownUndoesIt) {
  manager_->_bringUpWiFi(true);
  // The manager's own flag changes inside the call, while the two registrations wait for the main
  // queue. The flag alone therefore does not prove that Wi-Fi has been registered yet.
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
  EXPECT_TRUE(wifi_->wowClients().empty());  // posted, not yet run
  engine_.runReady();
  EXPECT_EQ(wifi_->wowClients(), (std::set<std::string>{"HVXLinkManager"}));
  EXPECT_EQ(wifi_->autoAssociationTokens(), (std::set<std::string>{"HVXLinkManager_WiFi"}));
  manager_->_bringUpWiFi(false);
  engine_.runReady();
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
  EXPECT_TRUE(wifi_->wowClients().empty());
  EXPECT_TRUE(wifi_->autoAssociationTokens().empty());
}

// During a call a bring-down only leaves a mark and Wi-Fi stays up. A later bring-up withdraws
// that mark, so the wish to go down must be stated again after the call, which the last part does.
TEST_F(LinkManagerWiFiTest, APhoneCallDefersTheBringDownUntilABringUpClearsIt) {
  manager_->_bringUpWiFi(true);
  manager_->setIsDefaultDeviceOnPhoneCallForTesting(true);
  manager_->_bringUpWiFi(false);
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
  EXPECT_TRUE(manager_->shouldBringWiFiDown());
  manager_->_bringUpWiFi(true);
  EXPECT_FALSE(manager_->shouldBringWiFiDown());
  manager_->setIsDefaultDeviceOnPhoneCallForTesting(false);
  manager_->_bringUpWiFi(false);
  engine_.runReady();
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
  EXPECT_TRUE(wifi_->autoAssociationTokens().empty());
}

// The global link holds Wi-Fi up against the automatic bring-down from the move to Bluetooth and
// against an explicit one. The next test makes the same move without it and loses Wi-Fi.
TEST_F(LinkManagerWiFiTest, TheGlobalLinkKeepsWiFiUpWhateverTheLinkType) {
  manager_->_bringUpWiFi(true);
  manager_->setIsGlobalLinkBroughtUpForTesting(true);
  // On Bluetooth (type 1) the move brings Wi-Fi down, which the global link defers.
  addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
  ASSERT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeFluxar);
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
  manager_->_bringUpWiFi(false);
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
  // Once the global link is down, the next bring-down goes through.
  manager_->setIsGlobalLinkBroughtUpForTesting(false);
  manager_->_bringUpWiFi(false);
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
  engine_.runReady();
}

// No bring-down is called here: choosing the Bluetooth link does it. The flag falls within
// addLink(), the registration once the queue has run.
TEST_F(LinkManagerWiFiTest, MovingToBluetoothLetsWiFiGo) {
  manager_->_bringUpWiFi(true);
  addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 10);
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
  engine_.runReady();
  EXPECT_TRUE(wifi_->wowClients().empty());
}
