/*
 * Drives the receive half of the tunnel with packets built by hand and checks the result returned,
 * the bytes written into the interface and the state left on the flows. SetUp opens six flows on
 * one device record: two plain, two encrypted, one compressed and one whose decryption must fail.
 * A test builds a segment with udpTo or tcpTo, turns it into tunnel form with plain or compressed,
 * may put wrapped around that, and hands it to receive. A parameter table covers dropped packets;
 * the single tests after it cover delivery, header forms and sequence tracking.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

using hvx::test::tunnel::packetPathAddressFreeChecksum;
using hvx::test::tunnel::packetPathChecksum;
using hvx::test::tunnel::packetPathIn6;
using hvx::test::tunnel::packetPathRead16;
using hvx::test::tunnel::packetPathRead32;
using hvx::test::tunnel::packetPathTCP;
using hvx::test::tunnel::packetPathUDP;
using hvx::test::tunnel::packetPathWrite16;

// Ports of the fixture's flows: local, remote.
constexpr uint16_t kInUDP = 7000;
constexpr uint16_t kInTCP = 7100;
constexpr uint16_t kInUDPEncrypted = 7200;
constexpr uint16_t kInTCPEncrypted = 7300;
constexpr uint16_t kInUDPCompressed = 7400;
constexpr uint16_t kInUDPDeadContext = 7500;
constexpr uint16_t kInRemoteOffset = 1;
// The peer sends under these SSRCs, and the wrapper's SSRC selects the flow that decrypts. In
// SetUp, 0x1111 and 0x3333 are the values for the other direction.
constexpr uint32_t kInSSRCUDP = 0x2222;
constexpr uint32_t kInSSRCTCP = 0x4444;
constexpr uint32_t kInSSRCDead = 0x5555;
// Below 16, so the same CID fits the one-byte header (0x84) as well as the three-byte one (0x90
// 0x00 0x04).
constexpr uint16_t kInCompressedRemoteCID = 4;

class UTunIncomingPathTest : public hvx::test::tunnel::UTunPacketPathFixture {
 public:
  // The local ports differ between the flows, so a port alone tells the tests which flow a packet
  // touched.
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    controller_->setSettingsForTesting(settings(true));
    udp_ = addFlow(IPPROTO_UDP, kInUDP, kInUDP + kInRemoteOffset);
    tcp_ = addFlow(IPPROTO_TCP, kInTCP, kInTCP + kInRemoteOffset);
    udpEncrypted_ = addFlow(IPPROTO_UDP, kInUDPEncrypted, kInUDPEncrypted + kInRemoteOffset);
    udpPeer_ = &encrypt(*udpEncrypted_, 0x1111, kInSSRCUDP);
    tcpEncrypted_ = addFlow(IPPROTO_TCP, kInTCPEncrypted, kInTCPEncrypted + kInRemoteOffset);
    tcpPeer_ = &encrypt(*tcpEncrypted_, 0x3333, kInSSRCTCP);
    udpCompressed_ = addFlow(IPPROTO_UDP, kInUDPCompressed, kInUDPCompressed + kInRemoteOffset);
    compress(*udpCompressed_, 3, kInCompressedRemoteCID);
    dead_ = addFlow(IPPROTO_UDP, kInUDPDeadContext, kInUDPDeadContext + kInRemoteOffset);
    dead_->encryptionEnabled = true;  // its receive context is never set up
    // Registered by hand because encrypt() is not called for this flow. Without the entry the
    // packet would be dropped as an unknown SSRC and never reach the failing decryption.
    SimpleUInt32ToObjectTable_SetObjectForKey(&record_->incomingEncryptionTableBySSRC(), kInSSRCDead, dead_);
  }

  // What the peer sends: a segment from its port (the local port + 1) to the local one.
  static std::vector<uint8_t> udpTo(uint16_t local, size_t data = 6) {
    return packetPathUDP(local + kInRemoteOffset, local, data);
  }
  static std::vector<uint8_t> tcpTo(uint16_t local, uint32_t sequence, uint8_t flags, size_t data = 0) {
    return packetPathTCP(local + kInRemoteOffset, local, sequence, 1, flags, data);
  }
  // The uncompressed tunnel packet: the header byte, then the segment with its address-free checksum.
  static std::vector<uint8_t> plain(uint8_t protocol, std::vector<uint8_t> segment) {
    // The checksum sits at offset 16 in a TCP header and at 6 in a UDP header; the header byte
    // added next shifts both by one.
    packetPathWrite16(segment.data() + (protocol == IPPROTO_TCP ? 16 : 6), packetPathAddressFreeChecksum(protocol, segment));
    // Bits 0x60 of the header byte name the transport: 0x00 for UDP, 0x20 for TCP. The value with
    // both bits set is what the TransportBitsThree cases send.
    std::vector<uint8_t> packet{static_cast<uint8_t>(protocol == IPPROTO_TCP ? 0x20 : 0x00)};
    packet.insert(packet.end(), segment.begin(), segment.end());
    return packet;
  }
  // The compressed form the peer makes with the CID it was given, in the short or the long form.
  static std::vector<uint8_t> compressed(uint8_t protocol, std::vector<uint8_t> segment, uint16_t cid, bool longForm) {
    HVXHCContext* context = nullptr;
    EXPECT_EQ(HVXHC_CreateContext(&context, protocol, cid, packetPathRead16(segment.data()),
                                  packetPathRead16(segment.data() + 2), 0, 0),
              kHVXHCOK);
    // HVXHC_Compress reports its output through these two variables, so the packet body is copied
    // from them and not from segment.
    uint8_t* data = segment.data();
    size_t length = segment.size();
    EXPECT_EQ(HVXHC_Compress(context, &data, &length), kHVXHCOK);
    HVXHC_RemoveContext(context);
    const uint8_t transport = protocol == IPPROTO_TCP ? 0x20 : 0x00;
    std::vector<uint8_t> packet;
    if (longForm) {
      packet = {static_cast<uint8_t>(0x90 | transport), static_cast<uint8_t>(cid >> 8), static_cast<uint8_t>(cid)};
    } else {
      // The CID is ORed into the low four bits, so it must be 15 or less. A CID of 16 would set
      // bit 0x10 and read as the long form.
      packet = {static_cast<uint8_t>(0x80 | transport | cid)};
    }
    packet.insert(packet.end(), data, data + length);
    return packet;
  }
  // The encryption wrapper around `inner`, encrypted with the peer's sending context.
  static std::vector<uint8_t> wrapped(HVXSRTPEncryptionState* peer, uint16_t sequence, uint32_t ssrc,
                                      std::vector<uint8_t> inner) {
    // A null peer leaves the inner bytes as they are, which suits packets that are meant to be
    // refused whatever they hold.
    if (peer) {
      EXPECT_EQ(HVXSRTPTransformPacket(&peer->send, sequence, inner.data(), inner.size()), kHVXSRTPOK);
    }
    // Eight bytes: the marker 0xE0 0x00, then the sequence number and the SSRC, both high byte
    // first. Sequence 7 with SSRC 0x2222 gives E0 00 00 07 00 00 22 22. The receiver needs the
    // sequence number to undo the transform above.
    std::vector<uint8_t> packet{0xE0, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<uint8_t>(ssrc >> (24 - 8 * i)));
    packet.insert(packet.end(), inner.begin(), inner.end());
    return packet;
  }

  // Asks the record's table, because the shared pointers below keep a flow object alive even after
  // the controller has dropped it.
  bool flowIsThere(uint16_t local) {
    return SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
               &record_->connectionsTableByLocalRemotePortKey(),
               HVXDeviceConnectionInfo::portKey(local, local + kInRemoteOffset)) != nullptr;
  }

  std::shared_ptr<HVXGenericConnection> udp_, tcp_, udpEncrypted_, tcpEncrypted_, udpCompressed_, dead_;
  HVXSRTPEncryptionState* udpPeer_ = nullptr;
  HVXSRTPEncryptionState* tcpPeer_ = nullptr;
};

struct IncomingFailureCase {
  const char* name;
  // A function rather than ready bytes, because the rows are built before any SetUp has run, and
  // some of them need udpPeer_ or change a flow.
  std::function<std::vector<uint8_t>(UTunIncomingPathTest&)> bytes;
  // What receive must return. True does not mean delivered: an unknown SSRC or a port without a
  // flow expects true with nothing written, while malformed bytes expect false.
  bool result;
  // Zero here or in the next field means that no flow is affected, as no fixture flow uses port 0.
  uint16_t removedFlow = 0;       // the local port of a flow the packet removes
  uint16_t checksumFailed = 0;    // the local port of a flow marked checksum-failed
  const char* token = hvx::test::tunnel::kPacketPathPeer;
};

void PrintTo(const IncomingFailureCase& c, std::ostream* os) { *os << c.name; }

class UTunIncomingFailures : public UTunIncomingPathTest, public ::testing::WithParamInterface<IncomingFailureCase> {};

using IncomingCase = UTunIncomingPathTest;

// {0x20} with a tail of 10 gives the TCP header byte and a 10-byte segment, too short for the 20
// bytes of a TCP header.
std::vector<uint8_t> incomingWithTail(std::vector<uint8_t> head, size_t tail) {
  head.resize(head.size() + tail, 0x5A);
  return head;
}

}  // namespace

// Each undeliverable packet: its result, nothing written into the interface, and its one effect.
TEST_P(UTunIncomingFailures, DropWithTheirResultAndEffect) {
  const IncomingFailureCase& c = GetParam();
  EXPECT_EQ(receive(c.bytes(*this), c.token), c.result);
  EXPECT_TRUE(vif_->writtenPackets().empty());
  for (uint16_t port : {kInUDP, kInTCP, kInUDPEncrypted, kInTCPEncrypted, kInUDPCompressed, kInUDPDeadContext}) {
    EXPECT_EQ(flowIsThere(port), port != c.removedFlow) << port;
  }
  for (const auto& flow : {udp_, tcp_, udpEncrypted_, tcpEncrypted_, udpCompressed_}) {
    const uint16_t port = flow->addressPair->localAddress().saPortHostOrder();
    // The mark must be on the named flow and on no other one in the list.
    EXPECT_EQ(flow->checksumFailed, port == c.checksumFailed) << port;
    EXPECT_EQ(flow->packetsReceived, 0u) << port;
  }
}

// Several rows sit right at an edge: 1601 encrypted bytes are one over the limit and, unlike a
// failed decryption, leave the flow in place; 7 bytes of UDP are one short of a header. The last
// row sends an ACK with data before any SYN. Row names become test names, so they must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, UTunIncomingFailures,
    ::testing::Values(
        IncomingFailureCase{"UnknownDevice", [](IncomingCase&) { return IncomingCase::plain(IPPROTO_UDP, IncomingCase::udpTo(kInUDP)); }, true, 0, 0,
                            "another-device"},
        IncomingFailureCase{"EmptyPacket", [](IncomingCase&) { return std::vector<uint8_t>{}; }, false},
        IncomingFailureCase{"FirstByteE1", [](IncomingCase&) { return incomingWithTail({0xE1, 0x00}, 20); }, false},
        IncomingFailureCase{"E0NotFollowedByZero", [](IncomingCase&) { return incomingWithTail({0xE0, 0x01}, 20); }, false},
        IncomingFailureCase{"WrapperWithNothingInside",
                            [](IncomingCase&) { return IncomingCase::wrapped(nullptr, 0, kInSSRCUDP, {}); }, false},
        IncomingFailureCase{"UnknownSSRC", [](IncomingCase&) { return IncomingCase::wrapped(nullptr, 1, 0xDEADBEEF, std::vector<uint8_t>(20)); },
                            true},
        IncomingFailureCase{"EncryptedLongerThan1600KeepsItsFlow",
                            [](IncomingCase&) { return IncomingCase::wrapped(nullptr, 1, kInSSRCUDP, std::vector<uint8_t>(1601)); }, false},
        IncomingFailureCase{"ContextNotSetUpRemovesTheFlow",
                            [](IncomingCase&) { return IncomingCase::wrapped(nullptr, 1, kInSSRCDead, std::vector<uint8_t>(20)); }, true,
                            kInUDPDeadContext},
        IncomingFailureCase{"TransportBitsThreeWithoutAFlow",
                            [](IncomingCase&) { return incomingWithTail({0x60}, 20); }, false},
        IncomingFailureCase{"TransportBitsThreeOnAnEncryptedFlow",
                            [](IncomingCase& world) { return IncomingCase::wrapped(world.udpPeer_, 1, kInSSRCUDP, incomingWithTail({0x60}, 20)); },
                            true},
        IncomingFailureCase{"CompressedCIDOtherThanTheEncryptedFlows",
                            [](IncomingCase& world) {
                              // Encrypted correctly, so decryption succeeds and the drop comes
                              // from the inner packet, whose CID 9 belongs to no flow here.
                              return IncomingCase::wrapped(world.udpPeer_, 1, kInSSRCUDP,
                                                IncomingCase::compressed(IPPROTO_UDP, IncomingCase::udpTo(kInUDPEncrypted), 9, false));
                            },
                            true},
        IncomingFailureCase{"CompressedCIDOfNoFlow",
                            [](IncomingCase&) { return IncomingCase::compressed(IPPROTO_UDP, IncomingCase::udpTo(kInUDP), 14, false); }, true},
        IncomingFailureCase{"CompressedFlowWithoutAContext",
                            [](IncomingCase& world) {
                              // Gives udp_ the remote CID without the context that compress()
                              // would set up. Other rows do not see the change, as gtest builds a
                              // new fixture for each test.
                              world.udp_->compressionInfo().remoteCID = 12;
                              return IncomingCase::compressed(IPPROTO_UDP, IncomingCase::udpTo(kInUDP), 12, false);
                            },
                            true},
        IncomingFailureCase{"CompressedChecksumFails",
                            [](IncomingCase&) {
                              auto packet = IncomingCase::compressed(IPPROTO_UDP, IncomingCase::udpTo(kInUDPCompressed),
                                                          kInCompressedRemoteCID, false);
                              // Byte 0 is the short header 0x84, so this flips a bit in the
                              // compressed body. Unlike the plain case below, the row expects no
                              // flow to be marked checksum-failed.
                              packet[1] ^= 0x01;
                              return packet;
                            },
                            false},
        IncomingFailureCase{"CompressedLongFormCut", [](IncomingCase&) { return std::vector<uint8_t>{0x90, 0x00}; }, false},
        IncomingFailureCase{"CompressedTruncatedHeader",
                            [](IncomingCase&) { return std::vector<uint8_t>{0x80 | kInCompressedRemoteCID, 0x12}; }, false},
        IncomingFailureCase{"PlainChecksumFailsWhateverThePeerCanDo",
                            [](IncomingCase&) {
                              auto packet = IncomingCase::plain(IPPROTO_UDP, IncomingCase::udpTo(kInUDP));
                              // Byte 7 is the header byte plus offset 6, the high half of the UDP
                              // checksum. Ports and data stay intact, so the flow is still found
                              // and gets the mark.
                              packet[7] ^= 0x01;
                              return packet;
                            },
                            false, 0, kInUDP},
        IncomingFailureCase{"TCPShorterThanItsHeader", [](IncomingCase&) { return incomingWithTail({0x20}, 10); }, false},
        IncomingFailureCase{"TCPDataOffsetPastTheSegment",
                            [](IncomingCase&) {
                              // Eight words claim a 32-byte header, but 20 header bytes and 4 data
                              // bytes make only 24. The row expects no checksum mark, so the drop
                              // has to come from the length.
                              auto segment = packetPathTCP(kInTCP + 1, kInTCP, 1, 1, 0x10, 4, 8);
                              std::vector<uint8_t> packet{0x20};
                              packet.insert(packet.end(), segment.begin(), segment.end());
                              return packet;
                            },
                            false},
        IncomingFailureCase{"UDPShorterThanEight", [](IncomingCase&) { return incomingWithTail({0x00}, 7); }, false},
        IncomingFailureCase{"UDPWithoutAFlow", [](IncomingCase&) { return IncomingCase::plain(IPPROTO_UDP, IncomingCase::udpTo(9000)); }, true},
        IncomingFailureCase{"TCPWithoutAFlow", [](IncomingCase&) { return IncomingCase::plain(IPPROTO_TCP, IncomingCase::tcpTo(9100, 5, 0x02)); }, true},
        IncomingFailureCase{"PlainTCPOnAnEncryptedFlow",
                            [](IncomingCase&) { return IncomingCase::plain(IPPROTO_TCP, IncomingCase::tcpTo(kInTCPEncrypted, 5, 0x02)); }, true},
        IncomingFailureCase{"PlainUDPOnAnEncryptedFlow",
                            [](IncomingCase&) { return IncomingCase::plain(IPPROTO_UDP, IncomingCase::udpTo(kInUDPEncrypted)); }, true},
        IncomingFailureCase{"TCPBeforeTheFirstSyn",
                            [](IncomingCase&) { return IncomingCase::plain(IPPROTO_TCP, IncomingCase::tcpTo(kInTCP, 5, 0x10, 4)); }, true}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The tunnel checksum leaves out the addresses, so the receiver must put the real one in before
// writing. The 13 data bytes make a datagram of 21, an odd length whose last byte the checksum has
// to pad, and bytesReceived is 22 with the header byte.
TEST_F(UTunIncomingPathTest, APlainDatagramIsWrittenWithTheRealChecksumAndCountsTheLinkPacket) {
  const std::vector<uint8_t> datagram = udpTo(kInUDP, 13);
  const std::vector<uint8_t> packet = plain(IPPROTO_UDP, datagram);
  EXPECT_TRUE(receive(packet));
  const auto segments = writtenSegments();
  ASSERT_EQ(segments.size(), 1u);
  const std::vector<uint8_t>& written = segments[0];
  ASSERT_EQ(written.size(), datagram.size());
  const in6_addr remote = packetPathIn6(hvx::test::tunnel::kPacketPathRemote);
  const in6_addr local = packetPathIn6(hvx::test::tunnel::kPacketPathLocal);
  EXPECT_EQ(packetPathRead16(written.data() + 6), packetPathChecksum(remote, local, IPPROTO_UDP, datagram));
  const std::vector<uint8_t> ip = vif_->writtenPackets()[0];
  EXPECT_EQ(ip[6], IPPROTO_UDP);
  EXPECT_EQ(std::memcmp(ip.data() + 8, &remote, 16), 0);
  EXPECT_EQ(std::memcmp(ip.data() + 24, &local, 16), 0);
  EXPECT_EQ(udp_->packetsReceived, 1u);
  EXPECT_EQ(udp_->bytesReceived, packet.size());
}

TEST_F(UTunIncomingPathTest, AnEncryptedDatagramCountsItsWrapperAndHeaderByte) {
  const std::vector<uint8_t> datagram = udpTo(kInUDPEncrypted, 30);
  const std::vector<uint8_t> packet = wrapped(udpPeer_, 7, kInSSRCUDP, plain(IPPROTO_UDP, datagram));
  EXPECT_TRUE(receive(packet));
  const auto segments = writtenSegments();
  ASSERT_EQ(segments.size(), 1u);
  // Compared from byte 8 on, because the receiver rewrites the checksum in the UDP header.
  EXPECT_EQ(std::vector<uint8_t>(segments[0].begin() + 8, segments[0].end()),
            std::vector<uint8_t>(datagram.begin() + 8, datagram.end()));
  EXPECT_EQ(udpEncrypted_->bytesReceived, packet.size());
  // Eight wrapper bytes and one header byte: a datagram of 38 bytes arrives as 47.
  EXPECT_EQ(packet.size(), datagram.size() + 9);
}

TEST_F(UTunIncomingPathTest, ASmallCIDIsTakenInTheShortAndTheLongForm) {
  const std::vector<uint8_t> datagram = udpTo(kInUDPCompressed, 9);
  EXPECT_TRUE(receive(compressed(IPPROTO_UDP, datagram, kInCompressedRemoteCID, false)));
  EXPECT_TRUE(receive(compressed(IPPROTO_UDP, datagram, kInCompressedRemoteCID, true)));
  const auto segments = writtenSegments();
  ASSERT_EQ(segments.size(), 2u);
  for (const auto& segment : segments) {
    // The ports must come back in the rebuilt header, with the peer's port as the source.
    EXPECT_EQ(packetPathRead16(segment.data()), kInUDPCompressed + kInRemoteOffset);
    EXPECT_EQ(packetPathRead16(segment.data() + 2), kInUDPCompressed);
    EXPECT_EQ(std::vector<uint8_t>(segment.begin() + 8, segment.end()),
              std::vector<uint8_t>(datagram.begin() + 8, datagram.end()));
  }
  EXPECT_EQ(udpCompressed_->packetsReceived, 2u);
}

TEST_F(UTunIncomingPathTest, TheIncomingSequenceTrackerFollowsThePeerAcrossTheWrap) {
  struct Step {
    const char* what;
    uint32_t sequence;
    uint8_t flags;
    size_t data;
    uint32_t expected;
  };
  // The rows build on each other, so their order matters. The SYN takes one number: 0xFFFFFFEF
  // gives 0xFFFFFFF0. The 32 data bytes from there end at 0x10 modulo 2^32. The next end lies
  // 0x3FFFFFFF past 0x10 and is ignored; the last lies one less ahead and is accepted, which pins
  // the exact edge of the window.
  const Step steps[] = {
      {"first SYN", 0xFFFFFFEF, 0x02, 0, 0xFFFFFFF0},
      {"a repeated SYN changes nothing", 0x10, 0x02, 0, 0xFFFFFFF0},
      {"data across the wrap", 0xFFFFFFF0, 0x10, 32, 0x10},
      {"an end 0x3FFFFFFF ahead does not move it", 0x10 + 0x3FFFFFFF - 4, 0x10, 4, 0x10},
      {"an end 0x3FFFFFFE ahead does", 0x10 + 0x3FFFFFFE - 4, 0x10, 4, 0x10 + 0x3FFFFFFE},
  };
  size_t delivered = 0;
  for (const Step& step : steps) {
    EXPECT_TRUE(receive(plain(IPPROTO_TCP, tcpTo(kInTCP, step.sequence, step.flags, step.data)))) << step.what;
    EXPECT_EQ(tcp_->expectedNextIncomingSequenceNumber, step.expected) << step.what;
    // Segments that do not move the tracker are still delivered, so the count rises at each step.
    EXPECT_EQ(writtenSegments().size(), ++delivered) << step.what;
  }
  EXPECT_EQ(tcp_->firstIncomingSYNSequenceNumber, 0xFFFFFFEFu);
  EXPECT_TRUE(tcp_->stateFlags & kHVXConnectionReceivedPacket);
}

// 0x02 is SYN and 0x14 is RST with ACK. The SYN has to come first, since the flow drops TCP that
// arrives before one.
TEST_F(UTunIncomingPathTest, AResetIsDeliveredAndMarksTheFlow) {
  ASSERT_TRUE(receive(plain(IPPROTO_TCP, tcpTo(kInTCP, 100, 0x02))));
  EXPECT_FALSE(tcp_->stateFlags & kHVXConnectionResetReceived);
  EXPECT_TRUE(receive(plain(IPPROTO_TCP, tcpTo(kInTCP, 101, 0x14))));
  EXPECT_TRUE(tcp_->stateFlags & kHVXConnectionResetReceived);
  EXPECT_EQ(writtenSegments().size(), 2u);
}

// The reset written when the flow goes must carry the sequence number the local socket expects,
// which after the peer's FIN is one past the FIN.
TEST_F(UTunIncomingPathTest, AfterThePeersFinRemovingTheFlowResetsAtTheNumberTheSocketExpects) {
  // The SYN at 500 leads to 501, ten data bytes to 511, and the FIN at 511 to 512.
  ASSERT_TRUE(receive(plain(IPPROTO_TCP, tcpTo(kInTCP, 500, 0x02))));
  ASSERT_TRUE(receive(plain(IPPROTO_TCP, tcpTo(kInTCP, 501, 0x18, 10))));
  ASSERT_TRUE(receive(plain(IPPROTO_TCP, tcpTo(kInTCP, 511, 0x11))));
  EXPECT_EQ(tcp_->expectedNextIncomingSequenceNumber, 512u);
  // Removal itself writes the reset, which becomes the fourth segment after the three delivered
  // ones.
  controller_->removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(
      tcp_, *record_, hvx::tunnel::kUTunRemoveCodeClose, "closed");
  const auto segments = writtenSegments();
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[3][13], 0x14);
  EXPECT_EQ(packetPathRead32(segments[3].data() + 4), 512u);
}

// With the switch off 0xE0 does not open a wrapper, and its bits 0x60 are both set, so the packet
// is refused with false. The flow still has its encryption contexts, yet the plain datagram gets
// through, unlike in the PlainUDPOnAnEncryptedFlow case.
TEST_F(UTunIncomingPathTest, WithTheEncryptionSwitchOffE0IsAHeaderByteOfAnUnknownTransport) {
  controller_->setSettingsForTesting(settings(false));
  EXPECT_FALSE(receive(wrapped(nullptr, 0, kInSSRCUDP, std::vector<uint8_t>(20))));
  EXPECT_TRUE(receive(plain(IPPROTO_UDP, udpTo(kInUDPEncrypted))));  // plain is fine then
  EXPECT_EQ(writtenSegments().size(), 1u);
}
