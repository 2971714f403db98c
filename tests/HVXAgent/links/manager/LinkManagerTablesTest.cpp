/*
 * Checks how the link manager chooses a peer's current link, tells its delegates about changes,
 * and routes, drops and counts packets. The selection rule and the destination parser are called
 * directly on tables of cases, while the other tests drive the fixture's manager. There a test
 * files links, which makes one current, then sends or removes and reads what the scripted links
 * and the recorders kept. Buffer ownership runs through the send tests: a sent buffer is used up
 * by the send unless it is marked caller-owned, in which case the test releases it. Since
 * takeEvents() empties the record, each comparison covers just the steps since the one before.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using hvx::test::linkmanager::kLinkManagerDefaultKey;
using hvx::test::linkmanager::kLinkManagerPeerA;
using hvx::test::linkmanager::LinkManagerFixture;
using hvx::test::linkmanager::ScriptedGlobalLink;
using hvx::test::linkmanager::ScriptedLink;

namespace {

// The key serves both as the table key and as the link's name, so the winner can be recognised by
// its linkTypeString().
struct BestLinkCandidate {
  std::string key;
  HVXLinkState state;
  uint64_t overhead;
};

// An expectedKey of nullopt means that no link may be chosen.
struct BestLinkCase {
  const char* name;
  std::vector<BestLinkCandidate> links;
  std::optional<std::string> expectedKey;
};

}  // namespace

// A link must be connected and have the smallest overhead, and a later link has to be strictly
// better to win. With 40 and 28 the second is taken, and with 28 twice the first one met stays.
// State comes before overhead: a suspended link at 10 and a connecting one at 5 both lose to a
// connected one at 48.
TEST(LinkManagerBestLinkRule, PicksTheConnectedLinkOfSmallestOverheadFirstAmongEquals) {
  const std::vector<BestLinkCase> cases = {
      {"empty table", {}, std::nullopt},
      {"overhead 255 is never chosen", {{"HVXLinkBTKey", HVXLinkStateConnected, 255}}, std::nullopt},
      {"smallest overhead wins",
       {{"HVXLinkBTKey", HVXLinkStateConnected, 40}, {"HVXLinkLocalUDPKey", HVXLinkStateConnected, 28}},
       "HVXLinkLocalUDPKey"},
      {"equal overheads: the first in the walk",
       {{"HVXLinkBTKey", HVXLinkStateConnected, 28}, {"HVXLinkLocalUDPKey", HVXLinkStateConnected, 28}},
       "HVXLinkBTKey"},
      {"only state 4 counts",
       {{"HVXLinkBTKey", HVXLinkStateSuspended, 10},
        {"HVXLinkGlobalKey", HVXLinkStateConnecting, 5},
        {"HVXLinkLocalUDPKey", HVXLinkStateConnected, 48}},
       "HVXLinkLocalUDPKey"},
      {"nothing connected", {{"HVXLinkBTKey", HVXLinkStateDisconnected, 10}}, std::nullopt},
  };
  for (const BestLinkCase& c : cases) {
    hvx::links::HVXLinkManager::LinkTable table;
    for (const BestLinkCandidate& candidate : c.links) {
      table[candidate.key] = std::make_shared<ScriptedLink>(candidate.key, candidate.state, candidate.overhead);
    }
    // The rule needs nothing but the table, so it is called without a manager, and no delegate or
    // timer takes part.
    std::shared_ptr<HVXLink> best = hvx::links::HVXLinkManager::_selectBestLink(&table);
    // A null result is turned into nullopt, so "none chosen" and "wrong one chosen" are told apart
    // in one comparison.
    EXPECT_EQ(best ? std::optional<std::string>(best->linkTypeString()) : std::nullopt, c.expectedKey) << c.name;
  }
  // A peer without a table is passed as null and gives the same answer as an empty table.
  EXPECT_EQ(hvx::links::HVXLinkManager::_selectBestLink(nullptr), nullptr);
}

using LinkManagerReselectionTest = LinkManagerFixture;

// The owner hears "disconnect" when a peer loses its last link, and a change between two links
// shows up as another "connect". An owner must therefore accept repeated connects for one peer
// without a disconnect between them.
TEST_F(LinkManagerReselectionTest, ASwitchSendsASecondConnectAndNoDisconnect) {
  auto udp = addLink(kLinkManagerPeerA, kHVXLinkLocalUDPKey, 28);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner connect " + kLinkManagerPeerA}));

  // Overhead 10 beats 28, so the new link takes over at once while the UDP link stays filed as the
  // fallback used below.
  auto bt = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerPeerA), bt);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner connect " + kLinkManagerPeerA}));

  // The better link goes: back to the UDP link, again as a connect.
  manager_->linkDidDisconnectForDeviceUniqueIDCbuuid(bt, std::nullopt, kLinkManagerPeerA);
  EXPECT_EQ(bt->invalidations, 1);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerPeerA), udp);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner connect " + kLinkManagerPeerA}));

  // No link is left to fall back on, so this time the owner is told of a disconnect.
  manager_->linkDidDisconnectForDeviceUniqueIDCbuuid(udp, std::nullopt, kLinkManagerPeerA);
  EXPECT_FALSE(manager_->isConnectedToDeviceID(kLinkManagerPeerA));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner disconnect " + kLinkManagerPeerA}));
  // The peer's table stays, empty.
  EXPECT_TRUE(manager_->hasTableForDeviceID(kLinkManagerPeerA));
}

// A link with an alternate delegate reports there instead of to the owner, whose record stays
// empty. Removing all links also drops the peer's table, unlike the loss of the last link through
// a disconnect, which leaves an empty one.
TEST_F(LinkManagerReselectionTest, AnAlternateDelegateHearsItsLinksConnectAndDisconnect) {
  auto alternate = std::make_shared<hvx::test::linkmanager::RecordingLinkOwner>("alternate");
  auto link = std::make_shared<ScriptedLink>("session", HVXLinkStateConnected, 28);
  // Set before the link is filed and connected, so that the first event already goes to the
  // alternate. The link holds it weakly, and the local shared_ptr keeps it alive for the test.
  link->setAlternateDelegate(alternate);
  manager_->fileLinkForDeviceIDLinkKey(link, "session-1", kHVXLinkGlobalKey);
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(link, std::nullopt, "session-1");
  manager_->_removeAllLinksForDeviceID("session-1");
  EXPECT_EQ(alternate->events, (std::vector<std::string>{"alternate connect session-1", "alternate disconnect session-1"}));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_FALSE(manager_->hasTableForDeviceID("session-1"));
  EXPECT_EQ(link->invalidations, 1);
}

// The given link guards against a late removal: if another link is filed under the key by then,
// that one stays filed, current and valid.
TEST_F(LinkManagerReselectionTest, RemovalChecksTheLinkItWasGiven) {
  auto link = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  auto stranger = std::make_shared<ScriptedLink>("other", HVXLinkStateConnected, 10);
  manager_->_removeLinkForDeviceIDLinkKeyVerifyWithLink(kLinkManagerPeerA, kHVXLinkBTKey, stranger);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerPeerA), link);
  EXPECT_EQ(link->invalidations, 0);
  // With no link to check, whatever is filed under the key goes.
  manager_->_removeLinkForDeviceIDLinkKeyVerifyWithLink(kLinkManagerPeerA, kHVXLinkBTKey, nullptr);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerPeerA), nullptr);
  EXPECT_EQ(link->invalidations, 1);
}

// A peer has one place per key, so the second link takes it over. The first is invalidated exactly
// once, and the new one becomes current although its overhead is no better.
TEST_F(LinkManagerReselectionTest, FilingASecondLinkOfOneKindReplacesAndInvalidatesTheFirst) {
  auto first = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  auto second = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  EXPECT_EQ(first->invalidations, 1);
  EXPECT_EQ(manager_->linkForDeviceIDLinkKey(kLinkManagerPeerA, kHVXLinkBTKey), second);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerPeerA), second);
}

using LinkManagerSendPathTest = LinkManagerFixture;

// The flush looks for the Bluetooth link by its key. Here that is also the current link, while the
// default device has just a UDP link and shows that the flush does not fall back to another kind.
TEST_F(LinkManagerSendPathTest, AFlushGoesToThePeersBluetoothLinkOnly) {
  auto bt = addLink(kLinkManagerPeerA, kHVXLinkBTKey, 10);
  auto udp = addLink(kLinkManagerPeerA, kHVXLinkLocalUDPKey, 28);
  manager_->flushBufferToDeviceUniqueIDCbuuid(1, std::nullopt, kLinkManagerPeerA);
  manager_->flushBufferToDeviceUniqueIDCbuuid(0, std::nullopt, kLinkManagerPeerA);
  // No peer named, or a peer without a Bluetooth link: nothing to flush.
  manager_->flushBufferToDeviceUniqueIDCbuuid(0, std::nullopt, std::nullopt);
  addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);
  manager_->flushBufferToDeviceUniqueIDCbuuid(0, std::nullopt, kLinkManagerDefaultKey);
  // The values are the directions passed on, in call order. The two later calls add nothing.
  EXPECT_EQ(bt->flushes, (std::vector<int>{1, 0}));
  EXPECT_TRUE(udp->flushes.empty());
}

// Both success results count as sent and a full buffer counts as dropped: 100 + 50 = 150 bytes in
// 2 packets, with the 70 bytes left out. The link was still handed all three.
TEST_F(LinkManagerSendPathTest, SendsOverTheCurrentLinkAndCountsEveryResult) {
  auto link = addLink(kLinkManagerPeerA, kHVXLinkLocalUDPKey, 28);
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1, 100), std::nullopt, kLinkManagerPeerA),
            HVXLinkSendResultSuccess);
  link->result = HVXLinkSendResultSuccessWait;
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1, 50), std::nullopt, kLinkManagerPeerA),
            HVXLinkSendResultSuccessWait);
  link->result = HVXLinkSendResultBufferFull;
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1, 70), std::nullopt, kLinkManagerPeerA),
            HVXLinkSendResultBufferFull);
  EXPECT_EQ(link->sends.size(), 3u);
  EXPECT_EQ(manager_->totalBytesSent(), 150u);
  EXPECT_EQ(manager_->totalPacketsSent(), 2u);
  EXPECT_EQ(manager_->totalPacketsDropped(), 1u);
}

// Three sends without a link give three drops but one connect request, for the named peer. Neither
// the default device nor a missing ID leads to a request.
TEST_F(LinkManagerSendPathTest, WithoutALinkOnlyOtherPeersAskProximityToConnect) {
  // Buffers the manager drops are released (the leak check sees any that is not) unless the
  // caller owns them (a release would be a double free below).
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1), std::nullopt, kLinkManagerPeerA),
            HVXLinkSendResultNotConnected);
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1), std::nullopt, kLinkManagerDefaultKey),
            HVXLinkSendResultNotConnected);
  HVXLinkPacketBuffer* owned = packet(1);
  // The mark has to be set before the send, because an unmarked buffer is already released when
  // the call returns.
  owned->callerOwned = 1;
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(owned, std::nullopt, std::nullopt),
            HVXLinkSendResultNotConnected);
  HVXLinkPacketBufferRelease(owned);
  EXPECT_EQ(proximity_->connectRequests, (std::vector<std::string>{kLinkManagerPeerA}));
  EXPECT_EQ(manager_->totalPacketsDropped(), 3u);
}

TEST_F(LinkManagerSendPathTest, AKnownLinkThatIsNotConnectedDropsThePacket) {
  auto link = addLink(kLinkManagerPeerA, kHVXLinkLocalUDPKey, 28);
  // setState changes the link without telling the manager, so the link stays current and the send
  // itself has to notice the state.
  link->setState(HVXLinkStateConnecting);
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1), std::nullopt, kLinkManagerPeerA),
            HVXLinkSendResultNotConnected);
  EXPECT_TRUE(link->sends.empty());
  EXPECT_EQ(manager_->totalPacketsDropped(), 1u);
  // The drop asks for the peer's link to be started: its current link is no LE link.
  EXPECT_EQ(proximity_->connectRequests, (std::vector<std::string>{kLinkManagerPeerA}));
}

// Over the two relay types, default-device packets pass only when marked cloudEnabled. The plain
// one is answered with "not connected" although the link is up, and it never reaches the link.
TEST_F(LinkManagerSendPathTest, RelayLinkTypesDropDefaultDeviceTrafficThatIsNotCloudEnabled) {
  for (HVXLinkType type : {HVXLinkTypeTrexaWiFi, HVXLinkTypeTrexaWWAN}) {
    auto global = std::make_shared<ScriptedGlobalLink>(HVXLinkStateConnected, 28, type);
    manager_->fileLinkForDeviceIDLinkKey(global, kLinkManagerDefaultKey, kHVXLinkGlobalKey);
    manager_->linkDidConnectForDeviceUniqueIDCbuuid(global, std::nullopt, kLinkManagerDefaultKey);
    ASSERT_EQ(manager_->currentDefaultDeviceLinkType(), type);

    HVXLinkPacketBuffer* plain = packet(1);
    plain->defaultPairedDevice = 1;
    EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(plain, std::nullopt, kLinkManagerDefaultKey),
              HVXLinkSendResultNotConnected)
        << type;
    HVXLinkPacketBuffer* cloud = packet(2);
    cloud->defaultPairedDevice = 1;
    cloud->cloudEnabled = 1;
    EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(cloud, std::nullopt, kLinkManagerDefaultKey),
              HVXLinkSendResultSuccess)
        << type;
    ASSERT_EQ(global->sends.size(), 1u) << type;
    // The packets start with 1 and 2, so this proves that the one that got through is the
    // cloud-enabled one.
    EXPECT_EQ(global->sends[0].firstByte, 2);
    // Clears the table so that the second link type starts without the first one's link.
    manager_->_removeAllLinksForDeviceID(kLinkManagerDefaultKey);
  }
}

// With the default device on Wi-Fi, cloud-enabled packets go to the global link although the UDP
// link is current. Control-channel packets also go as a copy over the UDP link, and one success
// out of the two is enough: HostDown with Success gives Success, and SuccessWait with BufferFull
// gives SuccessWait.
TEST_F(LinkManagerSendPathTest, CloudControlTrafficOnWiFiGoesOverTheGlobalLinkAndACopyOverTheCurrentLink) {
  auto udp = addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);
  ASSERT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeInfraWifi);
  // The global link is filed but not better than the UDP link, so the UDP link stays current.
  auto global = std::make_shared<ScriptedGlobalLink>(HVXLinkStateConnected, 32, HVXLinkTypeTrexaWiFi);
  manager_->fileLinkForDeviceIDLinkKey(global, kLinkManagerDefaultKey, kHVXLinkGlobalKey);
  ASSERT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), udp);

  struct CloudCase {
    bool controlChannel;
    bool callerOwned;
    HVXLinkSendResult globalResult;
    HVXLinkSendResult udpResult;
    size_t udpSends;
    HVXLinkSendResult expected;
  };
  const std::vector<CloudCase> cases = {
      {false, false, HVXLinkSendResultSuccess, HVXLinkSendResultSuccess, 0, HVXLinkSendResultSuccess},
      {true, false, HVXLinkSendResultSuccess, HVXLinkSendResultSuccess, 1, HVXLinkSendResultSuccess},
      // The copy's success stands for the whole send.
      {true, false, HVXLinkSendResultHostDown, HVXLinkSendResultSuccess, 1, HVXLinkSendResultSuccess},
      {true, false, HVXLinkSendResultSuccessWait, HVXLinkSendResultBufferFull, 1, HVXLinkSendResultSuccessWait},
      // A caller-owned original stays the caller's; the copy is the manager's to release.
      {true, true, HVXLinkSendResultSuccess, HVXLinkSendResultSuccess, 1, HVXLinkSendResultSuccess},
  };
  for (const CloudCase& c : cases) {
    // The links are shared by the cases, so their records are emptied for the counts below to
    // belong to one case.
    global->sends.clear();
    udp->sends.clear();
    global->result = c.globalResult;
    udp->result = c.udpResult;
    HVXLinkPacketBuffer* buffer = packet(7);
    buffer->defaultPairedDevice = 1;
    buffer->cloudEnabled = 1;
    buffer->controlChannel = c.controlChannel;
    buffer->callerOwned = c.callerOwned;
    EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, kLinkManagerDefaultKey),
              c.expected);
    EXPECT_EQ(global->sends.size(), 1u);
    // Fatal on purpose, as the next lines index the first send.
    ASSERT_EQ(udp->sends.size(), c.udpSends);
    if (c.udpSends) {
      EXPECT_EQ(udp->sends[0].firstByte, 7);
      // Holds in the caller-owned case too: the copy does not take over the mark, so the link
      // releases it like any other buffer.
      EXPECT_FALSE(udp->sends[0].callerOwned);
    }
    // In the other cases the global link has already released the buffer, and a second release
    // here would be a double free.
    if (c.callerOwned) HVXLinkPacketBufferRelease(buffer);
  }
  // Each send of the copy counts too.
  EXPECT_EQ(manager_->totalPacketsSent() + manager_->totalPacketsDropped(), 9u);

  // Not cloud-enabled, or the global link not connected: the current link alone.
  global->setState(HVXLinkStateConnecting);
  global->sends.clear();
  udp->sends.clear();
  HVXLinkPacketBuffer* buffer = packet(8);
  buffer->defaultPairedDevice = 1;
  buffer->cloudEnabled = 1;
  // This packet would get a copy if the global link were connected. Now there is a single send,
  // over the UDP link and not doubled there.
  buffer->controlChannel = 1;
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, kLinkManagerDefaultKey),
            HVXLinkSendResultSuccess);
  EXPECT_TRUE(global->sends.empty());
  EXPECT_EQ(udp->sends.size(), 1u);
}

// The default device's UDP link sets up the Wi-Fi case, but the packet is for a session whose
// current link is the global link itself. The original and its copy would take the same link, so
// no copy is made even for control-channel traffic.
TEST_F(LinkManagerSendPathTest, CloudTrafficWhoseGlobalLinkIsTheCurrentLinkGoesOnce) {
  addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);
  auto global = std::make_shared<ScriptedGlobalLink>(HVXLinkStateConnected, 28, HVXLinkTypeTrexaWiFi);
  global->setCbuuid("session-2");
  manager_->fileLinkForDeviceIDLinkKey(global, "session-2", kHVXLinkGlobalKey);
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(global, std::nullopt, "session-2");
  HVXLinkPacketBuffer* buffer = packet(9);
  buffer->defaultPairedDevice = 1;
  buffer->cloudEnabled = 1;
  buffer->controlChannel = 1;
  EXPECT_EQ(manager_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, "session-2"),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(global->sends.size(), 1u);
}

// In this mode both a peer named in the destination and the default device get the same answer
// while no link exists. Both packets count as dropped, and the caller-owned one is left for the
// test to release.
TEST_F(LinkManagerSendPathTest, TheFixedPathWithoutACurrentLinkAnswersNotConnected) {
  hvx::links::HVXLinkManagerSettings settings;
  settings.isInternalInstall = true;
  settings.fixedInterface = "lo";
  settings.fixedInterfaceDestination = "peer=127.0.0.1";
  // Not started: no fixed link exists yet.
  auto fixed = makeManager(settings);
  ASSERT_TRUE(fixed->hasFixedDestination());
  EXPECT_EQ(fixed->sendPacketBufferToDeviceUniqueIDCbuuid(packet(1), std::nullopt, std::string("peer")),
            HVXLinkSendResultNotConnected);
  HVXLinkPacketBuffer* owned = packet(1);
  owned->callerOwned = 1;
  EXPECT_EQ(fixed->sendPacketBufferToDeviceUniqueIDCbuuid(owned, std::nullopt, kLinkManagerDefaultKey),
            HVXLinkSendResultNotConnected);
  HVXLinkPacketBufferRelease(owned);
  EXPECT_EQ(fixed->totalPacketsDropped(), 2u);
}

// Entries are split at "/" and each needs exactly one "=" and a valid address. So "b" (no
// address), "c=1=2" (two signs) and "d=not-an-address" are skipped without spoiling the rest, and
// the trailing "/" adds no entry. No port is written in the text, so each kept address gets 49888.
TEST(LinkManagerDestinationMap, ParsesEntriesAndSkipsMalformedOnes) {
  auto map = hvx::links::HVXLinkManagerParseDestinationMap("a=10.0.0.1/b/c=1=2/d=not-an-address/e=fe80::1/", "lo");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").description(), "10.0.0.1:49888");
  EXPECT_EQ(map.at("e").family(), AF_INET6);
  EXPECT_EQ(map.at("e").saPortHostOrder(), 49888);
}
