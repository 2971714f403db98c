// The Bluetooth classic link's frames on a socket pair, on the test engine: what a packet looks
// like on the wire, what a stream of bytes delivers, and which streams are corrupt.
#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/HVXBufferChecksum.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "tests/HVXAgent/links/btclassic/BTLinkFixture.h"

namespace {

using hvx::bt_link_test::btTestRun;
using hvx::bt_link_test::Bytes;

class BTLinkFramingTest : public hvx::bt_link_test::BTLinkSocketPairFixture {};

Bytes btFramingConcat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes btFramingChecksum(const Bytes& rest, uint8_t seed) {
  const uint16_t sum = bufferChecksum(rest.data(), rest.size(), seed);
  return {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum & 0xFF)};
}

// A packet of `count` bytes starting with `first`, the rest counting up from 1.
Bytes btFramingPacket(size_t count, uint8_t first) {
  Bytes packet = btTestRun(count, 0);
  packet[0] = first;
  return packet;
}

}  // namespace

TEST_F(BTLinkFramingTest, PacketsGoOutAsLengthPrefixedFramesAndComeBackUnchanged) {
  const Bytes p127 = btFramingPacket(127, 0x10);
  const Bytes p128 = btFramingPacket(128, 0x10);
  const Bytes p200 = btFramingPacket(200, 0xA0);
  const Bytes p200Rest(p200.begin() + 1, p200.end());
  struct Case {
    const char* name;
    Bytes packet;
    Bytes wire;
  };
  const Case cases[] = {
      {"127 bytes: one length byte", p127, btFramingConcat({{0x7F}, p127})},
      {"128 bytes: two length bytes", p128, btFramingConcat({{0x80, 0x80}, p128})},
      {"200 bytes from 0xA0: checksummed, body 202", p200,
       btFramingConcat({{0x80, 0xCA, 0xA0}, btFramingChecksum(p200Rest, 0xA0), p200Rest})},
      {"0x90 alone: the checksum of nothing seeded with it",
       {0x90},
       btFramingConcat({{0x03, 0x90}, btFramingChecksum({}, 0x90)})},
      {"a command byte goes unchanged", {0x44}, {0x01, 0x44}},
  };
  connectLink();
  ASSERT_EQ(link_->state(), HVXLinkStateConnected);
  uint64_t framedBytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send(c.packet), HVXLinkSendResultSuccess);
    EXPECT_EQ(readPeer(), c.wire);
    framedBytes += c.wire.size();
    // The same bytes from the peer are the same packet here.
    writePeer(c.wire);
    ASSERT_FALSE(delegate_->packets.empty());
    EXPECT_EQ(delegate_->packets.back(), c.packet);
    // At least the receive buffer's headroom and a length byte lie in front of a delivered packet.
    EXPECT_GE(delegate_->headrooms.back(), hvx::links::HVXBTLink::kReceiveHeadroom + 1);
  }
  EXPECT_EQ(link_->totalBytesSent(), framedBytes);
  EXPECT_EQ(link_->totalBytesReceived(), framedBytes);
  EXPECT_EQ(link_->totalPacketsReceived(), std::size(cases));
  EXPECT_EQ(delegate_->lastCbuuid, std::optional<std::string>(std::string(kHVXDefaultPairedDeviceID)));
}

TEST_F(BTLinkFramingTest, APacketWithoutHeadroomIsFramedInAFreshBuffer) {
  connectLink();
  const Bytes packet = btFramingPacket(300, 0x81);
  const Bytes rest(packet.begin() + 1, packet.end());
  ASSERT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(hvx::bt_link_test::btTestPacket(packet, 0).release(),
                                                          std::nullopt, std::nullopt),
            HVXLinkSendResultSuccess);
  EXPECT_EQ(readPeer(), btFramingConcat({{0x81, 0x2E, 0x81}, btFramingChecksum(rest, 0x81), rest}));
}

TEST_F(BTLinkFramingTest, StreamsDeliverTheirPacketsOrAreCorrupt) {
  const Bytes full = btTestRun(8190, 0x01);  // the largest body a frame may carry
  Bytes badSum = btFramingConcat({{0x05, 0x90}, btFramingChecksum({0x01, 0x02}, 0x90), {0x01, 0x02}});
  badSum[3] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<Bytes> reads;  // written one after the other, each read by the link alone
    std::vector<Bytes> packets;
    bool corrupt;
  };
  const Case cases[] = {
      {"an empty frame is skipped", {{0x00, 0x02, 0x41, 0x42}}, {{0x41, 0x42}}, false},
      {"a lone length byte with bit 7 waits for its second", {{0x80}, {0x02, 0x41, 0x42}}, {{0x41, 0x42}}, false},
      {"a frame cut anywhere waits for its rest", {{0x03, 0x01}, {0x02}, {0x03, 0x01, 0x09}}, {{1, 2, 3}, {9}}, false},
      {"bodies of one or two bytes with bit 7 carry no checksum",
       {{0x01, 0x90, 0x02, 0x91, 0x92}},
       {{0x90}, {0x91, 0x92}},
       false},
      {"several frames in one read", {{0x01, 0x10, 0x01, 0x11, 0x01, 0x12}}, {{0x10}, {0x11}, {0x12}}, false},
      {"a frame of 8192 bytes fits", {btFramingConcat({{0x9F, 0xFE}, full})}, {full}, false},
      {"A0 01 (8193) is corrupt before its bytes come", {{0xA0, 0x01}}, {}, true},
      {"a checksum mismatch", {badSum}, {}, true},
      {"a good packet, then a bad length: the first is delivered", {{0x01, 0x33, 0xFF, 0xFF}}, {{0x33}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connectLink();
    for (const Bytes& read : c.reads) writePeer(read);
    EXPECT_EQ(delegate_->packets, c.packets);
    // The peer hears of the corruption by the one-byte command.
    EXPECT_EQ(readPeer(c.corrupt ? 1000 : 0), c.corrupt ? Bytes({0x01, 0x44}) : Bytes());
  }
}

TEST_F(BTLinkFramingTest, APacketTheReceiverCannotDecodeIsCorruptionAndTheStreamIsDrained) {
  connectLink();
  delegate_->onPacket = [](const Bytes& packet) { return packet != Bytes({0x66}); };
  hvx::ScopedSimpleMetricsRecorder metrics;
  writePeer({0x01, 0x66, 0x01, 0x67});
  EXPECT_EQ(delegate_->packets, (std::vector<Bytes>{{0x66}}));  // nothing behind it is delivered
  EXPECT_EQ(readPeer(), Bytes({0x01, 0x44}));
  // The next read only drains; the one after parses again.
  engine_.advance(0.25);
  writePeer({0x01, 0x68});
  EXPECT_EQ(delegate_->packets.size(), 1u);
  writePeer({0x01, 0x69});
  EXPECT_EQ(delegate_->packets.back(), Bytes({0x69}));
  std::vector<hvx::SimpleMetricSubmission> recovery;
  for (const auto& s : metrics.submissions()) {
    if (s.name == "com.vexlo.HVX.FluxarDataCorruptionRecoveryTimeInMs") recovery.push_back(s);
  }
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].value, 250);
}
