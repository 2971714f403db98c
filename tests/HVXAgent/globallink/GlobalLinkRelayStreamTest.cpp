/*
 * Checks how a TCP link cuts a byte stream of mixed STUN messages and channel data into packets.
 * Bytes are placed straight into the connection's receive buffer, and the link asks a length
 * callback, which consults the fixture's channel list, where each packet ends. Each packet cut
 * goes to the delegate, which records it and, for a STUN message, adds the channel to that same
 * list. The list thus feeds what one packet taught back into the cutting of the next.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/tcp/HVXNetBuffer.h"
#include "HVXAgent/links/tcp/HVXTCPConnection.h"
#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Network byte order puts 40 01 in memory, the same two bytes that open each frame from
// relayStreamChannelData.
const uint16_t kRelayStreamChannel = htons(0x4001);

// Stands in for the relay transactions: an allocate-bind response (any STUN message here)
// makes its channel known, so channel data behind it in the same read must be cut only after
// the response was handled.
class RelayStreamDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.emplace_back(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->length));
    // The top two bits tell the kinds apart: a STUN message starts with 0x0E, giving 0, while
    // channel data starts with 0x40, giving 0x40.
    if ((packet->data[0] & 0xC0) == 0) HVXSimpleUInt16ListAdd(channels, kRelayStreamChannel);
    return true;
  }
  // Not owned: SetUp points it at the fixture's list, which must happen before a packet arrives.
  HVXSimpleUInt16List* channels = nullptr;
  std::vector<std::string> received;
};

std::string relayStreamStun(uint16_t attributesLength) {
  std::string bytes = {0x0E, 0x00, static_cast<char>(attributesLength >> 8),
                       static_cast<char>(attributesLength), 0x21, 0x12, static_cast<char>(0xA4), 0x42};
  bytes[1] = static_cast<char>(0xE0);
  // The 0x07 filler covers the 12-byte transaction ID and the attributes: a length of 8 gives 28
  // bytes, 8 written above and 20 filled.
  bytes.resize(20 + attributesLength, 0x07);
  return bytes;
}

// The length field counts the payload alone, so the padded and unpadded forms of one payload carry
// the same header.
std::string relayStreamChannelData(const std::string& payload, bool padded) {
  std::string bytes = {0x40, 0x01, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  bytes += payload;
  // Rounds the whole frame up to a multiple of 4: "hello" makes 4 + 5 = 9 bytes and grows to 12,
  // while "payload!" is already 12 and gets none.
  if (padded) bytes.resize((bytes.size() + 3) / 4 * 4, 0x14);
  return bytes;
}

class GlobalLinkRelayStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVXSimpleUInt16ListInit(&channels_, 16);
    delegate_->channels = &channels_;
    link_ = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength(
        "device", "peer", false, [this](HVXLinkPacketBuffer* packet, bool* isChannelData) {
          return HVXGlobalLinkRelayStreamPacketLength(channels_, packet->data, static_cast<size_t>(packet->length),
                                                      isChannelData);
        });
    link_->setDelegate(delegate_);
    connection_ = link_->adoptUnconnectedConnectionForTesting(true);
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override {
    // Comes before the list is destroyed, because the link's length callback reads it.
    link_->invalidate();
    HVXSimpleUInt16ListDestroy(&channels_);
  }
  // One read of `bytes` from the socket.
  bool read(const std::string& bytes) {
    HVXNetBuffer_* buffer = connection_->receiveBuffer;
    if (bytes.size() > HVXNetBufferFreeSpace(buffer)) return false;
    std::memcpy(buffer->tail, bytes.data(), bytes.size());
    // Moving the tail makes the copied bytes count as received; unread bytes of an earlier piece
    // stay in front of them.
    buffer->tail += bytes.size();
    return HVXTCPConnectionProcessBuffered(connection_);
  }

  platform::TestEngine engine_;
  HVXSimpleUInt16List channels_;
  std::shared_ptr<RelayStreamDelegate> delegate_ = std::make_shared<RelayStreamDelegate>();
  std::shared_ptr<HVXTCPLink> link_;
  HVXTCPConnection_* connection_ = nullptr;
};

}  // namespace

// The allocate-bind response and the first channel data arrive in one read; then the same
// stream again cut at random points: the packets come out whole, in order, padding dropped.
TEST_F(GlobalLinkRelayStreamTest, AResponseAndChannelDataInOneReadAreCutInTurnWhereverTheStreamIsCut) {
  const std::string response = relayStreamStun(8);
  const std::string stream = response + relayStreamChannelData("hello", true) + relayStreamStun(0) +
                             relayStreamChannelData("payload!", true) + relayStreamChannelData("x", true);
  const std::vector<std::string> expected = {response, relayStreamChannelData("hello", false), relayStreamStun(0),
                                             relayStreamChannelData("payload!", false),
                                             relayStreamChannelData("x", false)};
  ASSERT_TRUE(read(stream));
  EXPECT_EQ(delegate_->received, expected);

  std::mt19937 random(28);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    // Forgets the channel learned in the previous pass, so each trial depends on its own response
    // again.
    HVXSimpleUInt16ListRemove(&channels_, kRelayStreamChannel);
    delegate_->received.clear();
    size_t at = 0;
    while (at < stream.size()) {
      // Pieces of 1 to 9 bytes over an 80-byte stream can split headers, payloads and padding
      // alike.
      const size_t piece = std::uniform_int_distribution<size_t>(1, 9)(random);
      ASSERT_TRUE(read(stream.substr(at, piece)));
      at += piece;
    }
    EXPECT_EQ(delegate_->received, expected);
  }
}

TEST_F(GlobalLinkRelayStreamTest, ChannelDataBeforeAnyResponseEndsTheConnection) {
  // The result is left unchecked; the connection's invalidated flag decides the test.
  read(relayStreamChannelData("early", true));
  EXPECT_TRUE(delegate_->received.empty());
  EXPECT_TRUE(connection_->invalidated);
}
