// Two Bluetooth link managers in this process, each a device of its own on a started
// hvx-radiod, on the test engine: endpoints, one pipe and a link on each side, packets both
// ways, a corrupted pipe byte and the recovery, back-pressure of a slow pipe, link requirements
// in admin's listing, and a lost link coming back after the back-off.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/btclassic/HVXBTLinkManager.h"
#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "platform/instances/Instances.h"
#include "platform/radio/client/SimulatorRadio.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/btclassic/RecordingBTLinkDelegate.h"
#include "tests/support/RadioServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::bt_link_test::btTestPacket;
using hvx::bt_link_test::btTestRun;
using hvx::bt_link_test::Bytes;
using hvx::links::HVXBTLink;
using hvx::links::HVXBTLinkManager;

constexpr const char* kRadiodLinkA = "AAAAAAAA-0000-4000-8000-00000000000A";
constexpr const char* kRadiodLinkB = "BBBBBBBB-0000-4000-8000-00000000000B";
constexpr double kRadiodLinkWait = 10;  // real seconds for anything the simulator does

// One side: the manager's delegate and its current link's delegate, as the link manager would
// be: it adopts and starts each link and answers the corruption command.
class RadiodLinkSide final : public hvx::links::HVXBTLinkManagerDelegate,
                             public std::enable_shared_from_this<RadiodLinkSide> {
 public:
  void managerDidPowerStateChange(HVXBTLinkManager&, bool on) override { powered = on; }
  void managerLinkDidConnect(HVXBTLinkManager&, const std::shared_ptr<HVXBTLink>& l) override {
    link = l;
    ++linksMade;
    link->setDelegate(links);
    link->start();
  }
  void managerLinkDidDisconnect(HVXBTLinkManager&, const std::shared_ptr<HVXBTLink>& l) override {
    ++linksLost;
    l->invalidate();
    if (l == link) link.reset();
  }

  bool connected() const { return link && link->state() == HVXLinkStateConnected; }

  std::shared_ptr<HVXBTLinkManager> manager;
  std::shared_ptr<HVXBTLink> link;
  std::shared_ptr<hvx::bt_link_test::RecordingBTLinkDelegate> links =
      std::make_shared<hvx::bt_link_test::RecordingBTLinkDelegate>();
  bool powered = false;
  int linksMade = 0;
  int linksLost = 0;
};

class BTLinkRadiodTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    hvx::links::installLinkPreferencesManagerFactory();
    ASSERT_TRUE(server_.start());
    a_ = makeSide(kRadiodLinkA, kRadiodLinkB);
    b_ = makeSide(kRadiodLinkB, kRadiodLinkA);
  }
  void TearDown() override {
    for (auto* side : {&a_, &b_}) {
      if (!*side) continue;
      (*side)->manager->stop();
      engine_.runReady();
      (*side)->link.reset();
      (*side)->manager.reset();
    }
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }

  std::shared_ptr<RadiodLinkSide> makeSide(const std::string& self, const std::string& peer) {
    auto side = std::make_shared<RadiodLinkSide>();
    // The peer answers the corruption command as the link manager does.
    std::weak_ptr<RadiodLinkSide> weak = side;
    side->links->onPacket = [weak](const Bytes& packet) {
      if (packet == Bytes{HVXBTLink::kCorruptionCommand}) {
        if (auto s = weak.lock(); s && s->link) s->link->remoteDetectedCorruption();
      }
      return true;
    };
    side->manager = HVXBTLinkManager::initWithDelegatePairedDevice(
        side, peer, platform::makeSimulatorRadio(platform::RadioConfiguration{server_.socketPath(), self}));
    side->manager->start();
    return side;
  }
  bool waitFor(const std::function<bool()>& done, double seconds = kRadiodLinkWait) {
    return engine_.runUntil(done, seconds);
  }
  bool bothConnected() {
    return waitFor([&] { return a_->connected() && b_->connected(); });
  }
  HVXLinkSendResult sendFrom(RadiodLinkSide& side, const Bytes& packet) {
    return side.link->sendPacketBufferToDeviceUniqueIDCbuuid(btTestPacket(packet).release(), std::nullopt,
                                                             std::nullopt);
  }
  // Sends `packet` until the other side delivers it (the first may be drained), at most 20 times.
  bool deliverEventually(RadiodLinkSide& from, RadiodLinkSide& to, const Bytes& packet) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (sendFrom(from, packet) != HVXLinkSendResultSuccess) return false;
      if (waitFor([&] { return !to.links->packets.empty() && to.links->packets.back() == packet; }, 0.5)) return true;
    }
    return false;
  }
  std::vector<std::string> listed(const std::string& device, const char* key, const char* field) const {
    std::vector<std::string> values;
    const hvx::ValueDictionary listing = server_.device(device);
    const hvx::Value* entries = listing.find(key);
    if (!entries || !entries->arrayValue()) return values;
    for (const hvx::Value& entry : *entries->arrayValue()) {
      if (auto text = entry.get<std::string>(field)) values.push_back(*text);
    }
    return values;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-bt-radiod"};
  hvx::test::RadioServerProcess server_{HVX_RADIOD};
  std::shared_ptr<RadiodLinkSide> a_, b_;
};

}  // namespace

TEST_F(BTLinkRadiodTest, TwoManagersBringUpOneLinkEachAndCarryPacketsBothWays) {
  ASSERT_TRUE(bothConnected());
  EXPECT_TRUE(a_->powered && b_->powered);
  EXPECT_EQ(listed(kRadiodLinkA, "endpoints", "endpoint"), std::vector<std::string>{"com.vexlo.hvx"});
  EXPECT_EQ(listed(kRadiodLinkB, "pipes", "peer"), std::vector<std::string>{kRadiodLinkA});
  EXPECT_EQ(a_->linksMade, 1);
  EXPECT_EQ(b_->linksMade, 1);

  const Bytes small = {0x10, 'h', 'i'};
  const Bytes checksummed = btTestRun(1400, 0x90);
  ASSERT_EQ(sendFrom(*a_, small), HVXLinkSendResultSuccess);
  ASSERT_EQ(sendFrom(*b_, checksummed), HVXLinkSendResultSuccess);
  ASSERT_TRUE(waitFor([&] { return b_->links->packets.size() == 1 && a_->links->packets.size() == 1; }));
  EXPECT_EQ(b_->links->packets[0], small);
  EXPECT_EQ(a_->links->packets[0], checksummed);

  // The summed link preferences reach the simulator as the requirements towards the peer.
  hvx::ValueDictionary preferences;
  preferences.set(HVXLinkPreferenceOptionPacketsPerSecondKey, hvx::Value(int64_t{150}));
  preferences.set(HVXLinkPreferenceOptionOutputBytesPerSecondKey, hvx::Value(int64_t{64000}));
  preferences.set(HVXLinkPreferenceOptionIntent, hvx::Value("forceBTClassic"));
  HVXLinkPreferencesManager::sharedInstance()->updateServiceWithPreferences("com.vexlo.radiod-test", preferences);
  a_->manager->setLinkPreferences(std::string("com.vexlo.radiod-test"));
  ASSERT_TRUE(waitFor([&] {
    const hvx::ValueDictionary entry = server_.device(kRadiodLinkA);
    const hvx::Value* all = entry.find("linkRequirements");
    if (!all || !all->arrayValue()) return false;
    for (const hvx::Value& r : *all->arrayValue()) {
      if (r.get<std::string>("peer") == std::string(kRadiodLinkB) && r.get<int64_t>("packetsPerSecond") == 200 &&
          r.get<int64_t>("outputBytesPerSecond") == 64000) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(BTLinkRadiodTest, ACorruptedPipeByteIsToldToThePeerDrainedAndRecovered) {
  ASSERT_TRUE(bothConnected());
  hvx::ScopedSimpleMetricsRecorder metrics;
  // The length byte 0x03 turns into 0xA3: a frame longer than any receive buffer.
  ASSERT_TRUE(
      server_.setFaults(kRadiodLinkA, kRadiodLinkB, {{"corruptBytes", int64_t{1}}, {"corruptMask", int64_t{0xA0}}}));
  ASSERT_EQ(sendFrom(*a_, {0x10, 0x11, 0x12}), HVXLinkSendResultSuccess);
  // The other side's delegate hears the one-byte command.
  ASSERT_TRUE(waitFor([&] { return !a_->links->packets.empty(); }));
  EXPECT_EQ(a_->links->packets[0], Bytes{0x44});
  EXPECT_TRUE(b_->links->packets.empty());
  // Packets flow again once the drain has ended.
  ASSERT_TRUE(deliverEventually(*a_, *b_, {0x20, 0x21}));
  bool recovered = false;
  for (const auto& s : metrics.submissions()) {
    recovered = recovered || s.name == "com.vexlo.HVX.FluxarDataCorruptionRecoveryTimeInMs";
  }
  EXPECT_TRUE(recovered);
}

TEST_F(BTLinkRadiodTest, ASlowPipeGivesBackPressureAndSpaceComesBack) {
  ASSERT_TRUE(bothConnected());
  ASSERT_TRUE(server_.setFaults(kRadiodLinkA, kRadiodLinkB, {{"slow", int64_t{2000}}}));
  a_->links->space.clear();
  HVXLinkSendResult result = HVXLinkSendResultSuccess;
  int sent = 0;
  for (; sent < 2000 && result == HVXLinkSendResultSuccess; ++sent) {
    result = sendFrom(*a_, btTestRun(1400, 0x01));
    engine_.runReady();
  }
  EXPECT_EQ(result, HVXLinkSendResultSuccessWait) << "after " << sent << " packets";
  EXPECT_EQ(sendFrom(*a_, btTestRun(1400, 0x01)), HVXLinkSendResultBufferFull);
  ASSERT_TRUE(server_.setFaults(kRadiodLinkA, kRadiodLinkB, {}));
  ASSERT_TRUE(waitFor([&] { return !a_->links->space.empty(); }));
  EXPECT_TRUE(a_->links->space.back());
  ASSERT_TRUE(waitFor([&] { return b_->links->packets.size() == static_cast<size_t>(sent); }));
}

TEST_F(BTLinkRadiodTest, ALostLinkIsReportedAndComesBackAfterTheBackOff) {
  ASSERT_TRUE(bothConnected());
  // Both sides' first requests after the loss are refused; their next ones wait 1 s.
  ASSERT_TRUE(server_.setFaults(kRadiodLinkA, kRadiodLinkB, {{"refuseConnects", int64_t{1}}}));
  ASSERT_TRUE(server_.setFaults(kRadiodLinkB, kRadiodLinkA, {{"refuseConnects", int64_t{1}}}));
  ASSERT_TRUE(server_.disconnect(kRadiodLinkA, kRadiodLinkB));
  ASSERT_TRUE(waitFor([&] { return a_->linksLost == 1 && b_->linksLost == 1; }));
  ASSERT_TRUE(waitFor([&] {
    return !a_->manager->isPipeConnectingOrConnectedForTesting() &&
           !b_->manager->isPipeConnectingOrConnectedForTesting();
  }));
  EXPECT_FALSE(waitFor([&] { return a_->linksMade == 2 || b_->linksMade == 2; }, 0.5));  // waiting out 1 s
  engine_.advance(1);
  ASSERT_TRUE(bothConnected());
  EXPECT_EQ(a_->linksMade, 2);
  ASSERT_EQ(sendFrom(*b_, {0x30}), HVXLinkSendResultSuccess);
  ASSERT_TRUE(waitFor([&] { return !a_->links->packets.empty(); }));
}
