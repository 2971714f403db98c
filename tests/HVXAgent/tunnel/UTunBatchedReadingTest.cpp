#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/vif/VirtualInterfaceChannel.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

using hvx::test::tunnel::packetPathIn6;
using hvx::test::tunnel::packetPathRead16;
using hvx::test::tunnel::packetPathTCP;
using hvx::test::tunnel::packetPathUDP;
using IPPayload = platform::VirtualInterface::IPPayload;

constexpr uint16_t kBatchTCPPort = 5000;
constexpr uint16_t kBatchUDPPort = 5002;
constexpr uint16_t kBatchRemotePort = 5001;

// Payloads as the interface hands them over; the segments stay alive with the batch.
struct BatchOfPayloads {
  // Owns the bytes that the payloads point to, so the batch has to outlive the call that reads the
  // view.
  std::vector<std::vector<uint8_t>> segments;
  std::vector<IPPayload> payloads;

  // Adds to both vectors, which are matched by index and must stay equally long.
  void add(std::vector<uint8_t> segment, uint8_t protocol) {
    segments.push_back(std::move(segment));
    protocolsInOrder.push_back(protocol);
  }
  std::span<const IPPayload> view() {
    // Rebuilt on each call, so a span from an earlier call is no longer valid afterwards.
    payloads.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
      IPPayload payload;
      payload.bytes = segments[i].data();
      payload.length = segments[i].size();
      payload.upperProtocol = protocolsInOrder[i];
      payloads.push_back(payload);
    }
    return payloads;
  }
  std::vector<uint8_t> protocolsInOrder;
};

class UTunBatchedReadingTest : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    hvx::tunnel::UTunControllerSettings s = settings(false);
    // A small limit lets a test exceed it with 20 packets.
    s.vifMaxPendingPackets = 16;
    controller_->setSettingsForTesting(s);
    // The last argument is the flow's priority: 200 leaves data in the regular list, 300 makes a
    // packet urgent.
    tcp_ = addFlow(IPPROTO_TCP, kBatchTCPPort, kBatchRemotePort, 200);
    udp_ = addFlow(IPPROTO_UDP, kBatchUDPPort, kBatchRemotePort, 300);
  }

  // The first byte after the header byte tells the ports apart: the segment's source port.
  static uint16_t sentSourcePort(const hvx::test::WireLinkManager::SentPacket& sent) {
    // Holds for uncompressed packets, where the whole segment follows the header byte. A
    // compressed one no longer carries its ports.
    return packetPathRead16(sent.bytes.data() + 1);
  }

  std::shared_ptr<HVXGenericConnection> tcp_;
  std::shared_ptr<HVXGenericConnection> udp_;
};

}  // namespace

TEST_F(UTunBatchedReadingTest, ABatchAboveTheLimitQueuesOnlyTheLimit) {
  auto log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(log);
  BatchOfPayloads batch;
  for (int i = 0; i < 20; ++i) batch.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  controller_->handleMultipleIPPayload(*record_, batch.view());
  // The first 16 go out and the last 4 are dropped, not kept for another run.
  EXPECT_EQ(wire_->sent().size(), 16u);
  bool logged = false;
  for (const hvx::LogRecord& line : log->records()) {
    logged |= line.text.find("numPackets 20 != max 16 - dropping excess") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(UTunBatchedReadingTest, HeaderOnlySegmentsAndPriority300GoFirstThenTheRest) {
  BatchOfPayloads batch;
  // The data segment is put first on purpose, so that arrival order alone could not produce the
  // expected result.
  batch.add(packetPathTCP(kBatchTCPPort, kBatchRemotePort, 10, 20, 0x18, 50), IPPROTO_TCP);  // data: regular
  batch.add(packetPathTCP(kBatchTCPPort, kBatchRemotePort, 60, 20, 0x10), IPPROTO_TCP);      // pure ACK: urgent
  batch.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);                 // priority 300: urgent
  controller_->handleMultipleIPPayload(*record_, batch.view());
  ASSERT_EQ(wire_->sent().size(), 3u);
  // Sizes are one header byte plus the segment: 1 + 20 = 21 for the bare ACK and 1 + 20 + 50 = 71
  // for the data.
  EXPECT_EQ(wire_->sent()[0].bytes.size(), 21u);  // the acknowledgement
  EXPECT_EQ(sentSourcePort(wire_->sent()[1]), kBatchUDPPort);
  EXPECT_EQ(wire_->sent()[2].bytes.size(), 71u);  // the data
  for (const auto& sent : wire_->sent()) {
    EXPECT_TRUE(sent.flush);
    EXPECT_FALSE(sent.controlChannel);
  }
}

TEST_F(UTunBatchedReadingTest, AFullLinkStopsTheUrgentListAndTheNextRunStartsWithTheSamePacket) {
  BatchOfPayloads batch;
  batch.add(packetPathTCP(kBatchTCPPort, kBatchRemotePort, 60, 20, 0x10), IPPROTO_TCP);
  batch.add(packetPathTCP(kBatchTCPPort, kBatchRemotePort, 10, 20, 0x18, 50), IPPROTO_TCP);
  // Applies to the first attempt; the later ones in this test succeed.
  wire_->scriptResults({HVXLinkSendResultBufferFull});
  controller_->handleMultipleIPPayload(*record_, batch.view());
  ASSERT_EQ(wire_->sent().size(), 1u);  // the regular list did not run
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  // A full link does not consume the packet: the index stays at 0, so the next run tries the same
  // one again.
  EXPECT_EQ(record_->urgentPackets.nextPacket, 0u);
  EXPECT_EQ(record_->urgentPackets.numPackets, 1u);

  // Starts as true so that the check below proves that the call has written false.
  bool stopped = true;
  controller_->processOutgoingPackets(*record_, &stopped);
  EXPECT_FALSE(stopped);
  ASSERT_EQ(wire_->sent().size(), 3u);
  EXPECT_EQ(wire_->sent()[1].bytes, wire_->sent()[0].bytes);  // sent again
  EXPECT_EQ(wire_->sent()[2].bytes.size(), 71u);
  // Two attempts for the acknowledgement and one for the data.
  EXPECT_EQ(tcp_->packetsSent, 3u);  // every attempt counts
  EXPECT_EQ(record_->urgentPackets.numPackets, 0u);
  EXPECT_EQ(record_->regularPackets.numPackets, 0u);
}

TEST_F(UTunBatchedReadingTest, SuccessWaitConsumesThePacketAndStops) {
  BatchOfPayloads batch;
  batch.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  batch.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 5), IPPROTO_UDP);
  // Unlike a full link, this answer means that the packet was taken but that no more should follow
  // for now.
  wire_->scriptResults({HVXLinkSendResultSuccessWait});
  controller_->handleMultipleIPPayload(*record_, batch.view());
  ASSERT_EQ(wire_->sent().size(), 1u);
  // The index has moved past the sent packet, so the next run begins with the second one and
  // nothing is sent twice.
  EXPECT_EQ(record_->urgentPackets.nextPacket, 1u);
  controller_->processOutgoingPackets(*record_, nullptr);
  ASSERT_EQ(wire_->sent().size(), 2u);
  // One header byte, 8 bytes of UDP header and 5 of payload: this is the second packet.
  EXPECT_EQ(wire_->sent()[1].bytes.size(), 14u);
}

TEST_F(UTunBatchedReadingTest, AQueuedPacketWhoseFlowWentIsSentPlainWithOnlyTheFlush) {
  // With compression and the cloud flag set on the flow, the first attempt differs visibly from
  // the one made after the flow is gone.
  compress(*udp_, 5, 6);
  udp_->isCloudEnabled = true;
  BatchOfPayloads batch;
  batch.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  wire_->scriptResults({HVXLinkSendResultBufferFull});
  controller_->handleMultipleIPPayload(*record_, batch.view());
  ASSERT_EQ(wire_->sent().size(), 1u);
  EXPECT_EQ(wire_->sent()[0].bytes[0], 0x85);
  // The packet is still queued at this point, so the queue has to cope with a connection that
  // disappears before the retry.
  controller_->removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(udp_, *record_, 5103, "closed");
  // Read before the test lets go of its own reference, after which the connection may no longer
  // exist.
  const uint64_t counted = udp_->packetsSent;
  udp_.reset();
  controller_->processOutgoingPackets(*record_, nullptr);
  ASSERT_EQ(wire_->sent().size(), 2u);
  const auto& sent = wire_->sent()[1];
  // The header byte is now 0x00 instead of 0x85, and the full 8-byte UDP header is back: 1 + 8 + 4
  // = 13 bytes.
  EXPECT_EQ(sent.bytes[0], 0x00);
  EXPECT_EQ(sent.bytes.size(), 13u);
  EXPECT_TRUE(sent.flush);
  // These options belong to the flow, so without it none of them may be set, although the flow had
  // the cloud flag.
  EXPECT_FALSE(sent.cloudEnabled || sent.controlChannel || sent.defaultPairedDevice);
  EXPECT_EQ(counted, 1u);
}

TEST_F(UTunBatchedReadingTest, ANewBatchDropsWhatIsStillQueuedAndSuspendedTrafficKeepsItQueued) {
  BatchOfPayloads first;
  first.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  first.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  wire_->scriptResults({HVXLinkSendResultBufferFull});
  controller_->handleMultipleIPPayload(*record_, first.view());
  ASSERT_EQ(record_->urgentPackets.numPackets, 2u);

  // Suspended traffic stops the sending but not the queueing, so the second batch still replaces
  // the first.
  record_->suspendTraffic = true;
  BatchOfPayloads second;
  second.add(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 9), IPPROTO_UDP);
  controller_->handleMultipleIPPayload(*record_, second.view());
  EXPECT_EQ(wire_->sent().size(), 1u);
  EXPECT_EQ(record_->urgentPackets.numPackets, 1u);  // the old two dropped, the new one waits
  EXPECT_EQ(record_->urgentPackets.nextPacket, 0u);

  record_->suspendTraffic = false;
  controller_->processOutgoingPackets(*record_, nullptr);
  ASSERT_EQ(wire_->sent().size(), 2u);
  // 1 + 8 + 9 = 18 bytes identify the packet of the second batch; the dropped ones would have 13.
  EXPECT_EQ(wire_->sent()[1].bytes.size(), 18u);
}

TEST_F(UTunBatchedReadingTest, ATCPSegmentWithoutAFlowIsAnsweredWithALocalReset) {
  BatchOfPayloads batch;
  // Neither port 6000 nor port 6001 has a flow. Only the TCP segment, a SYN, gets an answer; the
  // UDP datagram vanishes without one.
  batch.add(packetPathTCP(6000, kBatchRemotePort, 5, 0, 0x02), IPPROTO_TCP);
  batch.add(packetPathUDP(6001, kBatchRemotePort, 4), IPPROTO_UDP);
  controller_->handleMultipleIPPayload(*record_, batch.view());
  EXPECT_TRUE(wire_->sent().empty());
  ASSERT_EQ(vif_->writtenPackets().size(), 1u);
  // The flags byte of TCP is at offset 13 behind the 40-byte IPv6 header, and 0x14 is RST with
  // ACK.
  EXPECT_EQ(vif_->writtenPackets()[0][40 + 13], 0x14);
}

namespace {

// A channel over one end of a socket pair; the test writes what the interface would hand it.
class UTunChannelReadingTest : public UTunBatchedReadingTest {
 protected:
  void SetUp() override {
    UTunBatchedReadingTest::SetUp();
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send becomes one slot. Being non-blocking,
    // the socket lets a read return when nothing is waiting.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    kernelSide_ = hvx::UniqueFd(ends[1]);
    channel_ = std::make_shared<platform::VirtualInterfaceChannel>(platform::NexusUUID{}, hvx::UniqueFd(ends[0]));
    record_->utunChannel = channel_;
    record_->utunChannelRxRing = channel_->receiveRing();
    record_->utunChannelTxRing = channel_->transmitRing();
    record_->utunChannelRxRingSize = channel_->receiveSlots();
    record_->utunChannelMaxSlotSize = channel_->slotBufferSize();
  }
  void TearDown() override {
    // The rings belong to the channel, so the record's pointers are cleared while the channel
    // still exists and before the base class tears down.
    record_->utunChannelRxRing = nullptr;
    record_->utunChannelTxRing = nullptr;
    UTunBatchedReadingTest::TearDown();
  }

  void deliver(const std::vector<uint8_t>& slot) { ASSERT_EQ(::send(kernelSide_.get(), slot.data(), slot.size(), 0), static_cast<ssize_t>(slot.size())); }

  // Wraps a transport segment in a minimal IPv6 header: version 6, payload length at byte 4, next
  // header, hop limit 64, then the local address as source and the remote one as destination.
  static std::vector<uint8_t> ipv6(const std::vector<uint8_t>& payload, uint8_t protocol) {
    std::vector<uint8_t> packet(40 + payload.size());
    packet[0] = 0x60;
    packet[4] = static_cast<uint8_t>(payload.size() >> 8);
    packet[5] = static_cast<uint8_t>(payload.size());
    packet[6] = protocol;
    packet[7] = 64;
    const in6_addr local = packetPathIn6(hvx::test::tunnel::kPacketPathLocal);
    const in6_addr remote = packetPathIn6(hvx::test::tunnel::kPacketPathRemote);
    std::memcpy(packet.data() + 8, &local, 16);
    std::memcpy(packet.data() + 24, &remote, 16);
    std::memcpy(packet.data() + 40, payload.data(), payload.size());
    return packet;
  }

  hvx::UniqueFd kernelSide_;
  std::shared_ptr<platform::VirtualInterfaceChannel> channel_;
};

}  // namespace

TEST_F(UTunChannelReadingTest, ABatchOfThreeSlotsFlushesOnlyWithTheThird) {
  for (int i = 0; i < 3; ++i) deliver(ipv6(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4 + i), IPPROTO_UDP));
  controller_->handleUtunChannelReadLimit(*record_, 0);
  ASSERT_EQ(wire_->sent().size(), 3u);
  // The flush is held back while more slots of the same run follow, so the link can gather the
  // packets.
  EXPECT_FALSE(wire_->sent()[0].flush);
  EXPECT_FALSE(wire_->sent()[1].flush);
  EXPECT_TRUE(wire_->sent()[2].flush);
  EXPECT_EQ(record_->utunChannelRxCount, 0u);  // the whole fill was read: the ring is synced
}

TEST_F(UTunChannelReadingTest, ALimitSplitsTheBatchAndTheRestComesNextTime) {
  for (int i = 0; i < 5; ++i) deliver(ipv6(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP));
  // The limit counts slots for this call. The second packet is the last one of the run and
  // therefore carries the flush, although three more are waiting; a limit of 0 below reads them
  // all.
  controller_->handleUtunChannelReadLimit(*record_, 2);
  ASSERT_EQ(wire_->sent().size(), 2u);
  EXPECT_TRUE(wire_->sent()[1].flush);
  controller_->handleUtunChannelReadLimit(*record_, 0);
  EXPECT_EQ(wire_->sent().size(), 5u);
}

TEST_F(UTunChannelReadingTest, ShortAndForeignSlotsAreSkippedButReleased) {
  deliver(std::vector<uint8_t>(30, 0x60));                                          // shorter than a header
  std::vector<uint8_t> ipv4 = ipv6(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  ipv4[0] = 0x45;                                                                   // not IPv6
  deliver(ipv4);
  std::vector<uint8_t> overlong = ipv6(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP);
  // The slot holds 40 + 12 bytes, so a claimed payload of 200 would reach far beyond its end.
  overlong[5] = 200;                                                                // payload past the slot
  deliver(overlong);
  deliver(ipv6(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP));
  controller_->handleUtunChannelReadLimit(*record_, 0);
  ASSERT_EQ(wire_->sent().size(), 1u);
  EXPECT_TRUE(wire_->sent()[0].flush);
  // The three skipped slots are given back as well; otherwise bad input would slowly fill the
  // ring.
  EXPECT_EQ(record_->utunChannelRxRing->availableSlots(), 0u);
}

TEST_F(UTunChannelReadingTest, AStopEndsTheBatchAndKeepsTheUnvisitedSlots) {
  for (int i = 0; i < 3; ++i) deliver(ipv6(packetPathUDP(kBatchUDPPort, kBatchRemotePort, 4), IPPROTO_UDP));
  // The second packet meets a full link, so the third slot is not looked at.
  wire_->scriptResults({HVXLinkSendResultSuccess, HVXLinkSendResultBufferFull});
  controller_->handleUtunChannelReadLimit(*record_, 0);
  EXPECT_EQ(wire_->sent().size(), 2u);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  // One slot of three is left, so the slot of the refused packet has been released too. In the
  // batch path a refused packet stays in its list instead.
  EXPECT_EQ(record_->utunChannelRxRing->availableSlots(), 1u);
  EXPECT_EQ(record_->utunChannelRxCount, 0u);
}
