/*
 * Joins two link managers by an in-process wire and checks what each end reports and carries. A
 * test sends from one manager, which answers with a send result at once. The packet reaches the
 * other manager's delegate only when the engine runs. Each delegate records its packets and events
 * as plain values, so the checks come down to comparing lists after the engine has had its turns.
 * Results can also be scripted, and connection and space reports made by hand, to reach states an
 * idle wire would not give.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace {

using hvx::test::WireLinkManager;

// What a controller would hear from its wire link manager.
class WireTestDelegate final : public HVXLinkDelegate {
 public:
  // Holds values copied out of the packet buffer, so a test can look at them after the callback
  // has returned.
  struct Packet {
    std::vector<uint8_t> bytes;
    size_t headroom = 0;
    bool cloudEnabled = false;
    bool controlChannel = false;
    bool defaultPairedDevice = false;
    bool flush = false;
    std::string cbuuid;
  };
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID& cbuuid) override {
    events.push_back("connect " + cbuuid.value_or("-"));
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID& cbuuid) override {
    events.push_back("disconnect " + cbuuid.value_or("-"));
  }
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID& cbuuid) override {
    Packet copy;
    copy.bytes.assign(packet->data, packet->data + packet->length);
    // The room in front of the data is the distance from the start of the storage to the first
    // byte.
    copy.headroom = static_cast<size_t>(packet->data - packet->storage);
    copy.cloudEnabled = packet->cloudEnabled;
    copy.controlChannel = packet->controlChannel;
    copy.defaultPairedDevice = packet->defaultPairedDevice;
    copy.flush = packet->flush;
    copy.cbuuid = cbuuid.value_or("-");
    packets.push_back(std::move(copy));
    // The packet is recorded before this answer, so a refused one is still in the list. The
    // receiving manager counts the answer as accepted or refused.
    return accept;
  }
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available, const OptionalID&,
                                                 const OptionalID& cbuuid) override {
    events.push_back(std::string(available ? "room " : "full ") + cbuuid.value_or("-"));
  }

  std::vector<Packet> packets;
  std::vector<std::string> events;
  bool accept = true;
};

class WireLinkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    auto [endA, endB] = WireLinkManager::makeWire();
    ASSERT_TRUE(endA.valid());
    // Each manager is given the name of the device at its far end. Events at a_ therefore read
    // "device-b", and packets arriving at b_ read "device-a".
    a_ = std::make_shared<WireLinkManager>(std::move(endA), "device-b");
    b_ = std::make_shared<WireLinkManager>(std::move(endB), "device-a");
    a_->setDelegate(delegateA_);
    b_->setDelegate(delegateB_);
    // The tests compare whole event lists, and none of them holds a connect entry for this start.
    a_->start();
    b_->start();
  }

  // Sends a copy of the bytes. Both IDs are left out of the call, so the cbuuid that the far
  // delegate records comes from the receiving manager and not from these arguments.
  HVXLinkSendResult send(WireLinkManager& from, const std::vector<uint8_t>& bytes, bool cloud = false,
                         bool flush = false) {
    HVXLinkPacketBuffer* buffer = HVXLinkPacketBufferCreateWithStart(12);
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    buffer->length = static_cast<int64_t>(bytes.size());
    buffer->cloudEnabled = cloud;
    buffer->flush = flush;
    return from.sendPacketBufferToDeviceUniqueIDCbuuid(buffer, std::nullopt, std::nullopt);
  }

  // Declared first and so destroyed last: the managers and delegates go while the engine still
  // exists.
  platform::TestEngine engine_;
  std::shared_ptr<WireTestDelegate> delegateA_ = std::make_shared<WireTestDelegate>();
  std::shared_ptr<WireTestDelegate> delegateB_ = std::make_shared<WireTestDelegate>();
  std::shared_ptr<WireLinkManager> a_;
  std::shared_ptr<WireLinkManager> b_;
};

}  // namespace

TEST_F(WireLinkManagerTest, APacketCrossesWithItsFlagsAndRoomInFrontAsThePeersPacket) {
  EXPECT_EQ(send(*a_, {1, 2, 3}, true, true), HVXLinkSendResultSuccess);
  // The first packet must arrive before the delegate starts refusing, because the answer is read
  // on arrival and not at the send.
  engine_.runReady();
  delegateB_->accept = false;
  EXPECT_EQ(send(*a_, {4}), HVXLinkSendResultSuccess);
  engine_.runReady();
  ASSERT_EQ(delegateB_->packets.size(), 2u);
  const WireTestDelegate::Packet& first = delegateB_->packets[0];
  EXPECT_EQ(first.bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(first.cloudEnabled && first.flush);
  EXPECT_FALSE(first.controlChannel || first.defaultPairedDevice);
  EXPECT_GE(first.headroom, 8u);
  EXPECT_EQ(first.cbuuid, "device-a");
  EXPECT_EQ(b_->receivedAccepted(), 1u);
  EXPECT_EQ(b_->receivedRefused(), 1u);
  ASSERT_EQ(a_->sent().size(), 2u);
  EXPECT_TRUE(delegateA_->packets.empty());
}

TEST_F(WireLinkManagerTest, ScriptedResultsAnswerInOrderAndOnlyCarriedOnesArrive) {
  // Each send takes the next scripted result. The third finds the script used up and gets the
  // wire's own answer.
  a_->scriptResults({HVXLinkSendResultBufferFull, HVXLinkSendResultSuccessWait});
  EXPECT_EQ(send(*a_, {1}), HVXLinkSendResultBufferFull);
  EXPECT_EQ(send(*a_, {2}), HVXLinkSendResultSuccessWait);
  EXPECT_EQ(send(*a_, {3}), HVXLinkSendResultSuccess);
  engine_.runReady();
  // BufferFull means the packet was not carried, while SuccessWait means it was. Of {1}, {2} and
  // {3} only the last two arrive, so {2} comes first.
  ASSERT_EQ(delegateB_->packets.size(), 2u);
  EXPECT_EQ(delegateB_->packets[0].bytes, std::vector<uint8_t>{2});
  a_->reportSpace(true);
  EXPECT_EQ(delegateA_->events, std::vector<std::string>{"room device-b"});
}

TEST_F(WireLinkManagerTest, ADisconnectIsReportedAndSendsAnswerNotConnectedUntilTheNextConnect) {
  a_->reportConnected(false);
  EXPECT_FALSE(a_->isConnectedToDeviceID("device-b"));
  // The engine is not run in this test: the reports reach the delegate, and the sends see the new
  // state, within the calls themselves.
  EXPECT_EQ(send(*a_, {1}), HVXLinkSendResultNotConnected);
  a_->reportConnected(true);
  EXPECT_TRUE(a_->isConnectedToDeviceID("device-b"));
  EXPECT_EQ(send(*a_, {2}), HVXLinkSendResultSuccess);
  EXPECT_EQ(delegateA_->events, (std::vector<std::string>{"disconnect device-b", "connect device-b"}));
}

TEST_F(WireLinkManagerTest, AFullWireAnswersBufferFullAndReportsRoomOnceTheFarEndHasRead) {
  const std::vector<uint8_t> packet(1000, 0x77);
  HVXLinkSendResult result = HVXLinkSendResultSuccess;
  int sent = 0;
  // The far end reads nothing here because the engine does not run. The count includes the send
  // that was refused: if the fourth send answers BufferFull, sent is 4 and three packets are on
  // the wire. The limit of 100000 ends the loop if the wire never fills.
  for (; sent < 100000 && result == HVXLinkSendResultSuccess; ++sent) result = send(*a_, packet);
  ASSERT_EQ(result, HVXLinkSendResultBufferFull);
  EXPECT_TRUE(delegateA_->events.empty());
  // Stops at the first event, with a bound on the turns so that a missing report fails the test
  // instead of hanging it.
  for (int turn = 0; turn < 1000 && delegateA_->events.empty(); ++turn) engine_.runReady();
  EXPECT_EQ(delegateA_->events, std::vector<std::string>{"room device-b"});
  EXPECT_EQ(delegateB_->packets.size(), static_cast<size_t>(sent - 1));
}
