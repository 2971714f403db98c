// The value writers and readers one attribute at a time: their bytes, their padding, how far
// a reader steps, and the values each kind refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/stun/HVXStunAttribute.h"
#include "tests/platform/stun/StunTestBytes.h"

using hvx::stun_test::hexBytes;

namespace {

// Twelve bytes, the length of a STUN transaction ID.
const std::vector<uint8_t> kStunAttrTestTID = hexBytes("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");

// Clears the whole record, so the fields a test does not set are zero and not stack garbage. The
// value type stays zero as well; the readers are expected to fill it in.
HVXStunAttribute stunAttrTestRecord(uint16_t type) {
  HVXStunAttribute attribute;
  std::memset(&attribute, 0, sizeof(attribute));
  attribute.type = type;
  return attribute;
}

// Runs one writer and returns just the bytes it reports, with the 4-byte header and the padding
// included. The XOR address writer takes a transaction ID as a fifth argument and so does not fit
// this signature; its test calls it directly.
std::vector<uint8_t> stunAttrTestWritten(int (*writer)(const HVXStunAttribute*, uint8_t*, size_t, int*),
                                         const HVXStunAttribute& attribute) {
  // Filled with 0xEE so that padding bytes the writer leaves untouched show up in the comparison.
  // The largest attribute written through here takes 1476 bytes.
  std::vector<uint8_t> out(2000, 0xEE);
  int length = 0;
  EXPECT_EQ(writer(&attribute, out.data(), out.size(), &length), 1);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

TEST(StunAttributeCodec, XorAddressIPv4AndMappedIPv6) {
  HVXStunAttribute attribute = stunAttrTestRecord(kHVXStunAttrXORMappedAddress);
  const sockaddr_in v4 = hvx::stun_test::ipv4("192.0.2.1", 0x8055);
  std::memcpy(&attribute.value.ss, &v4, sizeof(v4));
  std::vector<uint8_t> out(64);
  int length = 0;
  ASSERT_EQ(HVXStunAttrWriteXORAddress(&attribute, out.data(), out.size(), &length, kStunAttrTestTID.data()), 1);
  out.resize(static_cast<size_t>(length));
  // The port and the address are masked with the STUN magic cookie 2112A442: 8055 xor 2112 gives
  // A147, and C0000201 xor 2112A442 gives E112A643. The length field says 8, which leaves out the
  // 4-byte header.
  EXPECT_EQ(out, hexBytes("00 20 00 08 00 01 A1 47 E1 12 A6 43"));

  // ::ffff:10.1.2.3 goes out as family 1 with its last four bytes and reads back as IPv4.
  HVXStunAttribute mapped = stunAttrTestRecord(kHVXStunAttrXORMappedAddress);
  const sockaddr_in6 v6 = hvx::stun_test::ipv6("::ffff:10.1.2.3", 4000);
  std::memcpy(&mapped.value.ss, &v6, sizeof(v6));
  std::vector<uint8_t> mappedOut(64);
  ASSERT_EQ(HVXStunAttrWriteXORAddress(&mapped, mappedOut.data(), mappedOut.size(), &length, kStunAttrTestTID.data()), 1);
  // Header 4, then reserved byte, family, port and four address bytes: the IPv4 size. A real IPv6
  // address would need 12 bytes more.
  EXPECT_EQ(length, 12);
  EXPECT_EQ(mappedOut[3], 8);
  EXPECT_EQ(mappedOut[5], 1);
  HVXStunAttribute back = stunAttrTestRecord(0);
  // On entry this is the length of the value, and on success the reader replaces it with the
  // distance to the next attribute. The pointer passed below starts at the value, 4 bytes after
  // the header.
  int step = 8;
  ASSERT_EQ(HVXStunAttrReadXORAddress(&back, mappedOut.data() + 4, &step, kStunAttrTestTID.data()), 1);
  EXPECT_EQ(back.valueType, kHVXStunValueTypeAddress);
  const sockaddr_in expected = hvx::stun_test::ipv4("10.1.2.3", 4000);
  ASSERT_EQ(back.value.ss.ss_family, AF_INET);
  // Address and port are compared one by one, so the unused bytes of the socket structure play no
  // part.
  EXPECT_EQ(std::memcmp(&reinterpret_cast<const sockaddr_in*>(&back.value.ss)->sin_addr, &expected.sin_addr, 4), 0);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&back.value.ss)->sin_port, expected.sin_port);

  // Without a transaction ID the XOR writer refuses; the plain writer leaves bytes unmasked.
  EXPECT_EQ(HVXStunAttrWriteXORAddress(&attribute, out.data(), 64, &length, nullptr), 0);
  std::vector<uint8_t> plain(64);
  ASSERT_EQ(HVXStunAttrWriteAddress(&attribute, plain.data(), plain.size(), &length), 1);
  plain.resize(static_cast<size_t>(length));
  EXPECT_EQ(plain, hexBytes("00 20 00 08 00 01 80 55 C0 00 02 01"));
}

TEST(StunAttributeCodec, FixedWidthAndVariableValuesOnTheWire) {
  HVXStunAttribute u16 = stunAttrTestRecord(kHVXStunAttrTrexaInternalRelaySessionID);
  u16.value.u16 = 0x1234;
  // The length field holds the true size, 2, while two zero bytes fill the value up to a multiple
  // of four.
  EXPECT_EQ(stunAttrTestWritten(HVXStunAttrWriteUInt16, u16), hexBytes("42 02 00 02 12 34 00 00"));

  HVXStunAttribute u32 = stunAttrTestRecord(kHVXStunAttrLifetime);
  u32.value.u32 = 0x0A0B0C0D;
  EXPECT_EQ(stunAttrTestWritten(HVXStunAttrWriteUInt32, u32), hexBytes("00 0D 00 04 0A 0B 0C 0D"));

  HVXStunAttribute u64 = stunAttrTestRecord(kHVXStunAttrTrexaRequestNonce);
  u64.value.u64 = 1;
  // The 64-bit value goes out with its lowest byte first, unlike the 16-bit and 32-bit values
  // above, which are in network order. The bytes are taken as they lie in memory on a
  // little-endian machine.
  EXPECT_EQ(stunAttrTestWritten(HVXStunAttrWriteUInt64, u64), hexBytes("42 10 00 08 01 00 00 00 00 00 00 00"));

  struct BinaryCase {
    int length;
    size_t total;
  };
  // The total is the 4-byte header plus the length rounded up to four: 5 gives 4 + 8 = 12, the
  // same as 8. An empty value is a bare header, and 1472 is the largest length accepted.
  for (const BinaryCase c : {BinaryCase{5, 12}, BinaryCase{8, 12}, BinaryCase{0, 4}, BinaryCase{1472, 1476}}) {
    HVXStunAttribute binary = stunAttrTestRecord(kHVXStunAttrData);
    binary.value.binaryData.len = c.length;
    std::memset(binary.value.binaryData.data, 0x5A, static_cast<size_t>(c.length));
    const std::vector<uint8_t> out = stunAttrTestWritten(HVXStunAttrWriteBinaryData, binary);
    ASSERT_EQ(out.size(), c.total) << c.length;
    // The length field must hold the unpadded size, as a reader could not otherwise tell data from
    // padding. The shift binds tighter than the bitwise or, so this joins the two bytes in network
    // order.
    EXPECT_EQ(out[2] << 8 | out[3], c.length);
    for (size_t i = 4 + static_cast<size_t>(c.length); i < out.size(); ++i) EXPECT_EQ(out[i], 0) << "padding " << i;
  }

  HVXStunAttribute error = stunAttrTestRecord(kHVXStunAttrErrorCode);
  error.value.errorCode.errorClass = 4;
  error.value.errorCode.errorNumber = 1;
  std::memcpy(error.value.errorCode.errorReason, "Unauthorized", 12);
  error.value.errorCode.len = 12;
  const std::vector<uint8_t> errorOut = stunAttrTestWritten(HVXStunAttrWriteErrorCode, error);
  // The length is 0x10 = 16: two reserved bytes, class and number, then the 12 characters of the
  // reason. Class and number are separate bytes, so 401 is stored as 04 01.
  EXPECT_EQ(std::vector<uint8_t>(errorOut.begin(), errorOut.begin() + 8), hexBytes("00 09 00 10 00 00 04 01"));
  EXPECT_EQ(errorOut.size(), 20u);

  HVXStunAttribute unknown = stunAttrTestRecord(kHVXStunAttrUnknownAttributes);
  unknown.value.unknownAttribute.count = 3;
  unknown.value.unknownAttribute.unknowAttributes[0] = 0x4202;
  unknown.value.unknownAttribute.unknowAttributes[1] = 0x0024;
  unknown.value.unknownAttribute.unknowAttributes[2] = 0x8029;
  // Three types of two bytes make a length of 6, and one more pair of zero bytes completes the
  // last word.
  EXPECT_EQ(stunAttrTestWritten(HVXStunAttrWriteUnknownAttributes, unknown),
            hexBytes("00 0A 00 06 42 02 00 24 80 29 00 00"));
}

TEST(StunAttributeCodec, ReadersStepByTheLengthRoundedUpToFour) {
  struct Case {
    const char* name;
    int (*reader)(HVXStunAttribute*, const uint8_t*, int*);
    std::vector<uint8_t> value;
    // Expected step to the next attribute, padding included but without the header.
    int skip;
    uint16_t valueType;
  };
  // The readers of fixed-width integers accept a value longer than they need, and the step follows
  // the given length and not the width: a 16-bit value in 6 bytes steps by 8. If the step ignored
  // the extra bytes, parsing would go on in the middle of this attribute.
  const Case cases[] = {
      {"u16 of 2", HVXStunAttrReadUInt16, hexBytes("12 34"), 4, kHVXStunValueTypeUInt16},
      {"u16 of 6", HVXStunAttrReadUInt16, hexBytes("12 34 00 00 00 00"), 8, kHVXStunValueTypeUInt16},
      {"u32 of 4", HVXStunAttrReadUInt32, hexBytes("0a 0b 0c 0d"), 4, kHVXStunValueTypeUInt32},
      {"u32 of 5", HVXStunAttrReadUInt32, hexBytes("0a 0b 0c 0d 0e"), 8, kHVXStunValueTypeUInt32},
      {"u64 of 8", HVXStunAttrReadUInt64, hexBytes("01 02 03 04 05 06 07 08"), 8, kHVXStunValueTypeUInt64},
      {"binary of 5", HVXStunAttrReadBinaryData, hexBytes("01 02 03 04 05"), 8, kHVXStunValueTypeBinaryData},
      {"binary of 0", HVXStunAttrReadBinaryData, {}, 0, kHVXStunValueTypeBinaryData},
      {"error of 4", HVXStunAttrReadErrorCode, hexBytes("00 00 04 20"), 4, kHVXStunValueTypeErrorCode},
      {"error of 7", HVXStunAttrReadErrorCode, hexBytes("00 00 04 20 41 42 43"), 8, kHVXStunValueTypeErrorCode},
      {"unknown list of 3 types", HVXStunAttrReadUnknownAttributes, hexBytes("42 02 00 24 80 29"), 8,
       kHVXStunValueTypeUnknownAttributes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXStunAttribute attribute = stunAttrTestRecord(0);
    int length = static_cast<int>(c.value.size());
    // An empty value is passed as a null pointer, which the binary reader must accept when the
    // length is 0.
    ASSERT_EQ(c.reader(&attribute, c.value.empty() ? nullptr : c.value.data(), &length), 1);
    EXPECT_EQ(length, c.skip);
    EXPECT_EQ(attribute.valueType, c.valueType);
  }

  HVXStunAttribute error = stunAttrTestRecord(0);
  const std::vector<uint8_t> errorValue = hexBytes("00 00 04 20 41 42 43");
  int length = 7;
  ASSERT_EQ(HVXStunAttrReadErrorCode(&error, errorValue.data(), &length), 1);
  EXPECT_EQ(error.value.errorCode.errorClass, 4);
  // The number is the raw byte 0x20, or 32; values are not changed to decimal digits. The reason
  // length below is 7 - 4 = 3, without the padding.
  EXPECT_EQ(error.value.errorCode.errorNumber, 0x20);
  EXPECT_EQ(error.value.errorCode.len, 3);

  // A 64-bit value round-trips byte for byte.
  HVXStunAttribute u64 = stunAttrTestRecord(kHVXStunAttrReservationToken);
  u64.value.u64 = 0x0102030405060708ull;
  const std::vector<uint8_t> written = stunAttrTestWritten(HVXStunAttrWriteUInt64, u64);
  HVXStunAttribute back = stunAttrTestRecord(0);
  length = 8;
  // The reader takes the bytes in the same order as the writer put them, so the value returns
  // unchanged.
  ASSERT_EQ(HVXStunAttrReadUInt64(&back, written.data() + 4, &length), 1);
  EXPECT_EQ(back.value.u64, u64.value.u64);
}

TEST(StunAttributeCodec, ReadersRefuseValuesTheirKindCannotHold) {
  const std::vector<uint8_t> big(200, 0);
  std::vector<uint8_t> huge(1473, 0);
  // The second byte is 2, the family for IPv6. Such a value needs 4 + 16 = 20 bytes, but there are
  // only 16 here.
  std::vector<uint8_t> ipv6Short = hexBytes("00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  struct Case {
    const char* name;
    int (*reader)(HVXStunAttribute*, const uint8_t*, int*);
    const uint8_t* value;
    int length;
  };
  // Most lengths lie just past a limit. A reason of 129 characters plus the 4 bytes before it
  // makes 133, and 21 types of two bytes make 42. The limits that pass, 132 and 40, are checked at
  // the end on the same zero bytes, so there the length alone decides.
  const Case cases[] = {
      {"u16 of 1", HVXStunAttrReadUInt16, big.data(), 1},
      {"u32 of 3", HVXStunAttrReadUInt32, big.data(), 3},
      {"u64 of 7", HVXStunAttrReadUInt64, big.data(), 7},
      {"binary of 1473", HVXStunAttrReadBinaryData, huge.data(), 1473},
      {"error of 3", HVXStunAttrReadErrorCode, big.data(), 3},
      {"reason of 129", HVXStunAttrReadErrorCode, big.data(), 133},
      {"21 unknown types", HVXStunAttrReadUnknownAttributes, big.data(), 42},
      {"plain address of 7", HVXStunAttrReadAddress, big.data(), 7},
      {"IPv6 plain address of 16", HVXStunAttrReadAddress, ipv6Short.data(), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXStunAttribute attribute = stunAttrTestRecord(0);
    // The readers take a pointer and may change the length, so each call gets its own copy of the
    // constant case value.
    int length = c.length;
    EXPECT_EQ(c.reader(&attribute, c.value, &length), 0);
  }
  HVXStunAttribute attribute = stunAttrTestRecord(0);
  int length = 8;
  EXPECT_EQ(HVXStunAttrReadXORAddress(&attribute, big.data(), &length, nullptr), 0);
  length = 16;
  EXPECT_EQ(HVXStunAttrReadXORAddress(&attribute, ipv6Short.data(), &length, kStunAttrTestTID.data()), 0);
  // The limits themselves are accepted.
  length = 132;
  EXPECT_EQ(HVXStunAttrReadErrorCode(&attribute, big.data(), &length), 1);
  length = 40;
  EXPECT_EQ(HVXStunAttrReadUnknownAttributes(&attribute, big.data(), &length), 1);
}

TEST(StunAttributeCodec, WritersRefuseWhatDoesNotFitTheirKindOrTheRoom) {
  std::vector<uint8_t> out(2000);
  int length = 0;
  HVXStunAttribute binary = stunAttrTestRecord(kHVXStunAttrData);
  binary.value.binaryData.len = 1473;
  EXPECT_EQ(HVXStunAttrWriteBinaryData(&binary, out.data(), out.size(), &length), 0);
  // The length is a signed int, so a negative one has to be refused before it can be used as a
  // size.
  binary.value.binaryData.len = -1;
  EXPECT_EQ(HVXStunAttrWriteBinaryData(&binary, out.data(), out.size(), &length), 0);
  binary.value.binaryData.len = 5;
  // 4 bytes of header, 5 of data and 3 of padding. The room must include the padding, although the
  // length field does not count it.
  EXPECT_EQ(HVXStunAttrWriteBinaryData(&binary, out.data(), 11, &length), 0);  // 12 needed
  EXPECT_EQ(HVXStunAttrWriteBinaryData(&binary, out.data(), 12, &length), 1);

  HVXStunAttribute error = stunAttrTestRecord(kHVXStunAttrErrorCode);
  error.value.errorCode.len = 129;
  EXPECT_EQ(HVXStunAttrWriteErrorCode(&error, out.data(), out.size(), &length), 0);
  HVXStunAttribute list = stunAttrTestRecord(kHVXStunAttrUnknownAttributes);
  list.value.unknownAttribute.count = 21;
  EXPECT_EQ(HVXStunAttrWriteUnknownAttributes(&list, out.data(), out.size(), &length), 0);
  HVXStunAttribute address = stunAttrTestRecord(kHVXStunAttrXORMappedAddress);
  // Only IPv4 and IPv6 have a STUN address family, so another socket family cannot be written.
  address.value.ss.ss_family = AF_UNIX;
  EXPECT_EQ(HVXStunAttrWriteXORAddress(&address, out.data(), out.size(), &length, kStunAttrTestTID.data()), 0);
  HVXStunAttribute u16 = stunAttrTestRecord(kHVXStunAttrTrexaInternalRelaySessionID);
  // The attribute takes 8 bytes with its padding, so 7 are not enough even though header and value
  // need just 6.
  EXPECT_EQ(HVXStunAttrWriteUInt16(&u16, out.data(), 7, &length), 0);
  // A null record or a null length pointer is refused with 0 instead of being dereferenced, even
  // when there is enough room.
  EXPECT_EQ(HVXStunAttrWriteUInt16(nullptr, out.data(), 8, &length), 0);
  EXPECT_EQ(HVXStunAttrWriteUInt16(&u16, out.data(), 8, nullptr), 0);
}
