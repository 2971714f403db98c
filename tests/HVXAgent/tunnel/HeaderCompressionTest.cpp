/*
 * Checks the compression of TCP and UDP headers against contexts that hold the ports, and then the
 * full checksums over an IPv6 pseudo-header. Helpers build raw segments, and a small buffer type
 * places them behind spare bytes, because compression moves the start of the packet forward in
 * place and decompression moves it back. The fixture creates one TCP and one UDP context before a
 * test and removes both afterwards. A round trip is not byte for byte: the checksum field comes
 * back with a checksum that leaves out the IP addresses, so the expected packet is patched before
 * it is compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"

namespace {

constexpr uint16_t kHCTestSourcePort = 0x0400;
constexpr uint16_t kHCTestDestinationPort = 0x0401;
constexpr size_t kHCTestHeadroom = kHVXHCLinkHeadroom;

// The defaults give a bare 20-byte ACK whose ports match the fixture's TCP context, so a test
// names just the fields it varies.
struct HCTestTCP {
  uint32_t sequence = 0x11223344;
  uint32_t acknowledgement = 0x55667788;
  uint8_t flags = 0x10;
  uint16_t window = 0xFFFF;
  uint16_t urgentPointer = 0;
  // Must be a multiple of 4 and at most 40: the data offset has four bits and counts 4-byte words,
  // so a header ends at 15 * 4 = 60 bytes.
  size_t optionsLength = 0;
  size_t payloadLength = 0;
  uint16_t sourcePort = kHCTestSourcePort;
  uint16_t destinationPort = kHCTestDestinationPort;
};

void hcTestPut16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void hcTestPut32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  hcTestPut16(b, at, static_cast<uint16_t>(v >> 16));
  hcTestPut16(b, at + 2, static_cast<uint16_t>(v));
}

// A TCP segment whose checksum field holds a stand-in real checksum (0xBEEF).
std::vector<uint8_t> hcTestSegment(const HCTestTCP& t) {
  std::vector<uint8_t> s(20 + t.optionsLength + t.payloadLength);
  hcTestPut16(s, 0, t.sourcePort);
  hcTestPut16(s, 2, t.destinationPort);
  hcTestPut32(s, 4, t.sequence);
  hcTestPut32(s, 8, t.acknowledgement);
  // The data offset sits in the upper four bits. With 12 option bytes it is 32 / 4 = 8, stored as
  // 0x80.
  s[12] = static_cast<uint8_t>(((20 + t.optionsLength) / 4) << 4);
  s[13] = t.flags;
  hcTestPut16(s, 14, t.window);
  hcTestPut16(s, 16, 0xBEEF);
  hcTestPut16(s, 18, t.urgentPointer);
  // The pattern covers options and payload alike, so the options are no valid option list and have
  // to survive as plain bytes.
  for (size_t i = 20; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 3);
  return s;
}

// The length field is a separate argument so that a test can make it disagree with the real size
// of 8 + payloadLength.
std::vector<uint8_t> hcTestDatagram(size_t payloadLength, uint16_t lengthField) {
  std::vector<uint8_t> d(8 + payloadLength);
  hcTestPut16(d, 0, kHCTestSourcePort);
  hcTestPut16(d, 2, kHCTestDestinationPort);
  hcTestPut16(d, 4, lengthField);
  hcTestPut16(d, 6, 0xBEEF);
  for (size_t i = 8; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i ^ 0x5C);
  return d;
}

// A packet placed after `headroom` bytes of a buffer, as a link delivers it.
struct HCTestBuffer {
  HCTestBuffer(const std::vector<uint8_t>& packet, size_t headroom) : bytes(headroom, 0xEE) {
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    // Taken after the insert, which may move the storage. A copied HCTestBuffer would still point
    // into the bytes of the one it was copied from.
    data = bytes.data() + headroom;
    length = packet.size();
  }
  std::vector<uint8_t> view() const { return {data, data + length}; }
  // Distance from the start of the storage to the packet. It grows when compression drops header
  // bytes and shrinks when decompression puts them back.
  size_t headroom() const { return static_cast<size_t>(data - bytes.data()); }
  std::vector<uint8_t> bytes;
  uint8_t* data;
  size_t length;
};

class HeaderCompressionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The arguments after the context are the protocol (6 for TCP, 17 for UDP), the context ID and
    // the two ports. A fatal failure here keeps the test body from running with a null context.
    ASSERT_EQ(HVXHC_CreateContext(&tcp_, 6, 5, kHCTestSourcePort, kHCTestDestinationPort, 0, 0), kHVXHCOK);
    ASSERT_EQ(HVXHC_CreateContext(&udp_, 17, 9, kHCTestSourcePort, kHCTestDestinationPort, 0, 0), kHVXHCOK);
  }
  void TearDown() override {
    HVXHC_RemoveContext(tcp_);
    HVXHC_RemoveContext(udp_);
  }

  // Compresses and decompresses `packet`; the result must be the packet with the address-free
  // checksum in its checksum field.
  void expectRoundTrip(HVXHCContext* context, std::vector<uint8_t> packet, size_t checksumOffset,
                       size_t expectedCompressedLength, const std::string& label) {
    HCTestBuffer buffer(packet, kHCTestHeadroom);
    ASSERT_EQ(HVXHC_Compress(context, &buffer.data, &buffer.length), kHVXHCOK) << label;
    EXPECT_EQ(buffer.length, expectedCompressedLength) << label;
    // The headroom passed on includes the bytes that compression has just freed, so this call has
    // enough room to rebuild the header.
    ASSERT_EQ(HVXHC_DecompressSimple(context, &buffer.data, &buffer.length, buffer.headroom()), kHVXHCOK) << label;
    // The place of the checksum field tells the protocols apart: 16 in a TCP header, 6 in a UDP
    // header.
    const uint8_t protocol = checksumOffset == 16 ? 6 : 17;
    const uint16_t checksum = HVXAddressFreeChecksum(protocol, packet.data(), packet.size(), checksumOffset);
    packet[checksumOffset] = static_cast<uint8_t>(checksum >> 8);
    packet[checksumOffset + 1] = static_cast<uint8_t>(checksum);
    EXPECT_EQ(buffer.view(), packet) << label;
    // The packet must be back where it started, which shows that both calls shift the start by the
    // same amount.
    EXPECT_EQ(buffer.headroom(), kHCTestHeadroom) << label;
  }

  HVXHCContext* tcp_ = nullptr;
  HVXHCContext* udp_ = nullptr;
};

}  // namespace

TEST_F(HeaderCompressionFixture, TCPSegmentsRoundTrip) {
  // Covers the 256 values of the flags byte, since the URG bit alone may change the compressed
  // layout and the other bits must come back as they were.
  for (int flags = 0; flags < 256; ++flags) {
    HCTestTCP t;
    t.flags = static_cast<uint8_t>(flags);
    t.urgentPointer = (flags & 0x20) ? 0x0102 : 0;
    // Without URG the four port bytes and the two urgent pointer bytes go: 20 - 6 = 14. With URG
    // the pointer is carried, so 16 remain.
    const size_t compressed = (flags & 0x20) ? 16 : 14;
    expectRoundTrip(tcp_, hcTestSegment(t), 16, compressed, "flags " + std::to_string(flags));
  }
  struct Case {
    const char* label;
    HCTestTCP t;
  };
  const Case cases[] = {
      {"options, no payload", {.optionsLength = 12}},
      {"largest options with payload", {.optionsLength = 40, .payloadLength = 100}},
      {"full payload", {.payloadLength = 1320}},
      {"odd payload", {.payloadLength = 1}},
      {"zero window and numbers", {.sequence = 0, .acknowledgement = 0, .window = 0}},
      {"URG with pointer 0 keeps it", {.flags = 0x30, .urgentPointer = 0, .payloadLength = 10}},
  };
  for (const Case& c : cases) {
    // The size follows the URG flag and not the pointer's value, so URG with pointer 0 still costs
    // 16. The largest options with payload give 14 + 40 + 100 = 154.
    const size_t compressed = (c.t.flags & 0x20 ? 16 : 14) + c.t.optionsLength + c.t.payloadLength;
    expectRoundTrip(tcp_, hcTestSegment(c.t), 16, compressed, c.label);
  }
}

TEST_F(HeaderCompressionFixture, UDPDatagramsRoundTrip) {
  // Two bytes, the checksum, are left of the 8-byte header. The ports come from the context and
  // the length from the size of the packet, so even an empty datagram compresses to 2 bytes.
  for (size_t payload : {size_t{0}, size_t{1}, size_t{64}, size_t{1332}}) {
    expectRoundTrip(udp_, hcTestDatagram(payload, static_cast<uint16_t>(8 + payload)), 6, 2 + payload,
                    "payload " + std::to_string(payload));
  }
}

// Separates two outcomes: refused means that a dropped field would come back with another value,
// malformed means that the header itself does not fit the bytes given.
TEST_F(HeaderCompressionFixture, CompressionRefusesWhatTheContextCannotRebuild) {
  struct Case {
    const char* label;
    bool udp;
    std::vector<uint8_t> packet;
    int32_t result;
  };
  HCTestTCP otherSource;
  otherSource.sourcePort = 0x0402;
  HCTestTCP otherDestination;
  otherDestination.destinationPort = 0x0400;
  HCTestTCP urgentWithoutURG;
  urgentWithoutURG.urgentPointer = 1;
  std::vector<uint8_t> shortOffset = hcTestSegment({});
  // Offset 4 claims a 16-byte header, less than the fixed 20.
  shortOffset[12] = 0x40;
  std::vector<uint8_t> offsetPastEnd = hcTestSegment({.payloadLength = 3});
  // Offset 6 claims a 24-byte header, but the segment has 20 + 3 = 23 bytes.
  offsetPastEnd[12] = 0x60;
  // The two UDP length cases straddle the true size: 10 payload bytes make a datagram of 18, so 19
  // and 17 are each off by one.
  const Case cases[] = {
      {"TCP source port", false, hcTestSegment(otherSource), kHVXHCRefused},
      {"TCP destination port", false, hcTestSegment(otherDestination), kHVXHCRefused},
      {"urgent pointer without URG", false, hcTestSegment(urgentWithoutURG), kHVXHCRefused},
      {"UDP length above the datagram", true, hcTestDatagram(10, 19), kHVXHCRefused},
      {"UDP length below the datagram", true, hcTestDatagram(10, 17), kHVXHCRefused},
      {"TCP shorter than its header", false, std::vector<uint8_t>(19, 0x50), kHVXHCMalformed},
      {"data offset below 5", false, shortOffset, kHVXHCMalformed},
      {"data offset past the end", false, offsetPastEnd, kHVXHCMalformed},
      {"UDP shorter than its header", true, std::vector<uint8_t>(7, 0), kHVXHCMalformed},
  };
  for (const Case& c : cases) {
    HCTestBuffer buffer(c.packet, kHCTestHeadroom);
    EXPECT_EQ(HVXHC_Compress(c.udp ? udp_ : tcp_, &buffer.data, &buffer.length), c.result) << c.label;
    // A packet that is not compressed must keep its bytes and its position, so that the caller can
    // still use it as it is.
    EXPECT_EQ(buffer.view(), c.packet) << c.label;
    EXPECT_EQ(buffer.headroom(), kHCTestHeadroom) << c.label;
  }
  uint8_t* none = nullptr;
  size_t length = 0;
  EXPECT_EQ(HVXHC_Compress(nullptr, &none, &length), kHVXHCBadContext);
  // A non-null start value makes the later check meaningful: the failed creation has to write null
  // to the pointer.
  HVXHCContext* icmp = reinterpret_cast<HVXHCContext*>(1);
  EXPECT_EQ(HVXHC_CreateContext(&icmp, 58, 1, 1, 2, 0, 0), kHVXHCBadContext);
  EXPECT_EQ(icmp, nullptr);
}

TEST_F(HeaderCompressionFixture, DecompressionFailuresChangeNothing) {
  auto compressed = [](HVXHCContext* context, const std::vector<uint8_t>& packet) {
    // Zero headroom is enough here, because compression only needs to shorten the packet.
    HCTestBuffer buffer(packet, 0);
    // A fatal assertion would not build here, since it returns nothing and this lambda returns a
    // vector.
    EXPECT_EQ(HVXHC_Compress(context, &buffer.data, &buffer.length), kHVXHCOK);
    return buffer.view();
  };
  const std::vector<uint8_t> tcp = compressed(tcp_, hcTestSegment({.payloadLength = 30}));
  const std::vector<uint8_t> urgent = compressed(tcp_, hcTestSegment({.flags = 0x30, .urgentPointer = 4}));
  const std::vector<uint8_t> udp = compressed(udp_, hcTestDatagram(30, 38));
  std::vector<uint8_t> tcpFlipped = tcp;
  // Touches the last payload byte, which the checksum covers.
  tcpFlipped.back() ^= 0x01;
  std::vector<uint8_t> udpFlipped = udp;
  // The compressed datagram starts with its checksum, so this changes the checksum and not the
  // data.
  udpFlipped[0] ^= 0x80;
  std::vector<uint8_t> optionsPastEnd = compressed(tcp_, hcTestSegment({.optionsLength = 8}));
  // Offset 7 promises 14 + 8 = 22 compressed bytes, and 21 are left.
  optionsPastEnd.pop_back();
  struct Case {
    const char* label;
    bool udp;
    std::vector<uint8_t> bytes;
    size_t headroom;
    int32_t result;
  };
  // The headroom needed equals the bytes to restore: 20 - 14 = 6 for TCP, 20 - 16 = 4 with URG and
  // 8 - 2 = 6 for UDP. The cuts to 13, 15 and 1 bytes are each one short of the smallest
  // compressed header.
  const Case cases[] = {
      {"TCP with 5 bytes in front", false, tcp, 5, kHVXHCNoHeadroom},
      {"TCP with 6 bytes in front", false, tcp, 6, kHVXHCOK},
      {"URG needs only 4", false, urgent, 4, kHVXHCOK},
      {"URG with 3", false, urgent, 3, kHVXHCNoHeadroom},
      {"UDP with 5 bytes in front", true, udp, 5, kHVXHCNoHeadroom},
      {"TCP payload bit flipped", false, tcpFlipped, 8, kHVXHCChecksumMismatch},
      {"UDP checksum bit flipped", true, udpFlipped, 8, kHVXHCChecksumMismatch},
      {"TCP cut inside the header", false, std::vector<uint8_t>(tcp.begin(), tcp.begin() + 13), 8, kHVXHCMalformed},
      {"URG cut inside the header", false, std::vector<uint8_t>(urgent.begin(), urgent.begin() + 15), 8,
       kHVXHCMalformed},
      {"options past the end", false, optionsPastEnd, 8, kHVXHCMalformed},
      {"UDP of one byte", true, std::vector<uint8_t>(1, 0), 8, kHVXHCMalformed},
  };
  for (const Case& c : cases) {
    HCTestBuffer buffer(c.bytes, c.headroom);
    // Copies the headroom as well as the packet, so that a header half written before the failure
    // would show.
    const std::vector<uint8_t> before = buffer.bytes;
    EXPECT_EQ(HVXHC_DecompressSimple(c.udp ? udp_ : tcp_, &buffer.data, &buffer.length, c.headroom), c.result)
        << c.label;
    if (c.result != kHVXHCOK) {
      EXPECT_EQ(buffer.bytes, before) << c.label;
      EXPECT_EQ(buffer.headroom(), c.headroom) << c.label;
    } else {
      // The successful cases offer exactly the bytes they need, so nothing is left in front.
      EXPECT_EQ(buffer.headroom(), 0u) << c.label;
    }
  }
}

// The bytes of docs/formats.md, "Header compression".
TEST_F(HeaderCompressionFixture, GoldenBytes) {
  std::vector<uint8_t> segment = {0x04, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                  0x02, 0x50, 0x18, 0x10, 0x00, 0xAB, 0xCD, 0x00, 0x00, 0x68, 0x69};
  HCTestBuffer tcpBuffer(segment, kHCTestHeadroom);
  ASSERT_EQ(HVXHC_Compress(tcp_, &tcpBuffer.data, &tcpBuffer.length), kHVXHCOK);
  // Offset and flags come first, then sequence, acknowledgement, window and checksum. The checksum
  // ignores the 0xABCD of the input: the other words of the segment sum to 0xD085, length 22 and
  // protocol 6 make it 0xD0A1, and its complement is 0x2F5E.
  EXPECT_EQ(tcpBuffer.view(), (std::vector<uint8_t>{0x50, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                                                    0x10, 0x00, 0x2F, 0x5E, 0x68, 0x69}));

  std::vector<uint8_t> datagram = {0x04, 0x00, 0x04, 0x01, 0x00, 0x0C, 0xAB, 0xCD, 0x41, 0x42, 0x43, 0x44};
  HCTestBuffer udpBuffer(datagram, kHCTestHeadroom);
  ASSERT_EQ(HVXHC_Compress(udp_, &udpBuffer.data, &udpBuffer.length), kHVXHCOK);
  // The length counts twice, as a header field and as part of the checksum's own input: the words
  // without 0xABCD sum to 0x8C93, adding 12 and 17 gives 0x8CB0, and the complement is 0x734F.
  EXPECT_EQ(udpBuffer.view(), (std::vector<uint8_t>{0x73, 0x4F, 0x41, 0x42, 0x43, 0x44}));
  EXPECT_EQ(HVXHC_ContextCID(udp_), 9);
}

TEST(TunnelChecksumsTest, ResetAndChecksumsVerifyOverThePseudoHeader) {
  in6_addr source{};
  in6_addr destination{};
  source.s6_addr[0] = 0xfe;
  source.s6_addr[1] = 0x80;
  source.s6_addr[15] = 0x01;
  destination.s6_addr[0] = 0xfe;
  destination.s6_addr[1] = 0x80;
  destination.s6_addr[15] = 0x02;
  uint8_t reset[20];
  makeTCPReset(reset, source, destination, 1025, 2000, 0x01020304, 0x0A0B0C0D);
  // Ports 1025 and 2000 are 0x0401 and 0x07D0. After the two numbers come offset 5, the flags RST
  // and ACK (0x14) and a zero window.
  const std::vector<uint8_t> expectedHead = {0x04, 0x01, 0x07, 0xD0, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B,
                                             0x0C, 0x0D, 0x50, 0x14, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(reset, reset + 16), expectedHead);
  EXPECT_EQ(reset[18], 0);
  EXPECT_EQ(reset[19], 0);
  // A receiver's sum over pseudo-header and segment, checksum included, folds to all ones.
  uint32_t sum = HVXChecksumAdd(0, source.s6_addr, 16);
  sum = HVXChecksumAdd(sum, destination.s6_addr, 16);
  // The 20 and the 6 stand for the length and next-header fields of the pseudo-header. Adding them
  // as numbers equals adding their 16-bit words.
  sum = HVXChecksumAdd(sum + 20 + 6, reset, 20);
  EXPECT_EQ(HVXChecksumFinish(sum), 0);
  // Swapping the addresses of the pseudo-header changes nothing for a sum, but the ports do.
  std::vector<uint8_t> udp = {0x00, 0x35, 0x04, 0x01, 0x00, 0x09, 0x00, 0x00, 0x7A};
  // Computed while bytes 6 and 7 are still zero and stored there afterwards. The datagram has 9
  // bytes, so the odd last byte is covered too.
  const uint16_t udpChecksum = computeUDPChecksum(source, destination, udp.data(), udp.size());
  udp[6] = static_cast<uint8_t>(udpChecksum >> 8);
  udp[7] = static_cast<uint8_t>(udpChecksum);
  sum = HVXChecksumAdd(0, source.s6_addr, 16);
  sum = HVXChecksumAdd(sum, destination.s6_addr, 16);
  sum = HVXChecksumAdd(sum + 9 + 17, udp.data(), udp.size());
  EXPECT_EQ(HVXChecksumFinish(sum), 0);
}
