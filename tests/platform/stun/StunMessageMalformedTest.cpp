// What the STUN reader does with input no honest peer sends: each row is refused, or read
// with the number of attributes it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/stun/HVXStunMessage.h"
#include "tests/platform/stun/StunTestBytes.h"

using hvx::stun_test::concat;
using hvx::stun_test::hexBytes;

namespace {

// Twelve bytes, the length of a STUN transaction ID. With the eight fixed bytes in
// stunMalformedMessage they make up the 20-byte header that the sizes in the rows below count on.
const std::vector<uint8_t> kStunMalformedTID = hexBytes("01 02 03 04 05 06 07 08 09 0a 0b 0c");

// `declared` goes into the big-endian length field while `present` sets how many zero bytes
// follow, so the two can disagree: 8 declared with 4 present gives a value that runs past the end.
// With `pad` the value is filled up to the next 4-byte boundary, so 5 present bytes take 8. Pass
// false when the message has to stop right at the value, because padding would otherwise supply
// some of the missing bytes.
std::vector<uint8_t> stunMalformedAttribute(uint16_t type, size_t declared, size_t present, bool pad = true) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                              static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
  out.resize(4 + present, 0);
  if (pad) out.resize(4 + HVXStunPaddedLength(present), 0);
  return out;
}

// A plain message: header with the right length field for `attributes`, then them.
std::vector<uint8_t> stunMalformedMessage(const std::vector<uint8_t>& attributes, int lengthField = -1) {
  // The default of -1 takes the true size of the attributes, and zero or more is written as given.
  // A forced 8 with no attributes makes a 20-byte input whose header claims 28.
  const size_t length = lengthField >= 0 ? static_cast<size_t>(lengthField) : attributes.size();
  return concat({{0x01, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x21, 0x12, 0xA4, 0x42},
                 kStunMalformedTID, attributes});
}

// Repeats the bytes as they are, so `attribute` must already include its padding or the copies
// after the first would start off the 4-byte boundary.
std::vector<uint8_t> stunMalformedRepeated(const std::vector<uint8_t>& attribute, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), attribute.begin(), attribute.end());
  return out;
}

// One input and the outcome expected of it. `internal` is handed to the reader as its last
// argument and selects the form with one prefix byte before the header. For a refused row
// `attributes` is not looked at, since the test then expects zero.
struct StunMalformedCase {
  std::string name;
  std::vector<uint8_t> input;
  bool internal;
  bool accepted;
  int attributes;  // when accepted
};

std::vector<StunMalformedCase> stunMalformedCases() {
  const std::vector<uint8_t> lifetime = stunMalformedAttribute(kHVXStunAttrLifetime, 4, 4);
  // The value is 20 bytes: four for the zero byte, family 2 and the port, then 16 of address. That
  // matches the declared 0x14, so this row differs from the refused 8-byte one by being long
  // enough for its family.
  const std::vector<uint8_t> v6Address = concat({hexBytes("00 20 00 14 00 02 a1 47"), std::vector<uint8_t>(16, 0)});
  // One prefix byte, 20 of header and 8 of LIFETIME make 29 bytes. The row that keeps the first 20
  // is therefore one byte short of a whole prefixed header, though 20 bytes would be enough for a
  // plain one.
  std::vector<uint8_t> goodPrefixed = concat({{0x0F}, stunMalformedMessage(lifetime)});
  std::vector<uint8_t> badCookie = stunMalformedMessage({});
  // Byte 4 is the first of the magic cookie, after two bytes of type and two of length.
  badCookie[4] = 0x12;
  // Limits come in pairs, one row at the limit and one just past it: 1472 and 1473 bytes of data,
  // and 132 and 133 of ERROR-CODE, which is 4 bytes before a reason of 128 or 129. Unknown types
  // take two bytes each, so 40 bytes hold 20. A fixed-size number may be longer than its type
  // needs but not shorter. Skipped unknown attributes still count. Reading stops after 20
  // attributes, so a broken 21st does not refuse the message.
  return {
      {"19 bytes", std::vector<uint8_t>(19, 0), false, false, 0},
      {"prefixed header of 20 bytes", std::vector<uint8_t>(goodPrefixed.begin(), goodPrefixed.begin() + 20), true,
       false, 0},
      {"length field past the input", stunMalformedMessage({}, 8), false, false, 0},
      {"bad cookie", badCookie, false, false, 0},
      {"attribute header cut off", stunMalformedMessage(hexBytes("00 0D")), false, false, 0},
      {"value past the end", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrData, 8, 4, false)), false,
       false, 0},
      {"unknown type past the end", stunMalformedMessage(stunMalformedAttribute(0x8028, 16, 8, false)), false, false,
       0},
      {"binary of 1472", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrData, 1472, 1472)), false, true, 1},
      {"binary of 1473", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrData, 1473, 1473)), false, false, 0},
      {"reason of 128", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrErrorCode, 132, 132)), false, true, 1},
      {"reason of 129", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrErrorCode, 133, 133)), false, false,
       0},
      {"ERROR-CODE of 3", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrErrorCode, 3, 3)), false, false, 0},
      {"20 unknown types", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrUnknownAttributes, 40, 40)), false,
       true, 1},
      {"21 unknown types", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrUnknownAttributes, 42, 42)), false,
       false, 0},
      {"XOR address of 4", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrXORMappedAddress, 4, 4)), false,
       false, 0},
      {"IPv6 XOR address of 8", stunMalformedMessage(hexBytes("00 20 00 08 00 02 a1 47 00 00 00 00")), false, false,
       0},
      {"IPv6 XOR address of 20", stunMalformedMessage(v6Address), false, true, 1},
      {"u16 of 1", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrTrexaInternalRelaySessionID, 1, 1)), false,
       false, 0},
      {"u32 of 2", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrLifetime, 2, 2)), false, false, 0},
      {"u64 of 4", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrReservationToken, 4, 4)), false, false, 0},
      {"u32 of 8, then one more", stunMalformedMessage(concat({stunMalformedAttribute(kHVXStunAttrLifetime, 8, 8), lifetime})),
       false, true, 2},
      {"unknown of 8 skipped, then one more",
       stunMalformedMessage(concat({stunMalformedAttribute(0x8028, 8, 8), lifetime})), false, true, 2},
      {"unknown of 5 skipped with its padding, then one more",
       stunMalformedMessage(concat({stunMalformedAttribute(0x0024, 5, 5), lifetime})), false, true, 2},
      {"last value without its padding", stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrUserName, 5, 5, false)),
       false, true, 1},
      {"25 attributes", stunMalformedMessage(stunMalformedRepeated(lifetime, 25)), false, true, 20},
      {"25 attributes, the last ones broken",
       stunMalformedMessage(concat({stunMalformedRepeated(lifetime, 20), stunMalformedAttribute(kHVXStunAttrData, 99, 0)})),
       false, true, 20},
      {"MESSAGE-INTEGRITY not last",
       stunMalformedMessage(concat({stunMalformedAttribute(kHVXStunAttrMessageIntegrity, 20, 20), lifetime})), false,
       true, 2},
      {"prefixed", goodPrefixed, true, true, 1},
      {"prefixed read as plain", goodPrefixed, false, false, 0},
  };
}

}  // namespace

TEST(StunMessageMalformed, EachRowRefusedOrReadAsItSays) {
  for (const StunMalformedCase& c : stunMalformedCases()) {
    SCOPED_TRACE(c.name);
    // A new message for each row keeps the count of one row from showing up in the next. It
    // matters for refused rows, because a packet refused for being short does not clear the table.
    HVXStunMessage message(0);
    const bool read = message.readInputLengthInternal(c.input.data(), static_cast<int32_t>(c.input.size()), c.internal);
    EXPECT_EQ(read, c.accepted);
    EXPECT_EQ(message.numAttribute(), c.accepted ? c.attributes : 0);
  }
}

TEST(StunMessageMalformed, RefusedReadLeavesNoAttributesOfAnEarlierMessage) {
  const std::vector<uint8_t> good = stunMalformedMessage(stunMalformedAttribute(kHVXStunAttrLifetime, 4, 4));
  HVXStunMessage message(0);
  ASSERT_TRUE(message.readInputLengthInternal(good.data(), static_cast<int32_t>(good.size()), false));
  ASSERT_EQ(message.numAttribute(), 1);
  // A short packet leaves the table as it was; a refused attribute empties it.
  EXPECT_FALSE(message.readInputLengthInternal(good.data(), 19, false));
  EXPECT_EQ(message.numAttribute(), 1);
  // The first attribute is valid and the second is one byte over the data limit, so the refusal
  // comes after an attribute has been read. The count must still drop to 0, not stay at 1.
  const std::vector<uint8_t> broken = stunMalformedMessage(
      concat({stunMalformedAttribute(kHVXStunAttrLifetime, 4, 4), stunMalformedAttribute(kHVXStunAttrData, 1473, 1473)}));
  EXPECT_FALSE(message.readInputLengthInternal(broken.data(), static_cast<int32_t>(broken.size()), false));
  EXPECT_EQ(message.numAttribute(), 0);
  // A null input is refused even though its stated length of 40 would cover a header, and a
  // negative length is refused even with a valid pointer.
  EXPECT_FALSE(message.readInputLengthInternal(nullptr, 40, false));
  EXPECT_FALSE(message.readInputLengthInternal(good.data(), -1, false));
}

TEST(StunMessageMalformed, IntegrityNeedsFortyFourBytesAndTheDigestLast) {
  const std::vector<uint8_t> key = {1, 2, 3, 4};
  std::vector<uint8_t> buffer(128);
  int32_t length = 0;
  HVXStunMessage message(0x0001);
  ASSERT_TRUE(message.setTransactionID(kStunMalformedTID));
  // The 20 zero bytes reserve room for the digest, which the writer puts in their place. The
  // caller must add this attribute itself; setKey alone does not, as `noIntegrity` below shows.
  ASSERT_TRUE(message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, std::vector<uint8_t>(20, 0)));
  message.setKey(key);
  ASSERT_TRUE(message.writeOutputLengthInternal(buffer, &length, false));
  // 20 bytes of header, 4 of attribute header and 20 of digest. This is the smallest message that
  // can carry MESSAGE-INTEGRITY, so the 43 bytes tried below cannot hold one.
  ASSERT_EQ(length, 44);
  EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(key, buffer.data(), 44));
  EXPECT_FALSE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(key, buffer.data() + 1, 43));
  EXPECT_FALSE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(key, nullptr, 44));

  // With an attribute after MESSAGE-INTEGRITY the writer refuses rather than overwrite it, and
  // a peer's message of that shape does not verify.
  ASSERT_TRUE(message._addUInt32AttributeValue(kHVXStunAttrLifetime, 60));
  // LIFETIME would bring the message to 52 bytes, well within the 128 of the buffer, so the
  // refusal is about the order of the attributes and not about room.
  EXPECT_FALSE(message.writeOutputLengthInternal(buffer, &length, false));
  HVXStunMessage noIntegrity(0x0001);
  ASSERT_TRUE(noIntegrity.setTransactionID(kStunMalformedTID));
  noIntegrity.setKey(key);
  EXPECT_FALSE(noIntegrity.writeOutputLengthInternal(buffer, &length, false));
  // MESSAGE-INTEGRITY is present and last here, but its 4 bytes cannot take a 20-byte SHA-1
  // digest, so the writer has to refuse this too.
  HVXStunMessage shortDigest(0x0001);
  ASSERT_TRUE(shortDigest.setTransactionID(kStunMalformedTID));
  ASSERT_TRUE(shortDigest._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, std::vector<uint8_t>(4, 0)));
  shortDigest.setKey(key);
  EXPECT_FALSE(shortDigest.writeOutputLengthInternal(buffer, &length, false));
}
