// Control commands: their bytes, their digest, the attribute kinds and what the reader refuses.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

namespace {

// The buffer is 1024 bytes because the writer refuses 1023, even for a bare header. The length it
// reports cuts off the unused tail, so callers can compare whole vectors.
std::vector<uint8_t> glMessageWritten(HVXGlobalLinkMessage& message) {
  std::vector<uint8_t> out(1024);
  int32_t length = 0;
  EXPECT_TRUE(message.writeOutputLength(out, &length));
  out.resize(static_cast<size_t>(length));
  return out;
}

// Command and length go out high byte first, then zeros fill the header to 20 bytes. The length
// counts the attribute bytes after the header and not the header itself: (0x8003, 6) gives 80 03
// 00 06 and sixteen zeros.
std::vector<uint8_t> glMessageHeader(uint16_t command, uint16_t length) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.resize(20, 0);
  return out;
}

// Takes `a` by value, so the caller's vector stays as it was and calls can be nested.
std::vector<uint8_t> glMessageJoin(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(GlobalLinkMessage, CommandVectorsAndDigest) {
  HVXGlobalLinkMessage empty(3);
  EXPECT_EQ(glMessageWritten(empty), glMessageHeader(3, 0));

  // The counter is handed over as a 64-bit integer but leaves as a 16-bit value: type 1, length 2,
  // bytes 01 02, which makes the 6 in the header.
  auto counter = HVXGlobalLinkMessage::messageWithCommandAttributes(0x8003, {{HVXGlobalLinkAttributeCounterKey, int64_t{0x0102}}});
  EXPECT_EQ(glMessageWritten(*counter), glMessageJoin(glMessageHeader(0x8003, 6), {0x00, 0x01, 0x00, 0x02, 0x01, 0x02}));

  const hvx::Data key(16, 0x3C);
  auto signedMessage = HVXGlobalLinkMessage::messageWithCommandAttributes(1, {{HVXGlobalLinkAttributeHMacKey, key}});
  const std::vector<uint8_t> bytes = glMessageWritten(*signedMessage);
  // 20 header bytes, 4 for the attribute's type and length, and 20 for the SHA-1 digest make 44.
  // The header's length field therefore says 24.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes[3], 24);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 24), (std::vector<uint8_t>{0x00, 0x09, 0x00, 0x14}));
  std::vector<uint8_t> expected(20);
  unsigned int expectedLength = 0;
  // The digest covers the 20 bytes before its own attribute, and the length field in them already
  // counts that attribute (24). A writer that filled in the length after computing the digest
  // would fail here.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes.data(), 20, expected.data(), &expectedLength);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24, bytes.end()), expected);
  EXPECT_TRUE(HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(key, bytes.data(), 44));
  // At 43 bytes the last digest byte is cut off, so the check must fail although the bytes
  // themselves are right.
  EXPECT_FALSE(HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(key, bytes.data(), 43));
  std::vector<uint8_t> flipped = bytes;
  // Changes the command from 0x0001 to 0x0101. The digest covers the header, so it no longer
  // matches.
  flipped[0] ^= 1;
  EXPECT_FALSE(HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(key, flipped.data(), 44));
}

TEST(GlobalLinkMessage, AttributeKindsOnTheWireAndBack) {
  const sockaddr_storage relay = v4("192.0.2.1", 5000);
  const sockaddr_storage mapped = v6("::ffff:192.0.2.1", 5000);
  const sockaddr_storage relay6 = v6("2001:db8::7", 6000);
  HVXGlobalLinkMessage message(2);
  ASSERT_TRUE(message._addUInt16AttributeValue(HVXGLAttributeTypeCounter, 0x0102));
  // Three bytes show that values are not padded: the next attribute's type follows directly after
  // the 9.
  ASSERT_TRUE(message._addBinaryDataAttributeValue(HVXGLAttributeTypeConnData, std::vector<uint8_t>{7, 8, 9}));
  ASSERT_TRUE(message._addAddressAttributeValue(HVXGLAttributeTypeRelayRemoteAddress, sa(relay)));
  ASSERT_TRUE(message._addAddressAttributeValue(HVXGLAttributeTypeRelayRemoteAddress, sa(mapped)));
  ASSERT_TRUE(message._addAddressAttributeValue(HVXGLAttributeTypeRelayRemoteAddress, sa(relay6)));
  ASSERT_TRUE(message._addUInt32AttributeValue(HVXGLAttributeTypeAcceptDelay, 0x00018000));
  const std::vector<uint8_t> bytes = glMessageWritten(message);
  const std::vector<uint8_t> attributes(bytes.begin() + 20, bytes.end());
  // An address value is a 16-bit family (1 for IPv4, 2 for IPv6), the port and then the raw
  // address. Port 5000 is 0x1388, and the value is 8 bytes for IPv4 and 20 for IPv6.
  const std::vector<uint8_t> ipv4 = {0x00, 0x08, 0x00, 0x08, 0x00, 0x01, 0x13, 0x88, 0xC0, 0x00, 0x02, 0x01};
  std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x00, 0x03, 0x00, 0x03, 7, 8, 9};
  // The same IPv4 bytes are expected twice, because the writer turns the mapped IPv6 address into
  // plain IPv4.
  expected = glMessageJoin(glMessageJoin(expected, ipv4), ipv4);
  expected = glMessageJoin(expected, {0x00, 0x08, 0x00, 0x14, 0x00, 0x02, 0x17, 0x70, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 7, 0x00, 0x07, 0x00, 0x04, 0x00, 0x01, 0x80, 0x00});
  EXPECT_EQ(attributes, expected);

  auto read = HVXGlobalLinkMessage::messageWithBufferLength(bytes.data(), static_cast<int32_t>(bytes.size()));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->command(), 2);
  ASSERT_EQ(read->numAttribute(), 6);
  EXPECT_EQ(read->attributeAt(0)->value.u16, 0x0102);
  EXPECT_EQ(read->attributeAt(1)->value.binaryData.len, 3);
  EXPECT_EQ(read->attributeAt(3)->value.ss.ss_family, AF_INET);  // the mapped address reads back as IPv4
  // Comparing the whole structure also covers its padding, so the reader has to leave that zeroed
  // as well as set family, port and address.
  EXPECT_EQ(std::memcmp(&read->attributeAt(3)->value.ss, &relay, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(std::memcmp(&read->attributeAt(4)->value.ss, &relay6, sizeof(sockaddr_in6)), 0);
  EXPECT_EQ(read->attributeAt(5)->value.u32, 0x00018000u);
}

TEST(GlobalLinkMessage, MalformedCommandsRefusedOrReadAsTheySay) {
  std::vector<uint8_t> twentyOne;
  // Each counter attribute takes 6 bytes, so 21 of them give the 126 in the header of the case
  // below. The reader keeps the first 20 and still accepts the command.
  for (int i = 0; i < 21; ++i) twentyOne = glMessageJoin(twentyOne, {0x00, 0x01, 0x00, 0x02, 0x00, static_cast<uint8_t>(i)});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int attributes;  // -1: refused
  };
  // A header length beyond the buffer, or a value beyond that length, refuses the whole command.
  // The 16-bit value that claims 4 bytes is stepped over by 2, so reading goes on at 00 05 00 02
  // 00 07 and finds a second attribute. An attribute of unknown type still counts, hence 2 in that
  // case.
  const Case cases[] = {
      {"one byte", {0x00}, -1},
      {"19 bytes", std::vector<uint8_t>(19, 0), -1},
      {"length past the end", glMessageHeader(1, 6), -1},
      {"attribute header cut off", glMessageJoin(glMessageHeader(1, 2), {0x00, 0x01}), -1},
      {"value past the end", glMessageJoin(glMessageHeader(1, 6), {0x00, 0x03, 0x00, 0x09, 1, 2}), -1},
      {"16-bit value of 1 byte", glMessageJoin(glMessageHeader(1, 5), {0x00, 0x01, 0x00, 0x01, 1}), -1},
      {"32-bit value of 2 bytes", glMessageJoin(glMessageHeader(1, 6), {0x00, 0x07, 0x00, 0x02, 1, 2}), -1},
      {"address of 4 bytes", glMessageJoin(glMessageHeader(1, 8), {0x00, 0x08, 0x00, 0x04, 0, 1, 0x13, 0x88}), -1},
      {"IPv6 address of 8 bytes",
       glMessageJoin(glMessageHeader(1, 12), {0x00, 0x08, 0x00, 0x08, 0, 2, 0x13, 0x88, 1, 2, 3, 4}), -1},
      {"binary of 513 bytes",
       glMessageJoin(glMessageJoin(glMessageHeader(1, 517), {0x00, 0x04, 0x02, 0x01}), std::vector<uint8_t>(513, 0)), -1},
      {"binary of 512 bytes",
       glMessageJoin(glMessageJoin(glMessageHeader(1, 516), {0x00, 0x04, 0x02, 0x00}), std::vector<uint8_t>(512, 0)), 1},
      {"16-bit value of 4 bytes steps by 2",
       glMessageJoin(glMessageHeader(1, 12), {0x00, 0x01, 0x00, 0x04, 0x01, 0x02, 0x00, 0x05, 0x00, 0x02, 0x00, 0x07}), 2},
      {"unknown type skipped", glMessageJoin(glMessageHeader(1, 12), {0x00, 0x63, 0x00, 0x02, 9, 9, 0x00, 0x01, 0x00, 0x02, 0, 1}), 2},
      {"21 attributes", glMessageJoin(glMessageHeader(1, 126), twentyOne), 20},
      {"header only", glMessageHeader(1, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = HVXGlobalLinkMessage::messageWithBufferLength(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    if (c.attributes < 0) {
      EXPECT_EQ(message, nullptr);
    } else {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->numAttribute(), c.attributes);
    }
  }
}

TEST(GlobalLinkMessage, WriterLimits) {
  HVXGlobalLinkMessage message(4);
  // 513 is one byte over the largest binary value. A refused add must leave the attribute count at
  // 0.
  EXPECT_FALSE(message._addBinaryDataAttributeValue(HVXGLAttributeTypeSKEData, std::vector<uint8_t>(513, 1)));
  EXPECT_EQ(message.numAttribute(), 0);
  EXPECT_FALSE(message._addAttribute(nullptr));
  sockaddr_storage localSocket{};
  // A local socket has neither of the two families an address value can carry.
  localSocket.ss_family = AF_UNIX;
  EXPECT_FALSE(message._addAddressAttributeValue(HVXGLAttributeTypeRelayRemoteAddress, sa(localSocket)));
  EXPECT_FALSE(message._addAddressAttributeValue(HVXGLAttributeTypeRelayRemoteAddress, nullptr));
  EXPECT_EQ(message.numAttribute(), 0);
  std::vector<uint8_t> small(1023);
  int32_t length = 0;
  EXPECT_FALSE(message.writeOutputLength(small, &length));

  // Two 490-byte values fill the command so that the digest would pass byte 1024: not written.
  const hvx::Data key(16, 1);
  // The header and two attributes of 494 bytes reach 1008, and the 24 bytes of the digest
  // attribute would end at 1032.
  auto signedFull = HVXGlobalLinkMessage::messageWithCommandAttributes(
      4, {{HVXGlobalLinkAttributeSKEDataKey, hvx::Data(490, 2)},
          {HVXGlobalLinkAttributeConnDataKey, hvx::Data(490, 3)},
          {HVXGlobalLinkAttributeHMacKey, key}});
  std::vector<uint8_t> out(1024);
  EXPECT_FALSE(signedFull->writeOutputLength(out, &length));
  // Without a key the attribute that does not fit and those after it are left out.
  auto unsignedFull = HVXGlobalLinkMessage::messageWithCommandAttributes(
      4, {{HVXGlobalLinkAttributeSKEDataKey, hvx::Data(510, 2)},
          {HVXGlobalLinkAttributeConnDataKey, hvx::Data(510, 3)},
          {HVXGlobalLinkAttributeCounterKey, int64_t{1}}});
  ASSERT_TRUE(unsignedFull->writeOutputLength(out, &length));
  // The first value ends at 20 + 514 = 534 and the second would end at 1048. The counter would
  // have fitted in its place, but nothing after the first misfit is written.
  EXPECT_EQ(length, 20 + 514);
  // One that just fits, with its digest.
  auto signedFits = HVXGlobalLinkMessage::messageWithCommandAttributes(
      4, {{HVXGlobalLinkAttributeSKEDataKey, hvx::Data(490, 2)},
          {HVXGlobalLinkAttributeConnDataKey, hvx::Data(482, 3)},
          {HVXGlobalLinkAttributeHMacKey, key}});
  ASSERT_TRUE(signedFits->writeOutputLength(out, &length));
  // 20 + 494 + 486 + 24 is exactly 1024, so the limit itself is allowed.
  EXPECT_EQ(length, 1024);
  EXPECT_TRUE(HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(key, out.data(), length));
}
