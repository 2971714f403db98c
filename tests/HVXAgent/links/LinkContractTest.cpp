/*
 * Pins down three contracts of the link API: the text for each link state, the text and two yes/no
 * classifications for each send result, and which packets count as link manager commands. The
 * first two tests walk the raw numeric values and use them as indexes into the text tables, so
 * those tables must stay in numeric order. The third test tries each of the 256 byte values, then
 * builds one-byte packets to show that a packet's origin and length matter as well as its first
 * byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "HVXAgent/links/api/HVXLinkCommandBytes.h"
#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "HVXAgent/links/api/HVXLinkState.h"

namespace {

// The position is the numeric state. The last text reaches nine characters only through its
// leading space.
const char* const kLinkStateTextsInOrder[] = {"Not Ready", "Cant Conn", "Connectin", "Suspended",
                                              "Connected", "Discnting", " Discnted"};
const char* const kSendResultTextsInOrder[] = {
    "Success",  "BufferFull",       "RemoteDown",   "HostDown",     "MessageTooBig",
    "AlreadyConnected", "NotConnected", "NoSocket", "SourceUnsupported", "InvalidParameter",
    "WrongDevice", "UnknownError", "NotSupported", "SuccessWait", "TryAgain"};

hvx::LinkPacketBufferPtr packetStartingWith(uint8_t first, bool fromGlobalLink) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
  packet->data[0] = first;
  packet->length = 1;
  packet->fromGlobalLink = fromGlobalLink;
  return packet;
}

}  // namespace

TEST(LinkContractTest, StateTextsAreNineCharactersAndOutOfRangePrintsUnexpected) {
  for (uint64_t state = 0; state <= 6; ++state) {
    EXPECT_STREQ(HVXLinkStateString(state), kLinkStateTextsInOrder[state]);
    EXPECT_EQ(std::string(HVXLinkStateString(state)).size(), 9u);
  }
  EXPECT_STREQ(HVXLinkStateString(7), "UnexpectedState");
  EXPECT_STREQ(HVXLinkStateString(UINT64_MAX), "UnexpectedState");
}

TEST(LinkContractTest, SendResultTextsAndWhichCountAsSentOrFull) {
  for (uint64_t result = 0; result <= 14; ++result) {
    EXPECT_STREQ(HVXLinkSendResultString(result), kSendResultTextsInOrder[result]);
    // 13, SuccessWait, is in both groups: the packet was taken, but there is no room for another.
    EXPECT_EQ(HVXLinkSendResultCountsAsSent(result), result == 0 || result == 13) << result;
    EXPECT_EQ(HVXLinkSendResultMeansNoSpace(result), result == 1 || result == 13) << result;
  }
  EXPECT_STREQ(HVXLinkSendResultString(15), "UnexpectedSendResult");
  EXPECT_FALSE(HVXLinkSendResultCountsAsSent(15));
}

TEST(LinkContractTest, ReservedFirstBytesAreCommandsUnlessFromTheGlobalLink) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const bool reserved = byte >= 0x40 && byte <= 0x5F;
    EXPECT_EQ(HVXLinkIsReservedFirstByte(static_cast<uint8_t>(byte)), reserved) << byte;
  }
  EXPECT_TRUE(HVXLinkPacketIsLinkManagerCommand(*packetStartingWith(0x40, false)));
  EXPECT_TRUE(HVXLinkPacketIsLinkManagerCommand(*packetStartingWith(0x5F, false)));
  EXPECT_FALSE(HVXLinkPacketIsLinkManagerCommand(*packetStartingWith(0x41, true)));
  EXPECT_FALSE(HVXLinkPacketIsLinkManagerCommand(*packetStartingWith(0x60, false)));
  hvx::LinkPacketBufferPtr empty = packetStartingWith(0x40, false);
  // data[0] still holds 0x40, so only the length can make this packet not a command.
  empty->length = 0;
  EXPECT_FALSE(HVXLinkPacketIsLinkManagerCommand(*empty));
}
