// Two link managers in this process, each the other's paired device on a started hvx-radiod, on
// the test engine: the Bluetooth classic link becomes each one's current link for the paired
// device, its connectivity reaches the tunnel side and the delivery controller, the managers'
// commands cross it, a radio disconnect is told at once and the link comes back with the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"
#include "platform/radio/client/SimulatorRadio.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"
#include "tests/support/RadioServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

using namespace hvx::test::linkmanager;

namespace {

constexpr const char* kManagerRadiodA = "AAAAAAAA-0000-4000-8000-0000000000A1";
constexpr const char* kManagerRadiodB = "BBBBBBBB-0000-4000-8000-0000000000B2";
constexpr double kManagerRadiodWait = 10;  // real seconds for anything the simulator does

struct ManagerRadiodSide {
  std::shared_ptr<RecordingLinkOwner> owner;
  std::shared_ptr<hvx::links::HVXLinkManager> manager;

  bool heard(const std::string& event) const {
    return std::find(owner->events.begin(), owner->events.end(), event) != owner->events.end();
  }
  std::shared_ptr<HVXLink> bluetooth() const {
    return manager->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkBTKey);
  }
};

class LinkManagerRadiodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setTestBodyQueue(platform::transportQueue());  // the managers' queue
    ASSERT_TRUE(root_.ready());
    hvx::links::installLinkPreferencesManagerFactory();
    hvx::Instances::installForTesting<::HVXLinkDeliveryDelegate>(controller_);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(std::make_shared<RecordingProximityManager>());
    wifi_ = hvx::links::registerRecordingWiFiManager();
    ASSERT_TRUE(server_.start());
    a_ = makeSide(kManagerRadiodA, kManagerRadiodB);
    pairAgainBeforePeer(a_, kManagerRadiodB);
    b_ = makeSide(kManagerRadiodB, kManagerRadiodA);
  }
  // What A does once its pairing is under way and before B pairs (nothing by default).
  virtual void pairAgainBeforePeer(ManagerRadiodSide&, const std::string&) {}
  void TearDown() override {
    a_.manager.reset();
    b_.manager.reset();
    engine_.runReady();
    hvx::WeakLinkRegistry::shared()->unregisterClass(UTLWiFiManager::kLibraryName, UTLWiFiManager::kClassName);
    hvx::Instances::resetForTesting();
  }

  // A manager on its own device of the simulator, paired with `peer` as the tunnel pairs it.
  ManagerRadiodSide makeSide(const std::string& self, const std::string& peer) {
    ManagerRadiodSide side;
    side.owner = std::make_shared<RecordingLinkOwner>(self.substr(0, 1));
    hvx::links::HVXLinkManagerSettings settings;
    settings.withBluetoothClassic = false;  // nothing stored: pairing makes it
    settings.radio = platform::makeSimulatorRadio(platform::RadioConfiguration{server_.socketPath(), self});
    side.manager = hvx::links::HVXLinkManager::initWithDelegateSettings(side.owner, settings);
    side.manager->start();
    pairWith(side, peer);
    return side;
  }
  // How the side pairs with its peer: as the tunnel does, at once.
  virtual void pairWith(ManagerRadiodSide& side, const std::string& peer) { side.manager->addPairedDevice(peer); }
  bool waitFor(const std::function<bool()>& done) { return engine_.runUntil(done, kManagerRadiodWait); }
  size_t reportCount(const std::string& report) const {
    return static_cast<size_t>(std::count(controller_->reports.begin(), controller_->reports.end(), report));
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-lm-radiod"};
  hvx::test::RadioServerProcess server_{HVX_RADIOD};
  std::shared_ptr<hvx::links::testing::RecordingLinkDelivery> controller_ =
      std::make_shared<hvx::links::testing::RecordingLinkDelivery>();
  std::shared_ptr<hvx::links::RecordingWiFiManager> wifi_;
  ManagerRadiodSide a_, b_;
};

// A pairing client that asks A again while B has not paired yet: the daemon starts a local
// setup and adds B once more, both before A's Bluetooth manager takes them.
class LinkManagerRadiodRepeatedPairingTest : public LinkManagerRadiodTest {
 protected:
  void pairAgainBeforePeer(ManagerRadiodSide& side, const std::string& peer) override {
    // The first pairing's change of device is taken, and A asks for its connection.
    ASSERT_TRUE(waitFor([&] {
      const std::shared_ptr<hvx::links::HVXBTLinkManager>& bt = side.manager->btLinkManager();
      return bt && bt->pairedDevice() == peer && bt->isPipeConnectingOrConnectedForTesting();
    }));
    side.manager->startLocalSetup();
    side.manager->addPairedDevice(peer);
  }
};

// A daemon whose local setup's Bluetooth services are up (powered on, endpoint registered)
// before the device to pair with reaches its Bluetooth manager, on both sides.
class LinkManagerRadiodLateDeviceTest : public LinkManagerRadiodTest {
 protected:
  void pairWith(ManagerRadiodSide& side, const std::string& peer) override {
    side.manager->startLocalSetup();
    ASSERT_TRUE(waitFor([&] {
      const std::shared_ptr<hvx::links::HVXBTLinkManager>& bt = side.manager->btLinkManager();
      return bt && bt->isPoweredOn() && bt->pipeRegisteredForTesting();
    }));
    side.manager->addPairedDevice(peer);
  }
};

}  // namespace

TEST_F(LinkManagerRadiodLateDeviceTest, TheBluetoothLinkStillComesUpOnBothSides) {
  const std::string connect = " connect " + kLinkManagerDefaultKey;
  ASSERT_TRUE(waitFor([&] { return a_.heard("A" + connect) && b_.heard("B" + connect); }));
  EXPECT_TRUE(std::dynamic_pointer_cast<hvx::links::HVXBTLink>(b_.manager->currentLinkForDeviceID(kLinkManagerDefaultKey)));
}

TEST_F(LinkManagerRadiodRepeatedPairingTest, TheBluetoothLinkStillComesUpOnBothSides) {
  const std::string connect = " connect " + kLinkManagerDefaultKey;
  ASSERT_TRUE(waitFor([&] { return a_.heard("A" + connect) && b_.heard("B" + connect); }))
      << "A's Bluetooth manager is paired with "
      << a_.manager->btLinkManager()->pairedDevice().value_or("(none)");
  EXPECT_TRUE(std::dynamic_pointer_cast<hvx::links::HVXBTLink>(a_.manager->currentLinkForDeviceID(kLinkManagerDefaultKey)));
}

TEST_F(LinkManagerRadiodTest, TheBluetoothLinkBecomesCurrentAndADisconnectIsToldAtOnce) {
  const std::string connect = " connect " + kLinkManagerDefaultKey;
  const std::string disconnect = " disconnect " + kLinkManagerDefaultKey;
  ASSERT_TRUE(waitFor([&] { return a_.heard("A" + connect) && b_.heard("B" + connect); }));
  for (const ManagerRadiodSide* side : {&a_, &b_}) {
    EXPECT_TRUE(std::dynamic_pointer_cast<hvx::links::HVXBTLink>(side->manager->currentLinkForDeviceID(kLinkManagerDefaultKey)));
    EXPECT_EQ(side->manager->currentDefaultDeviceLinkType(), HVXLinkTypeFluxar);
    EXPECT_TRUE(side->manager->isDefaultDeviceUsingBTLink());
  }
  ASSERT_TRUE(waitFor([&] { return reportCount("connectivity 1") == 2 && reportCount("nearby 1") == 2; }));

  // Each side's handshake told the other over Bluetooth that it has no Wi-Fi address: the
  // other may now bring Wi-Fi up when Bluetooth goes.
  ASSERT_TRUE(waitFor([&] { return a_.manager->mayBringUpWiFi() && b_.manager->mayBringUpWiFi(); }));

  // A radio disconnect: the tunnel side hears it without waiting for the nearby timer, and with
  // no handshake possible (no local Wi-Fi address) the delivery controller too.
  controller_->reports.clear();
  ASSERT_TRUE(server_.disconnect(kManagerRadiodA, kManagerRadiodB));
  ASSERT_TRUE(waitFor([&] { return a_.heard("A" + disconnect) && b_.heard("B" + disconnect); }));
  ASSERT_TRUE(waitFor([&] { return reportCount("connectivity 0") == 2; }));
  EXPECT_EQ(reportCount("nearby 0"), 0u) << "the nearby state waits 10 s";

  // The first reconnect goes at once: the pipe and the current link come back.
  ASSERT_TRUE(waitFor([&] {
    return std::count(a_.owner->events.begin(), a_.owner->events.end(), "A" + connect) == 2 &&
           std::count(b_.owner->events.begin(), b_.owner->events.end(), "B" + connect) == 2;
  }));
  EXPECT_TRUE(a_.bluetooth());
  EXPECT_TRUE(a_.manager->isDefaultDeviceUsingBTLink());
}
