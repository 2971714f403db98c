// The relay-test wire formats: channel numbers, the connection blob and the Nexnat messages,
// the responder's answers read back by the link's reader.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "HVXAgent/relay/udprelay/HVXUDPRelayFormats.h"
#include "tests/HVXAgent/relay/RelayLinksTestSupport.h"
#include "tools/hvx-relayd/NexnatResponder.h"

namespace {

using hvx::test::relaylinks::relayLinksAddress;

}  // namespace

TEST(UDPRelayFormatsTest, TheChannelNumberIsEvenAndInTheChannelRange) {
  struct Case {
    uint32_t callID;
    uint16_t channel;
  };
  // These rows fit keeping bits 1 to 13 of the call ID and setting 0x4000: 7 loses its low bit and
  // gives 0x4006, while 0x4000 keeps nothing and gives the same channel as 0. Different calls can
  // therefore share a channel.
  const Case cases[] = {{7, 0x4006}, {0x3FFF, 0x7FFE}, {0x4000, 0x4000}, {0, 0x4000}, {0xFFFFFFFF, 0x7FFE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callID);
    EXPECT_EQ(hvx::relay::HVXRelayChannelNumberForCallID(c.callID), c.channel);
  }
}

TEST(UDPRelayFormatsTest, TheConnectionBlobIsLittleEndianAfterItsVersion) {
  const hvx::Data blob = hvx::relay::HVXConnectionBlob(relayLinksAddress("192.0.2.1", 5000), 7, 0xF1020304);
  // The address bytes are reversed and port 5000, 0x1388, ends the blob as 88 13. The last
  // argument loses its top bit before it is written, so 0xF1020304 appears as 04 03 02 71.
  EXPECT_EQ(blob, (hvx::Data{0x10, 0x01, 0x02, 0x00, 0xC0, 0x03, 0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x71, 0x46,
                             0x00, 0x00, 0x00, 0x00, 0x88, 0x13}));
  // Without a mapped address nothing follows the first byte, not even the call ID.
  EXPECT_EQ(hvx::relay::HVXConnectionBlob(std::nullopt, 7, 1), (hvx::Data{0x10}));
}

TEST(UDPRelayFormatsTest, NexnatResponsesAreReadOnlyWhenWholeAndOfTheirType) {
  // Address and port travel with every bit inverted: 0xC0 becomes 0x3F, and port 0x1388 becomes
  // 0xEC77. The transaction ID in bytes 4 to 7 is plain big endian.
  const hvx::Data valid{0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78, 0x3F, 0xFF, 0xFD, 0xFE, 0xEC, 0x77, 0xAA, 0xBB};
  std::optional<hvx::relay::HVXNexnatResponse> read = hvx::relay::HVXReadNexnatResponse(valid.data(), valid.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transactionID, 0x12345678u);
  EXPECT_EQ(read->external.sin_addr.s_addr, relayLinksAddress("192.0.2.1", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(read->external.sin_port), 5000);
  struct Case {
    const char* name;
    hvx::Data bytes;
  };
  hvx::Data request = valid;
  request[3] = 1;
  // The length must be exactly 16, so one byte less or more is refused, and so is a whole message
  // whose type byte is 1.
  const std::vector<Case> refused = {{"15 bytes", hvx::Data(valid.begin(), valid.end() - 1)},
                                     {"17 bytes", [&] { hvx::Data longer = valid; longer.push_back(0); return longer; }()},
                                     {"a request", request}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(hvx::relay::HVXReadNexnatResponse(c.bytes.data(), c.bytes.size()));
  }
}

TEST(UDPRelayFormatsTest, TheRespondersAnswerToTheLinksRequestMapsTheSender) {
  const sockaddr_in local = relayLinksAddress("10.1.2.3", 4242);
  const std::array<uint8_t, 16> request = hvx::relay::HVXNexnatRequest(0xFEDCBA98, local);
  // The request carries its address and port uninverted, 4242 being 0x1092, and the transaction
  // ID's first byte drops from 0xFE to 0x7E.
  EXPECT_EQ(hvx::Data(request.begin(), request.end()),
            (hvx::Data{0, 0, 0, 1, 0x7E, 0xDC, 0xBA, 0x98, 10, 1, 2, 3, 0x10, 0x92, 0, 0}));
  const sockaddr_in seen = relayLinksAddress("203.0.113.9", 61000);
  uint8_t answer[16];
  ASSERT_TRUE(hvx::relayd::NexnatResponder::answerFor(request.data(), request.size(), seen, answer));
  std::optional<hvx::relay::HVXNexnatResponse> read = hvx::relay::HVXReadNexnatResponse(answer, sizeof answer);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transactionID, 0x7EDCBA98u);
  // The mapping comes from the address the responder saw, not from the local one written in the
  // request.
  EXPECT_EQ(read->external.sin_addr.s_addr, seen.sin_addr.s_addr);
  EXPECT_EQ(read->external.sin_port, seen.sin_port);
  // An answer has type 2, so the responder refuses to answer it.
  EXPECT_FALSE(hvx::relayd::NexnatResponder::answerFor(answer, sizeof answer, seen, answer));
}
