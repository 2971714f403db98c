// The tunnel controller's control of the paired device and of nearby devices' links, on the
// test engine with scripted links and recording neighbours.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

using namespace hvx::test::linkmanager;

namespace {

// The tests pair the first id and use the second as a replacement or as an unrelated device. The
// two must differ, because asking for an equal id counts as a repeat of the same pairing.
constexpr const char* kPairingFirstUUID = "11111111-2222-4333-8444-555555555555";
constexpr const char* kPairingSecondUUID = "66666666-7777-4888-8999-AAAAAAAAAAAA";

// A fresh root, so that no paired device is stored and the preferences written stay the test's.
class LinkManagerPairingTest : public LinkManagerFixture {
 protected:
  // A failed assertion here returns before the base set-up, and gtest then skips the test body but
  // still runs TearDown, which copes with an empty manager_.
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    LinkManagerFixture::SetUp();
    // Each handshake becomes two characters: "W" when Wi-Fi is wanted and "I" when it is to happen
    // immediately, with "-" for no. A request for Wi-Fi at once is therefore "WI", and one with
    // neither is "--". The hook captures this fixture, so the manager holding it has to go before
    // handshakes_ does; TearDown sees to that.
    manager_->setHandshakeHookForTesting([this](bool wantsWiFi, bool immediately) {
      handshakes_.push_back(std::string(wantsWiFi ? "W" : "-") + (immediately ? "I" : "-"));
      return true;
    });
  }
  // The manager is released while the engine and the recording neighbours still exist. The engine
  // then runs whatever is still queued, and only after that does the base fixture take its own
  // state down.
  void TearDown() override {
    manager_.reset();
    engine_.runReady();
    LinkManagerFixture::TearDown();
  }

  hvx::test::TemporaryRoot root_{"hvx-lm-pairing"};
  std::vector<std::string> handshakes_;
};

TEST_F(LinkManagerPairingTest, TheFirstPairingMakesTheBluetoothManagerWithoutTellingTheController) {
  ASSERT_FALSE(manager_->hasBTLinkManager());
  manager_->addPairedDevice(kPairingFirstUUID);
  ASSERT_TRUE(manager_->hasBTLinkManager());
  // Read before the queue has run: a Bluetooth manager made by the first pairing has its device
  // from the start. A change of device on an existing manager is taken on the queue instead.
  EXPECT_EQ(manager_->btLinkManager()->pairedDevice(), std::optional<std::string>(kPairingFirstUUID));
  engine_.runReady();
  // Checked after the queue has run, so that a report posted by the pairing would be caught too.
  EXPECT_TRUE(controller_->connectionEnables.empty());
}

TEST_F(LinkManagerPairingTest, TheSameDeviceAgainChangesNothingAnotherOneDropsTheOldLinksFirst) {
  manager_->addPairedDevice(kPairingFirstUUID);
  engine_.runReady();  // the Bluetooth manager starts (on a host without radio: powered off)
  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
  auto udp = addLink(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey, 28);

  manager_->addPairedDevice(kPairingFirstUUID);
  // If the repeated request had been treated as a new pairing, the links would have been dropped
  // and there would be no current link here.
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), bt);
  engine_.runReady();
  EXPECT_TRUE(controller_->connectionEnables.empty());

  manager_->addPairedDevice(kPairingSecondUUID);
  // The old links go within the call itself, before the engine runs, so the new device cannot
  // inherit them. One invalidation for each of the two links gives 1 + 1 = 2.
  EXPECT_FALSE(manager_->hasTableForDeviceID(kLinkManagerDefaultKey));
  EXPECT_EQ(bt->invalidations + udp->invalidations, 2);
  engine_.runReady();
  // Enabled for the new device first (the Bluetooth manager's own change report may follow).
  ASSERT_FALSE(controller_->connectionEnables.empty());
  EXPECT_TRUE(controller_->connectionEnables.front());
  // This holds only because the engine ran above: the existing Bluetooth manager stays and takes
  // its new device on its queue.
  EXPECT_EQ(manager_->btLinkManager()->pairedDevice(), std::optional<std::string>(kPairingSecondUUID));
}

// A uuid of nullopt asks for the deletion of whatever is paired. The deletes field drives all the
// expectations of the test: the Bluetooth manager, the link table, the invalidation and the
// report.
struct DeletePairedCase {
  const char* name;
  std::optional<std::string> uuid;
  bool deletes;
};

// gtest finds this by argument-dependent lookup, so it has to be in the namespace of the type.
// Failures then show the name of the case instead of its raw bytes.
void PrintTo(const DeletePairedCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerDeletePaired : public LinkManagerPairingTest,
                                public ::testing::WithParamInterface<DeletePairedCase> {};

TEST_P(LinkManagerDeletePaired, DeletesOnlyThePairedOneOrWhicheverForNone) {
  manager_->addPairedDevice(kPairingFirstUUID);
  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
  manager_->deletePairedDevice(GetParam().uuid);
  EXPECT_EQ(manager_->hasBTLinkManager(), !GetParam().deletes);
  // Links and Bluetooth manager go together. For "another device" both stay and the link has 0
  // invalidations; for the other two cases both are gone and it has 1.
  EXPECT_EQ(manager_->hasTableForDeviceID(kLinkManagerDefaultKey), !GetParam().deletes);
  EXPECT_EQ(bt->invalidations, GetParam().deletes ? 1 : 0);
  engine_.runReady();
  // A deletion is told as exactly one disable, {false}. The pairing above adds nothing to the
  // list, since a first pairing is not reported.
  EXPECT_EQ(controller_->connectionEnables, GetParam().deletes ? std::vector<bool>{false} : std::vector<bool>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkManagerDeletePaired,
                         ::testing::Values(DeletePairedCase{"another device", std::string(kPairingSecondUUID), false},
                                           DeletePairedCase{"the paired device", std::string(kPairingFirstUUID), true},
                                           DeletePairedCase{"none: whatever is paired", std::nullopt, true}));

// ---- requests that follow each other faster than the Bluetooth manager's queue ----

// One request of a pairing client, as the daemon forwards it, or a turn of the queues.
enum class PairingStep { setup, addFirst, addSecond, deleteSecond, run };

// Steps with no run between them reach the link manager before the engine has had a turn, which is
// how a case puts a request behind one that is still queued.
struct QueuedPairingCase {
  const char* name;
  std::vector<PairingStep> steps;
  std::optional<std::string> pairedAfter;  // the Bluetooth manager's device at the end; none: no manager
};

void PrintTo(const QueuedPairingCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerQueuedPairing : public LinkManagerPairingTest,
                                 public ::testing::WithParamInterface<QueuedPairingCase> {};

// Each request is judged against the one before it, not against what the Bluetooth manager's
// queue has carried out so far.
TEST_P(LinkManagerQueuedPairing, TheLastRequestWins) {
  for (const PairingStep step : GetParam().steps) {
    switch (step) {
      case PairingStep::setup:
        manager_->startLocalSetup();
        break;
      case PairingStep::addFirst:
        manager_->addPairedDevice(kPairingFirstUUID);
        break;
      case PairingStep::addSecond:
        manager_->addPairedDevice(kPairingSecondUUID);
        break;
      case PairingStep::deleteSecond:
        manager_->deletePairedDevice(std::string(kPairingSecondUUID));
        break;
      case PairingStep::run:
        engine_.runReady();
        break;
    }
  }
  // Lets the requests still queued after the last step finish, so that the settled state is
  // compared and not one in between.
  engine_.runReady();
  // After a deletion there is no Bluetooth manager to ask, hence the test before the call.
  const std::optional<std::string> paired =
      manager_->hasBTLinkManager() ? manager_->btLinkManager()->pairedDevice() : std::nullopt;
  EXPECT_EQ(paired, GetParam().pairedAfter);
}

using enum PairingStep;
// In the last case the Bluetooth manager has taken the first device and the second is still queued
// when its deletion arrives. Compared with the device taken, the deletion would look like one for
// another device and be ignored, leaving the second paired; compared with the last request it
// matches, and nothing stays paired. In the case before it, the same mistake would take the return
// to the first device for a repeat and end on the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerQueuedPairing,
    ::testing::Values(
        // A pairing client that asks again: each request is a local setup, then the device.
        QueuedPairingCase{"the same device again after a local setup",
                          {setup, addFirst, run, setup, addFirst},
                          std::string(kPairingFirstUUID)},
        QueuedPairingCase{"the same device again", {addFirst, run, addFirst}, std::string(kPairingFirstUUID)},
        QueuedPairingCase{"back to the first before the second was taken",
                          {addFirst, run, addSecond, addFirst},
                          std::string(kPairingFirstUUID)},
        QueuedPairingCase{"the device just asked for deleted", {addFirst, run, addSecond, deleteSecond}, std::nullopt}));

// ---- prefer-infrastructure-Wi-Fi mode ----

struct PreferRequestCase {
  const char* name;
  bool modeBefore;
  bool hasLocalAddress;
  bool onBluetooth;
  bool request;
  bool modeAfter;
  // In the two-character form written by the fixture's hook.
  std::vector<std::string> handshakes;
  std::vector<std::string> reports;  // to the delivery controller, after the setup's
};

void PrintTo(const PreferRequestCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerPreferRequest : public LinkManagerPairingTest,
                                 public ::testing::WithParamInterface<PreferRequestCase> {};

TEST_P(LinkManagerPreferRequest, EntersOnlyWithALocalAddress) {
  const PreferRequestCase& c = GetParam();
  if (c.onBluetooth) addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
  if (c.hasLocalAddress) manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText("192.0.2.10", 5000));
  // Sets the mode directly, without going through a request. What the preparation reported or
  // recorded is then discarded, so the expectations cover the one request below.
  manager_->setPreferInfraWiFiModeForTesting(c.modeBefore);
  takeReports();
  handshakes_.clear();
  manager_->setPreferInfraWiFi(c.request);
  EXPECT_EQ(manager_->doesDefaultDevicePreferInfraWiFi(), c.modeAfter);
  EXPECT_EQ(handshakes_, c.handshakes);
  EXPECT_EQ(takeReports(), c.reports);
}

// A request for the mode already in force does nothing, and neither does YES without a local
// address. A YES that enters the mode asks for the handshake "WI" whether or not Bluetooth is up,
// but the loss reports come only when there is a Bluetooth link to lose. NO in the mode, with no
// Bluetooth link, just clears it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerPreferRequest,
    ::testing::Values(
        PreferRequestCase{"YES without a local address", false, false, true, true, false, {}, {}},
        PreferRequestCase{"YES in the mode", true, true, true, true, true, {}, {}},
        PreferRequestCase{"NO outside the mode", false, true, true, false, false, {}, {}},
        // The loss is reported before the handshake with Wi-Fi starts at once.
        PreferRequestCase{"YES on Bluetooth", false, true, true, true, true, {"WI"}, {"connectivity 0", "cloud 0"}},
        PreferRequestCase{"YES off Bluetooth", false, true, false, true, true, {"WI"}, {}},
        PreferRequestCase{"NO in the mode", true, true, false, false, false, {}, {}}));

// ---- nearby devices' links ----

TEST_F(LinkManagerPairingTest, NearbyLinksAreStartedAndStoppedOnlyForNearbyDevices) {
  // No peer at all and the default key both fall outside the nearby devices. The stop passes true
  // for the proximity disconnect, so only the choice of peer can hold the request back.
  for (const std::optional<std::string>& peer : {std::optional<std::string>(), std::optional(kLinkManagerDefaultKey)}) {
    manager_->startLinkForDeviceUniqueIDCbuuid(std::nullopt, peer);
    manager_->stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(std::nullopt, peer, true);
  }
  EXPECT_TRUE(proximity_->connectRequests.empty());
  EXPECT_TRUE(proximity_->disconnectRequests.empty());

  manager_->startLinkForDeviceUniqueIDCbuuid(std::string("unique"), kLinkManagerPeerA);
  // The request carries the peer's key and not the "unique" id passed beside it.
  EXPECT_EQ(proximity_->connectRequests, (std::vector<std::string>{kLinkManagerPeerA}));
  auto le = addLink(kLinkManagerPeerA, kHVXLinkBTLEKey, 20);
  // With false the device's link and table go, but the proximity manager is not asked to
  // disconnect.
  manager_->stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(std::nullopt, kLinkManagerPeerA, false);
  EXPECT_EQ(le->invalidations, 1);
  EXPECT_FALSE(manager_->hasTableForDeviceID(kLinkManagerPeerA));
  EXPECT_TRUE(proximity_->disconnectRequests.empty());
  // The table is already gone, yet the disconnect request is still passed on: it does not depend
  // on a link being there.
  manager_->stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(std::nullopt, kLinkManagerPeerA, true);
  EXPECT_EQ(proximity_->disconnectRequests, (std::vector<std::string>{kLinkManagerPeerA}));
}

TEST_F(LinkManagerPairingTest, StoppingTheUDPGlobalLinkRemovesEveryLinkOfTheDevice) {
  auto le = addLink(kLinkManagerPeerA, kHVXLinkBTLEKey, 20);
  // The device's only link here is a Bluetooth LE one, which shows that the removal is not limited
  // to UDP links.
  manager_->stopUDPGlobalLinkForDevice(kLinkManagerPeerA);
  EXPECT_EQ(le->invalidations, 1);
  EXPECT_FALSE(manager_->hasTableForDeviceID(kLinkManagerPeerA));
  EXPECT_EQ(takeEvents().back(), "owner disconnect " + kLinkManagerPeerA);
}

// ---- forgetting everything ----

TEST_F(LinkManagerPairingTest, ObliterationForgetsTheDeviceSoTheNextStateIsReportedAfresh) {
  manager_->startLocalSetup();
  ASSERT_TRUE(manager_->hasBTLinkManager());
  // A local setup creates the Bluetooth manager before any device is known, with this placeholder
  // as its paired device.
  EXPECT_EQ(manager_->btLinkManager()->pairedDevice(), std::optional<std::string>("LOCAL-SETUP-STARTED"));
  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
  manager_->adoptManagerLinkForLinkKey(bt, kHVXLinkBTKey);
  manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText("192.0.2.10", 5000));
  manager_->setPreferInfraWiFiModeForTesting(true);
  manager_->setIsDefaultDeviceOnPhoneCallForTesting(true);
  // Emptied so that the reports read below are those of the obliteration alone.
  takeReports();
  takeEvents();

  manager_->obliterateConnectionInfo();
  EXPECT_FALSE(manager_->hasBTLinkManager());
  EXPECT_FALSE(manager_->hasTableForDeviceID(kLinkManagerDefaultKey));
  EXPECT_FALSE(manager_->localWiFiAddressUsedForDefaultDevice());
  EXPECT_FALSE(manager_->doesDefaultDevicePreferInfraWiFi());
  EXPECT_FALSE(manager_->mayBringUpWiFi());
  const std::vector<std::string> reports = takeReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "nearby 0");
  // Drops the events of the obliteration, because the comparison below expects exactly one event.
  takeEvents();

  // A Bluetooth link of the next pairing is told afresh.
  addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
  // Had the earlier connected state been kept, this link would be no change and the owner would
  // hear nothing.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner connect " + kLinkManagerDefaultKey}));
}

TEST_F(LinkManagerPairingTest, InFixedModeOnlyTheListedOperationsAct) {
  hvx::links::HVXLinkManagerSettings settings;
  settings.fixedInterface = "lo";
  settings.fixedInterfaceDestination = "192.0.2.1";
  // Replaces the fixture's manager, so the handshake hook from SetUp is not set on this one.
  manager_ = makeManager(settings);
  // The address does two jobs: without it the prefer request would be refused even outside fixed
  // mode, and its survival below shows that the obliteration did not act.
  manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText("192.0.2.10", 5000));
  manager_->addPairedDevice(kPairingFirstUUID);
  manager_->startLocalSetup();
  manager_->setPreferInfraWiFi(true);
  manager_->startLinkForDeviceUniqueIDCbuuid(std::nullopt, kLinkManagerPeerA);
  manager_->obliterateConnectionInfo();
  // Either the pairing or the local setup would have made a Bluetooth manager outside fixed mode.
  EXPECT_FALSE(manager_->hasBTLinkManager());
  EXPECT_FALSE(manager_->doesDefaultDevicePreferInfraWiFi());
  EXPECT_TRUE(manager_->localWiFiAddressUsedForDefaultDevice()) << "obliteration did nothing";
  EXPECT_TRUE(proximity_->connectRequests.empty());
  // The UDP global link's removal still acts.
  auto le = addLink(kLinkManagerPeerA, kHVXLinkBTLEKey, 20);
  manager_->stopUDPGlobalLinkForDevice(kLinkManagerPeerA);
  EXPECT_EQ(le->invalidations, 1);
}

}  // namespace
