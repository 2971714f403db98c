/*
 * Calls the controller's link callbacks, directly or through the test wire, and checks what they
 * do to the device record and to the suspension of reading. Connecting and room on the link resume
 * reading, a full link suspends it, and the effect of a disconnect depends on the device and its
 * traffic state. The last test hands in a received packet. The controller finds the record by
 * cbuuid, so an event under another string must leave it alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

using hvx::test::tunnel::packetPathUDP;

class UTunLinkEventsTest : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  // Makes the record the default paired device's (the wire reports under that identifier then).
  void becomeDefaultPairedDevice() {
    // The order matters: the record is registered under its cbuuid, so it is taken out under the
    // old one before the field changes and put back under the new one.
    controller_->removeDeviceConnectionInfoForCbuuid(hvx::test::tunnel::kPacketPathPeer);
    record_->cbuuid = std::string(kHVXDefaultPairedDeviceID);
    controller_->setDeviceConnectionInfoForTesting(record_->cbuuid, record_);
  }
  void connect(const std::string& cbuuid, bool connected) {
    if (connected) {
      controller_->linkDidConnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, cbuuid);
    } else {
      controller_->linkDidDisconnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, cbuuid);
    }
  }
};

}  // namespace

TEST_F(UTunLinkEventsTest, ConnectMarksTheLinkResumesReadingAndRunsTheWaitingItemsEveryTime) {
  int runs = 0;
  record_->addBlocksOnLinkConnect([&runs](bool cancelled, const std::optional<std::string>& id, bool*) {
    if (!cancelled && !id) ++runs;
  });
  // Both are set beforehand so that the connect has something to undo.
  record_->suspendTraffic = true;
  controller_->suspendReadingForDevice(*record_);
  connect(hvx::test::tunnel::kPacketPathPeer, true);
  EXPECT_TRUE(record_->linkManagerConnected);
  EXPECT_FALSE(record_->suspendTraffic);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(record_->blocksOnLinkConnectCount(), 0u);
  EXPECT_EQ(record_->interfaceAvailability, 0);

  // A second connect resumes reading again and runs what was added in between.
  record_->addBlocksOnLinkConnect([&runs](bool cancelled, const std::optional<std::string>&, bool*) {
    // Adding 10 tells the two blocks apart: 1 + 10 gives 11, while a first block kept after its
    // run would give 12.
    if (!cancelled) runs += 10;
  });
  controller_->suspendReadingForDevice(*record_);
  connect(hvx::test::tunnel::kPacketPathPeer, true);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
  EXPECT_EQ(runs, 11);
}

TEST_F(UTunLinkEventsTest, EventsForADeviceWithoutARecordChangeNothing) {
  // Reading is suspended first, since a wrongly matched connect or room report would resume it and
  // show up below.
  controller_->suspendReadingForDevice(*record_);
  connect("someone-else", true);
  controller_->linkHasSpaceAvailableDeviceUniqueIDCbuuid(nullptr, true, std::nullopt, std::string("someone-else"));
  EXPECT_FALSE(record_->linkManagerConnected);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  EXPECT_EQ(record_->interfaceAvailability, 0);
}

TEST_F(UTunLinkEventsTest, DisconnectRecordsTheTimeAndMarksTheInterfaceUnavailable) {
  connect(hvx::test::tunnel::kPacketPathPeer, true);
  engine_.advance(12.5);
  connect(hvx::test::tunnel::kPacketPathPeer, false);
  EXPECT_FALSE(record_->linkManagerConnected);
  EXPECT_DOUBLE_EQ(record_->linkManagerDisconnectTime, 12.5);
  EXPECT_EQ(record_->interfaceAvailability, 1);
  // Another device keeps reading while its traffic is not suspended ...
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
  // ... and a second disconnect keeps the first time.
  engine_.advance(3);
  // The clock now stands at 15.5, so a second write of the time would show.
  connect(hvx::test::tunnel::kPacketPathPeer, false);
  EXPECT_DOUBLE_EQ(record_->linkManagerDisconnectTime, 12.5);
}

// Unlike the other device above, this one has its reading suspended by the disconnect although the
// connect cleared suspendTraffic.
TEST_F(UTunLinkEventsTest, DisconnectOfTheDefaultPairedDeviceSuspendsReading) {
  becomeDefaultPairedDevice();
  connect(record_->cbuuid, true);
  connect(record_->cbuuid, false);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
}

TEST_F(UTunLinkEventsTest, DisconnectOfAnotherDeviceWithSuspendedTrafficLeavesReadingSuspended) {
  controller_->suspendReadingForDevice(*record_);
  record_->suspendTraffic = true;
  connect(hvx::test::tunnel::kPacketPathPeer, false);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  // Once the traffic is no longer suspended, another disconnect resumes reading, even though no
  // connect came between.
  record_->suspendTraffic = false;
  connect(hvx::test::tunnel::kPacketPathPeer, false);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
}

TEST_F(UTunLinkEventsTest, RoomOnTheLinkSuspendsAndResumesReading) {
  wire_->reportSpace(false);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  wire_->reportSpace(true);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
}

// A packet the wire carries reaches the incoming path under the wire's device.
TEST_F(UTunLinkEventsTest, AReceivedPacketGoesToTheIncomingPathOfTheNamedDevice) {
  controller_->setSettingsForTesting(settings(false));
  auto flow = addFlow(IPPROTO_UDP, 8000, 8001);
  // The test keeps ownership: the callback gets the raw pointer, and the same buffer serves the
  // second call.
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(16));
  std::vector<uint8_t> datagram = packetPathUDP(8001, 8000, 4);
  hvx::test::tunnel::packetPathWrite16(datagram.data() + 6,
                                       hvx::test::tunnel::packetPathAddressFreeChecksum(IPPROTO_UDP, datagram));
  buffer->data[0] = 0x00;
  std::memcpy(buffer->data + 1, datagram.data(), datagram.size());
  // Header byte, UDP header and data: 1 + 8 + 4 = 13 bytes.
  buffer->length = static_cast<int64_t>(datagram.size() + 1);
  EXPECT_TRUE(controller_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, buffer.get(), std::nullopt,
                                                                       std::string(hvx::test::tunnel::kPacketPathPeer)));
  EXPECT_EQ(flow->packetsReceived, 1u);
  // Only the header byte changes. With both transport bits 0x60 set the incoming path refuses the
  // packet, so false here shows that the callback passes its result on.
  buffer->data[0] = 0x60;
  EXPECT_FALSE(controller_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(
      nullptr, buffer.get(), std::nullopt, std::string(hvx::test::tunnel::kPacketPathPeer)));
}
