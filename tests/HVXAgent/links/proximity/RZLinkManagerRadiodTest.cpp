// Two proximity link managers, each over its own device's radio client with its own Bluetooth
// identifier, against a started hvx-radiod, on the test engine: LE links on both sides, packets
// crossing with their checksums, the simulator's corruption and drop faults, and a power-off
// that drops the links and tells the owners and observers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/radio/client/SimulatorRadio.h"
#include "tests/HVXAgent/links/proximity/ProximityTestSupport.h"
#include "tests/support/RadioServerProcess.h"

namespace {

using hvx::test::proximity::kProximityPeerA;
using hvx::test::proximity::kProximityPeerB;
using hvx::test::proximity::ProximityLog;
using hvx::test::proximity::RecordingLinkOwner;
using hvx::test::proximity::RecordingProximityObserver;

constexpr double kRZRadiodWait = 10;  // real seconds for anything the simulator does

// One device: its radio client, its manager, the manager's owner and one observer.
struct RZRadiodDevice {
  // The initialisers run in the order the members are declared, not the order written here, so the
  // log, owner and observer already exist when the body hands them to the manager.
  RZRadiodDevice(const hvx::test::RadioServerProcess& server, const std::string& id)
      : identifier(id),
        radio(platform::makeSimulatorRadio(platform::RadioConfiguration{server.socketPath(), id})),
        manager(hvx::links::HVXRZLinkManager::create(radio)) {
    owner->self = owner;
    manager->setDelegate(owner);
    manager->addConnectivityDelegate(observer);
  }
  // Matches a whole line anywhere in the log, so it shows neither the order of events nor how
  // often one happened.
  bool has(const std::string& line) const { return std::find(log->begin(), log->end(), line) != log->end(); }

  std::string identifier;
  // Owner and observer write to this one log, so it must be declared before both.
  ProximityLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingLinkOwner> owner = std::make_shared<RecordingLinkOwner>(log);
  std::shared_ptr<RecordingProximityObserver> observer = std::make_shared<RecordingProximityObserver>(0, log);
  // Declared before the manager, which is created from it and so is also destroyed before this
  // reference is let go.
  std::shared_ptr<platform::RadioServices> radio;
  std::shared_ptr<hvx::links::HVXRZLinkManager> manager;
};

class RZRadiodTest : public ::testing::Test {
 public:
  // The order matters: the shared instances are installed before any device is made, and the
  // server must be running before a radio client is given its socket path. A failed assertion here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    hvx::Instances::installForTesting<HVXDaemon>(std::make_shared<hvx::testing::RecordingDaemon>());
    hvx::Instances::installForTesting<HVXLinkDeliveryDelegate>(
        std::make_shared<hvx::links::testing::RecordingLinkDelivery>());
    ASSERT_TRUE(server.start());
    a = std::make_unique<RZRadiodDevice>(server, kProximityPeerA);
    b = std::make_unique<RZRadiodDevice>(server, kProximityPeerB);
    // Both radios must be on before A connects, since a connect on a powered-off radio is answered
    // with a failure, as the power-off test shows.
    ASSERT_TRUE(engine.runUntil(
        [&] {
          return a->manager->state() == RZVelithStatePoweredOn && b->manager->state() == RZVelithStatePoweredOn;
        },
        kRZRadiodWait));
    // Only A asks. The tests use links[0] on both sides, so the wait below covers B's link too.
    a->manager->connectToPeer(kProximityPeerB);
    ASSERT_TRUE(engine.runUntil([&] { return !a->owner->links.empty() && !b->owner->links.empty(); }, kRZRadiodWait))
        << "A: " << a->log->size() << " lines, B: " << b->log->size() << " lines";
  }
  // The devices go first, while the engine, the server and the installed instances are still
  // there.
  void TearDown() override {
    a.reset();
    b.reset();
    hvx::Instances::resetForTesting();
  }

  // Sends `bytes` from A's link to B (framed in place in a buffer the link releases).
  uint64_t sendFromA(const hvx::Data& bytes) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->length = static_cast<int64_t>(bytes.size());
    return a->owner->links[0]->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, kProximityPeerB);
  }
  // The count is the total since SetUp, not the number of new packets: a test that has waited for
  // 1 waits for 2 to get one more. More than `count` also passes, so tests that need an exact
  // number check the size themselves.
  bool bReceives(size_t count) {
    return engine.runUntil([&] { return b->owner->received.size() >= count; }, kRZRadiodWait);
  }

  // Declared first and so destroyed last, after the server and both devices.
  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> logSink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope{logSink};
  hvx::test::RadioServerProcess server{HVX_RADIOD};
  // Held by pointer so that SetUp can make the devices after the server has started.
  std::unique_ptr<RZRadiodDevice> a;
  std::unique_ptr<RZRadiodDevice> b;
};

}  // namespace

TEST_F(RZRadiodTest, LinksOnBothSidesCarryPacketsWithChecksumsBothWays) {
  EXPECT_EQ(a->owner->links[0]->linkID(), kProximityPeerB);
  EXPECT_EQ(b->owner->links[0]->linkID(), kProximityPeerA) << "the peer's side links without asking";
  EXPECT_TRUE(a->has("observer0 connect " + kProximityPeerB));
  EXPECT_TRUE(b->has("observer0 connect " + kProximityPeerA));

  const hvx::Data withChecksum{0x85, 0x60, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22};
  EXPECT_EQ(sendFromA(withChecksum), HVXLinkSendResultSuccess);
  const hvx::Data command{0x45, 0x01};
  // The engine does not run between the two sends, so the first is still outstanding and the
  // second answers SuccessWait. It is accepted all the same, and B receives both.
  EXPECT_EQ(sendFromA(command), HVXLinkSendResultSuccessWait);
  ASSERT_TRUE(bReceives(2));
  EXPECT_EQ(b->owner->received[0], withChecksum);
  EXPECT_EQ(b->owner->received[1], command);
  // The statistics count bytes as they crossed the link: 8 for the first packet, 2 for its
  // checksum and 2 for the command, which carries none, so 12. The owner gets the packets without
  // the checksum.
  EXPECT_EQ(hvx::Value(b->owner->links[0]->copyLinkStatsDict()).get<uint64_t>("bytesReceived"),
            withChecksum.size() + 2 + command.size());

  HVXLinkPacketBuffer* reply = HVXLinkPacketBufferCreateWithStart(15);
  reply->data[0] = 0x86;
  reply->data[1] = 0x7F;
  reply->length = 2;
  // B has sent nothing yet, so its own flow is open and the answer is a plain Success, whatever A
  // has sent.
  EXPECT_EQ(b->owner->links[0]->sendPacketBufferToDeviceUniqueIDCbuuid(reply, std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  ASSERT_TRUE(engine.runUntil([&] { return !a->owner->received.empty(); }, kRZRadiodWait));
  EXPECT_EQ(a->owner->received[0], (hvx::Data{0x86, 0x7F}));
}

TEST_F(RZRadiodTest, ACorruptedDatagramIsLoggedAndNeverReachesTheOwner) {
  // The fault covers one datagram from A to B: the first send below is damaged and the second
  // arrives whole.
  ASSERT_TRUE(server.setFaults(kProximityPeerA, kProximityPeerB, {{"corrupt", hvx::Value(int64_t{1})}}));
  // The packet starts with 0x85 because that kind carries a checksum; a 0x45 command has none to
  // fail. The sender still sees Success, as the damage happens on the way.
  EXPECT_EQ(sendFromA({0x85, 0x10, 0x20, 0x30, 0x40}), HVXLinkSendResultSuccess);
  const hvx::Data after{0x85, 0x01};
  sendFromA(after);
  ASSERT_TRUE(bReceives(1));
  EXPECT_TRUE(logSink->containsText("Data corruption! Checksum check failed"));
  // The intact packet was sent second, so its arrival alone is the sign that the damaged one was
  // not handed up before it.
  ASSERT_EQ(b->owner->received.size(), 1u);
  EXPECT_EQ(b->owner->received[0], after);
  EXPECT_EQ(hvx::Value(b->owner->links[0]->copyLinkStatsDict()).get<uint64_t>("packetsReceived"), 2u)
      << "the corrupt datagram is counted";
}

TEST_F(RZRadiodTest, ADroppedDatagramStillReopensTheSendersFlow) {
  ASSERT_TRUE(server.setFaults(kProximityPeerA, kProximityPeerB, {{"drop", hvx::Value(int64_t{1})}}));
  EXPECT_EQ(sendFromA({0x45, 0x01}), HVXLinkSendResultSuccess);
  EXPECT_EQ(sendFromA({0x45, 0x02}), HVXLinkSendResultSuccessWait);
  ASSERT_TRUE(bReceives(1));
  EXPECT_EQ(b->owner->received[0], (hvx::Data{0x45, 0x02}));
  // Both sends completed (the dropped one as sent): the owner hears of space once.
  ASSERT_TRUE(engine.runUntil([&] { return a->has("owner space YES"); }, kRZRadiodWait));
  // Checked again after the engine has run further: the dropped packet is not sent a second time.
  EXPECT_EQ(b->owner->received.size(), 1u);
  // Success rather than SuccessWait shows that no earlier send is still holding the flow.
  EXPECT_EQ(sendFromA({0x45, 0x03}), HVXLinkSendResultSuccess);
  ASSERT_TRUE(bReceives(2));
}

TEST_F(RZRadiodTest, PowerOffDropsTheLinksAndTellsOwnersAndObservers) {
  ASSERT_TRUE(server.power(kProximityPeerB, "le", false));
  // Waits for both sides, because B learns of its own power change and A of the lost peer
  // separately. The observers' lines are then read without another wait.
  ASSERT_TRUE(engine.runUntil(
      [&] { return b->has("owner power NO") && a->has("owner unlink " + kProximityPeerB); }, kRZRadiodWait));
  EXPECT_TRUE(b->has("observer0 disconnect " + kProximityPeerA));
  EXPECT_TRUE(a->has("observer0 disconnect " + kProximityPeerB));
  EXPECT_EQ(b->manager->state(), RZVelithStatePoweredOff);
  EXPECT_FALSE(a->manager->linkForPeer(kProximityPeerB));
  EXPECT_FALSE(b->manager->linkForPeer(kProximityPeerA));

  // Emptied so that the comparison at the end covers just what the refused connect logs.
  b->log->clear();
  b->manager->connectToPeer(kProximityPeerA);
  engine.runReady();
  // Compares the whole log, so the observer must hear of the failure exactly once and the owner
  // must log nothing.
  EXPECT_EQ(*b->log, (std::vector<std::string>{"observer0 fail " + kProximityPeerA}));
}
