/*
 * Sends segments through the outgoing path and checks what reaches the test wire: header bytes,
 * checksum, encryption wrapper, link flags, flushes and counters. The wire records the packets and
 * can be scripted to report a full buffer, which must stop the caller and suspend reading. Where
 * no flow was added first, a SYN is refused locally and a reset goes out plain. Further tests
 * cover dropped segments, the sequence tracker and the timing test that runs with packet logging.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "HVXAgent/tunnel/HVXUTunTimingLogger.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

using hvx::test::WireLinkManager;
using hvx::test::tunnel::packetPathAddressFreeChecksum;
using hvx::test::tunnel::packetPathChecksum;
using hvx::test::tunnel::packetPathIn6;
using hvx::test::tunnel::packetPathRead16;
using hvx::test::tunnel::packetPathRead32;
using hvx::test::tunnel::packetPathTCP;
using hvx::test::tunnel::packetPathUDP;

constexpr uint16_t kOutLocalPort = 4000;
constexpr uint16_t kOutRemotePort = 4001;

class UTunOutgoingPathTest : public hvx::test::tunnel::UTunPacketPathFixture {};

struct OutgoingHeaderCase {
  const char* name;
  int32_t protocol;
  uint16_t cid;
  std::vector<uint8_t> header;
};

void PrintTo(const OutgoingHeaderCase& c, std::ostream* os) { *os << c.name; }

class UTunOutgoingHeaderBytes : public UTunOutgoingPathTest,
                                public ::testing::WithParamInterface<OutgoingHeaderCase> {};

}  // namespace

TEST_P(UTunOutgoingHeaderBytes, CompressedFlowsPutTheirCIDInTheHeader) {
  const OutgoingHeaderCase& c = GetParam();
  controller_->setSettingsForTesting(settings(false));
  auto flow = addFlow(c.protocol, kOutLocalPort, kOutRemotePort);
  // The row's CID is the one this side puts on outgoing packets; 9 is the remote one and must not
  // appear in the header.
  compress(*flow, c.cid, 9);
  if (c.protocol == IPPROTO_TCP) {
    sendOut(packetPathTCP(kOutLocalPort, kOutRemotePort, 1, 2, 0x18, 4), IPPROTO_TCP);
  } else {
    sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 4), IPPROTO_UDP);
  }
  ASSERT_EQ(wire_->sent().size(), 1u);
  const std::vector<uint8_t>& bytes = wire_->sent()[0].bytes;
  ASSERT_GE(bytes.size(), c.header.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.header.size()), c.header);
}

// The first byte is 0x80, plus 0x20 for TCP, plus the CID if that fits four bits: TCP with CID 5
// gives 0xA5. From 16 on, bit 0x10 is set and the CID follows in two bytes, high byte first, so
// 300 (0x012C) becomes 0x90 0x01 0x2C. Rows 15 and 16 test both sides of the switch.
INSTANTIATE_TEST_SUITE_P(
    Cases, UTunOutgoingHeaderBytes,
    ::testing::Values(OutgoingHeaderCase{"UdpCid5", IPPROTO_UDP, 5, {0x85}},
                      OutgoingHeaderCase{"TcpCid5", IPPROTO_TCP, 5, {0xA5}},
                      OutgoingHeaderCase{"UdpCid15", IPPROTO_UDP, 15, {0x8F}},
                      OutgoingHeaderCase{"UdpCid16", IPPROTO_UDP, 16, {0x90, 0x00, 0x10}},
                      OutgoingHeaderCase{"UdpCid300", IPPROTO_UDP, 300, {0x90, 0x01, 0x2C}},
                      OutgoingHeaderCase{"TcpCid300", IPPROTO_TCP, 300, {0xB0, 0x01, 0x2C}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(UTunOutgoingPathTest, UncompressedUDPCarriesTheZeroAddressChecksum) {
  controller_->setSettingsForTesting(settings(false));
  addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  std::vector<uint8_t> datagram = packetPathUDP(kOutLocalPort, kOutRemotePort, 11);
  sendOut(datagram, IPPROTO_UDP);
  ASSERT_EQ(wire_->sent().size(), 1u);
  const std::vector<uint8_t>& bytes = wire_->sent()[0].bytes;
  ASSERT_EQ(bytes.size(), datagram.size() + 1);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(packetPathRead16(bytes.data() + 1 + 6), packetPathAddressFreeChecksum(IPPROTO_UDP, datagram));
  // Everything but the checksum goes as it was read.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 7),
            std::vector<uint8_t>(datagram.begin(), datagram.begin() + 6));
  // Bytes 7 and 8 hold the checksum and are skipped; the data starts at byte 9.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 9, bytes.end()), std::vector<uint8_t>(datagram.begin() + 8, datagram.end()));
}

TEST_F(UTunOutgoingPathTest, EncryptedPacketsCarryTheWrapperAndTheSequenceWraps) {
  auto flow = addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  HVXSRTPEncryptionState& peer = encrypt(*flow, 0x01020304, 0x0A0B0C0D);
  // seqSend is the next number to use: the first packet takes 65535, the second wraps to 0, and 1
  // is left for the third.
  flow->seqSend = 65535;
  std::vector<uint8_t> datagram = packetPathUDP(kOutLocalPort, kOutRemotePort, 20);
  sendOut(datagram, IPPROTO_UDP);
  sendOut(datagram, IPPROTO_UDP);
  ASSERT_EQ(wire_->sent().size(), 2u);
  // A copy, because the transform below decrypts in place.
  std::vector<uint8_t> first = wire_->sent()[0].bytes;
  // The last four bytes are the first SSRC given to encrypt(), so outgoing packets carry this
  // side's value and not the peer's.
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 8),
            (std::vector<uint8_t>{0xE0, 0x00, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(packetPathRead16(wire_->sent()[1].bytes.data() + 2), 0);
  EXPECT_EQ(flow->seqSend, 1);
  // The peer opens it into the plain tunnel packet.
  ASSERT_EQ(HVXSRTPTransformPacket(&peer.receive, 0xFFFF, first.data() + 8, first.size() - 8), kHVXSRTPOK);
  EXPECT_EQ(first[8], 0x00);
  // 17 is 8 wrapper bytes, 1 header byte and the 8 bytes of UDP header, whose checksum was
  // replaced on the way out.
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 17, first.end()), std::vector<uint8_t>(datagram.begin() + 8, datagram.end()));
}

// When encryption fails the packet does not go out in plain: nothing is sent and the flow leaves
// the table. The flush happens all the same.
TEST_F(UTunOutgoingPathTest, AFailedEncryptionRemovesTheFlowAndStillFlushes) {
  auto flow = addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  flow->encryptionEnabled = true;  // its contexts were never set up
  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 4), IPPROTO_UDP);
  EXPECT_TRUE(wire_->sent().empty());
  EXPECT_EQ(wire_->flushes(), 1);
  EXPECT_EQ(record_->connectionsTableByLocalRemotePortKey().elementCount, 0);
}

TEST_F(UTunOutgoingPathTest, ABufferTakesItsFlagsFromTheFlowAndTheFlushFromTheCall) {
  controller_->setSettingsForTesting(settings(false));
  auto flow = addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  flow->isCloudEnabled = true;
  flow->isControlChannel = true;
  flow->isDefaultPairedDevice = false;
  // The flow's flags are a mix of values and the flush is off, so a flag taken from the wrong
  // place would show.
  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 4), IPPROTO_UDP, false);
  ASSERT_EQ(wire_->sent().size(), 1u);
  const WireLinkManager::SentPacket& sent = wire_->sent()[0];
  EXPECT_TRUE(sent.cloudEnabled);
  EXPECT_TRUE(sent.controlChannel);
  EXPECT_FALSE(sent.defaultPairedDevice);
  EXPECT_FALSE(sent.flush);
  EXPECT_EQ(flow->packetsSent, 1u);
  // Counts the bytes as they go on the link, header byte included.
  EXPECT_EQ(flow->bytesSent, sent.bytes.size());
}

// 0x14 is RST with ACK. With no flow there is no context to encrypt with, so the reset goes plain
// although the encryption setting is on, and it gets no reset in answer on the interface.
TEST_F(UTunOutgoingPathTest, AFlowlessResetGoesPlainWithItsFlagsClear) {
  controller_->setSettingsForTesting(settings(true));
  std::vector<uint8_t> reset = packetPathTCP(kOutLocalPort, kOutRemotePort, 77, 88, 0x14);
  sendOut(reset, IPPROTO_TCP);
  ASSERT_EQ(wire_->sent().size(), 1u);
  const WireLinkManager::SentPacket& sent = wire_->sent()[0];
  EXPECT_EQ(sent.bytes[0], 0x20);
  EXPECT_EQ(sent.bytes.size(), reset.size() + 1);
  EXPECT_FALSE(sent.cloudEnabled || sent.controlChannel || sent.defaultPairedDevice);
  EXPECT_TRUE(vif_->writtenPackets().empty());
}

// 0x02 alone is a SYN. The answer is written into the interface as if the remote end had sent it,
// so addresses and ports are swapped, and the local socket learns of the refusal without anything
// crossing the link.
TEST_F(UTunOutgoingPathTest, ASynWithoutAFlowIsRefusedLocallyAndSendsNothing) {
  sendOut(packetPathTCP(kOutLocalPort, kOutRemotePort, 0x11223344, 0, 0x02), IPPROTO_TCP);
  EXPECT_TRUE(wire_->sent().empty());
  EXPECT_EQ(wire_->flushes(), 1);
  const auto written = vif_->writtenPackets();
  ASSERT_EQ(written.size(), 1u);
  const std::vector<uint8_t>& packet = written[0];
  // 40 bytes of IPv6 header and 20 of TCP.
  ASSERT_EQ(packet.size(), 60u);
  EXPECT_EQ(packet[6], IPPROTO_TCP);
  const in6_addr remote = packetPathIn6(hvx::test::tunnel::kPacketPathRemote);
  const in6_addr local = packetPathIn6(hvx::test::tunnel::kPacketPathLocal);
  EXPECT_EQ(std::memcmp(packet.data() + 8, &remote, 16), 0);
  EXPECT_EQ(std::memcmp(packet.data() + 24, &local, 16), 0);
  const uint8_t* tcp = packet.data() + 40;
  EXPECT_EQ(packetPathRead16(tcp), kOutRemotePort);
  EXPECT_EQ(packetPathRead16(tcp + 2), kOutLocalPort);
  EXPECT_EQ(packetPathRead32(tcp + 4), 0u);
  // The SYN counts as one sequence number, so the reset acknowledges 0x11223344 + 1. A socket that
  // is still connecting accepts a reset only with that acknowledgment.
  EXPECT_EQ(packetPathRead32(tcp + 8), 0x11223345u);
  EXPECT_EQ(tcp[12], 0x50);
  EXPECT_EQ(tcp[13], 0x14);
  EXPECT_EQ(packetPathRead16(tcp + 16),
            packetPathChecksum(remote, local, IPPROTO_TCP, std::vector<uint8_t>(tcp, tcp + 20)));
}

namespace {

struct OutgoingDropCase {
  const char* name;
  uint8_t protocol;
  std::vector<uint8_t> segment;
  bool suspendTraffic;
};

void PrintTo(const OutgoingDropCase& c, std::ostream* os) { *os << c.name; }

class UTunOutgoingDrops : public UTunOutgoingPathTest, public ::testing::WithParamInterface<OutgoingDropCase> {};

// Sets the data offset field apart from the real header length: 8 words with 4 data bytes claim 32
// bytes in a segment of 24.
std::vector<uint8_t> outgoingTCPWithDataOffset(uint8_t words, size_t dataLength) {
  return packetPathTCP(kOutLocalPort, kOutRemotePort, 1, 1, 0x10, dataLength, words);
}

}  // namespace

// Segments that cannot be sent leave nothing on the link, no local reset, and the requested flush.
TEST_P(UTunOutgoingDrops, NothingLeavesButTheFlush) {
  const OutgoingDropCase& c = GetParam();
  // Both flows exist, so the drop is due to the segment or the suspended traffic and not to a
  // missing flow.
  addFlow(IPPROTO_TCP, kOutLocalPort, kOutRemotePort);
  addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  record_->suspendTraffic = c.suspendTraffic;
  sendOut(c.segment, c.protocol, true);
  EXPECT_TRUE(wire_->sent().empty());
  EXPECT_TRUE(vif_->writtenPackets().empty());
  EXPECT_EQ(wire_->flushes(), 1);
  // Without the request the flush count must stay at 1.
  sendOut(c.segment, c.protocol, false);
  EXPECT_EQ(wire_->flushes(), 1);
}

// The 19 and 7 bytes are one short of a TCP and a UDP header, and a data offset of 4 is one below
// the smallest legal value. The last row is a well-formed datagram held back by suspendTraffic
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, UTunOutgoingDrops,
    ::testing::Values(
        OutgoingDropCase{"UnknownProtocol", 58, packetPathUDP(kOutLocalPort, kOutRemotePort, 8), false},
        OutgoingDropCase{"TcpDataOffsetBelowFive", IPPROTO_TCP, outgoingTCPWithDataOffset(4, 8), false},
        OutgoingDropCase{"TcpDataOffsetPastTheSegment", IPPROTO_TCP, outgoingTCPWithDataOffset(8, 4), false},
        OutgoingDropCase{"TcpShorterThanAHeader", IPPROTO_TCP, std::vector<uint8_t>(19, 0), false},
        OutgoingDropCase{"UdpShorterThanEight", IPPROTO_UDP, std::vector<uint8_t>(7, 0), false},
        OutgoingDropCase{"SuspendedTraffic", IPPROTO_UDP, packetPathUDP(kOutLocalPort, kOutRemotePort, 8), true}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(UTunOutgoingPathTest, BufferFullStopsTheCallerSuspendsReadingAndRetriesNothing) {
  controller_->setSettingsForTesting(settings(false));
  addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  // One scripted result: the first send meets a full buffer, the later one succeeds.
  wire_->scriptResults({HVXLinkSendResultBufferFull});
  bool stop = false;
  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 4), IPPROTO_UDP, true, &stop);
  EXPECT_TRUE(stop);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  engine_.runReady();
  // The wire recorded the one attempt. A retry queued on the engine would have run in runReady and
  // made it two; the same check is repeated after room is reported.
  EXPECT_EQ(wire_->sent().size(), 1u);
  wire_->reportSpace(true);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
  engine_.runReady();
  EXPECT_EQ(wire_->sent().size(), 1u);
  // A later packet goes and clears the flag again.
  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 4), IPPROTO_UDP, true, &stop);
  // stop was still true from the first call, so the call itself must write false on success.
  EXPECT_FALSE(stop);
  EXPECT_EQ(wire_->sent().size(), 2u);
}

TEST_F(UTunOutgoingPathTest, SuccessWaitSendsThenStopsUntilThereIsRoom) {
  controller_->setSettingsForTesting(settings(false));
  addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  wire_->scriptResults({HVXLinkSendResultSuccessWait});
  bool stop = false;
  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 4), IPPROTO_UDP, true, &stop);
  // The result is a success, yet the caller must stop just as with a full buffer.
  EXPECT_TRUE(stop);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  wire_->reportSpace(true);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));
}

// The expected next outgoing sequence number counts the data, SYN and FIN, and only moves forward.
TEST_F(UTunOutgoingPathTest, TheOutgoingSequenceTrackerCountsSynAndFinAndMovesForward) {
  controller_->setSettingsForTesting(settings(false));
  auto flow = addFlow(IPPROTO_TCP, kOutLocalPort, kOutRemotePort);
  struct Step {
    uint32_t sequence;
    uint8_t flags;
    size_t data;
    uint32_t expected;
  };
  // Each row starts from the number the one before left: 1000 + 1 for the SYN, + 100 data bytes, +
  // 1 for the FIN. 900 + 10 ends at 910, behind 1102. 0xFFFFFFF0 is larger as a plain number but
  // lies 1118 behind modulo 2^32, so a plain comparison would jump to it.
  const Step steps[] = {
      {1000, 0x02, 0, 1001},         // SYN
      {1001, 0x10, 100, 1101},       // data
      {1101, 0x11, 0, 1102},         // FIN
      {900, 0x10, 10, 1102},         // an old segment does not move it back
      {0xFFFFFFF0, 0x10, 0, 1102},   // nor does one far behind
  };
  for (const Step& step : steps) {
    sendOut(packetPathTCP(kOutLocalPort, kOutRemotePort, step.sequence, 1, step.flags, step.data), IPPROTO_TCP);
    EXPECT_EQ(flow->expectedNextOutgoingSequenceNumber, step.expected) << step.sequence;
  }
  EXPECT_TRUE(flow->stateFlags & kHVXConnectionSentPacket);
}

namespace {

// The datagram the timing test injected on the flow's socket, as the interface hands it back.
std::vector<uint8_t> outgoingReturnedTestDatagram(int otherEnd) {
  uint8_t data[2048];
  // Does not block when nothing was injected: recv then fails and the caller gets an empty vector,
  // which its size check catches.
  const ssize_t got = ::recv(otherEnd, data, sizeof data, MSG_DONTWAIT);
  if (got <= 0) return {};
  std::vector<uint8_t> datagram = packetPathUDP(kOutLocalPort, kOutRemotePort, static_cast<size_t>(got));
  std::memcpy(datagram.data() + 8, data, static_cast<size_t>(got));
  return datagram;
}

}  // namespace

TEST_F(UTunOutgoingPathTest, PacketLoggingTimesDatagramsAndConsumesItsTestDatagramUntilItTimesOut) {
  // The timing test keeps state outside the fixture, so it is cleared here and again at the end.
  hvx::tunnel::utunResetUDPTimingTestForTesting();
  hvx::tunnel::UTunControllerSettings s = settings(false);
  s.logPackets = true;
  controller_->setSettingsForTesting(s);
  auto flow = addFlow(IPPROTO_UDP, kOutLocalPort, kOutRemotePort);
  int ends[2];
  // A datagram socket pair takes the place of the flow's UDP socket: what is written to ends[0]
  // can be read, one datagram at a time, from ends[1].
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
  flow->sdCopy = ends[0];  // the flow closes it
  auto logger = HVXUTunTimingLogger::shared();
  ASSERT_TRUE(logger);
  engine_.advance(1);

  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 40), IPPROTO_UDP);
  EXPECT_EQ(wire_->sent().size(), 1u);
  EXPECT_EQ(logger->pendingEvents(), 1u);  // the datagram's own event
  std::vector<uint8_t> returned = outgoingReturnedTestDatagram(ends[1]);
  ASSERT_EQ(returned.size(), 48u);  // as long as the data just sent
  sendOut(returned, IPPROTO_UDP);
  EXPECT_EQ(wire_->sent().size(), 1u);     // consumed, not sent
  EXPECT_EQ(logger->pendingEvents(), 2u);  // the kernel test's event

  // The next test starts more than half a second later; one that comes back after 5 s goes on.
  engine_.advance(0.6);
  sendOut(packetPathUDP(kOutLocalPort, kOutRemotePort, 10), IPPROTO_UDP);
  returned = outgoingReturnedTestDatagram(ends[1]);
  // Only 10 data bytes were sent, yet the test's payload is 32: 40 less the 8-byte header.
  ASSERT_EQ(returned.size(), 40u);  // at least the pattern
  // Past the 5 s limit the test is given up, so its datagram is treated like other traffic and
  // sent.
  engine_.advance(5.5);
  sendOut(returned, IPPROTO_UDP);
  // The 40-byte datagram, the 10-byte one and the late test datagram.
  EXPECT_EQ(wire_->sent().size(), 3u);
  ::close(ends[1]);
  hvx::tunnel::utunResetUDPTimingTestForTesting();
}
