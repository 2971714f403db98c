// Golden bytes of the STUN codec: the messages our builders write, the published STUN test
// vectors (RFC 5769) read and verified, and the digest checked against OpenSSL's own HMAC.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/platform/stun/StunTestBytes.h"

using hvx::stun_test::concat;
using hvx::stun_test::hexBytes;

namespace {

const std::vector<uint8_t> kStunVectorsTID = hexBytes("00 01 02 03 04 05 06 07 08 09 0a 0b");
const std::vector<uint8_t> kStunVectorsKey = hexBytes("11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00");

// RFC 5769's password and its three messages.
const std::vector<uint8_t> kRfc5769Password = {'V', 'O', 'k', 'J', 'x', 'b', 'R', 'l', '1', 'R', 'm',
                                               'T', 'x', 'U', 'k', '/', 'W', 'v', 'J', 'x', 'B', 't'};
// The length field 0x58 is 88, which with the header makes 108 bytes. The last 32 are
// MESSAGE-INTEGRITY (24) and FINGERPRINT (8). USERNAME has 9 bytes and is padded with three 0x20
// bytes, not zeros, and the digest covers that padding.
const std::vector<uint8_t> kRfc5769Request = hexBytes(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
// 80 bytes in all. SOFTWARE has 11 bytes of value and one of padding at offset 35, the XOR address
// attribute takes offsets 36 to 47, and the digest itself 52 to 71. The tests below cut and
// compare at these offsets.
const std::vector<uint8_t> kRfc5769IPv4Response = hexBytes(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
// Same layout as the IPv4 response up to offset 36. The address attribute is then 24 bytes instead
// of 12, so it ends at 60 and the whole vector is 92 bytes long.
const std::vector<uint8_t> kRfc5769IPv6Response = hexBytes(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

// Writes into a buffer larger than any message built here and trims it to the length the writer
// reports. The check is EXPECT and not ASSERT because ASSERT macros can't be used in a function
// that returns a value, so a failed write does not stop the calling test here.
std::vector<uint8_t> writeStunVector(HVXStunMessage& message, bool internal = true) {
  std::vector<uint8_t> buffer(2048);
  int32_t length = 0;
  EXPECT_TRUE(message.writeOutputLengthInternal(buffer, &length, internal));
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// A vector cut right after MESSAGE-INTEGRITY, its length field patched to end there.
std::vector<uint8_t> cutAfterIntegrity(const std::vector<uint8_t>& vector, uint16_t patchedLength) {
  // The length field does not count the 20-byte header, so the cut adds it back: 0x50 is 80 and
  // keeps 100 bytes. `patchedLength` must end exactly at the digest and lie within the vector.
  std::vector<uint8_t> cut(vector.begin(), vector.begin() + 20 + patchedLength);
  // The digest was made while the length field ended at MESSAGE-INTEGRITY, before FINGERPRINT was
  // added. Leaving the old length in place would change the hashed bytes, and the check would
  // fail.
  cut[2] = static_cast<uint8_t>(patchedLength >> 8);
  cut[3] = static_cast<uint8_t>(patchedLength);
  return cut;
}

}  // namespace

TEST(StunMessageVectors, EmptyBindingRequestIsTwentyOneBytesPrefixedAndReadsBackEmpty) {
  HVXStunMessage message(0x0001);
  ASSERT_TRUE(message.setTransactionID(kStunVectorsTID));
  const std::vector<uint8_t> bytes = writeStunVector(message);
  // The prefix byte 0F stands before the header and is not counted by the length field, which
  // stays 0 for a message without attributes.
  EXPECT_EQ(bytes, concat({hexBytes("0F 00 01 00 00 21 12 A4 42"), kStunVectorsTID}));
  EXPECT_EQ(writeStunVector(message, false).size(), 20u);

  HVXStunMessage read(0);
  // This call takes no form flag and must accept the prefixed bytes that writeStunVector produces
  // by default.
  ASSERT_TRUE(read.readInputLength(bytes.data(), static_cast<int32_t>(bytes.size())));
  EXPECT_EQ(read.type(), 0x0001);
  EXPECT_EQ(read.numAttribute(), 0);
  EXPECT_TRUE(read.isMatchingResponse(&message));
}

TEST(StunMessageVectors, DataIndicationWithAndWithoutKey) {
  const uint8_t payload[] = {0xAA, 0xBB, 0xCC};
  std::vector<uint8_t> buffer(256);
  int32_t length = 0;
  HVXStunMessage plain(0x0017);
  // With a null key no MESSAGE-INTEGRITY is written. The result is 29 bytes: the prefix, 20 of
  // header, 4 of attribute header, 3 of payload and 1 of padding. The attribute says 3, its
  // unpadded length, while the header's length field says 8. No transaction ID was set, and its 12
  // bytes come out as zeros.
  ASSERT_TRUE(plain.dataIndicationToBufferOutputLengthDataDataLenKeyData(buffer, &length, payload, 3, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length),
            hexBytes("0F 00 17 00 08 21 12 A4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 13 00 03 AA BB CC 00"));

  HVXStunMessage keyed(0x0017);
  ASSERT_TRUE(keyed.dataIndicationToBufferOutputLengthDataDataLenKeyData(buffer, &length, payload, 3, &kStunVectorsKey));
  // The 29 bytes of the message without a key plus 24 for MESSAGE-INTEGRITY. The length field
  // grows from 8 to 0x20, which is 32.
  ASSERT_EQ(length, 53);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 33),
            hexBytes("0F 00 17 00 20 21 12 A4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 13 00 03 AA BB CC 00"
                     "00 08 00 14"));
  // The digest starts at 33, after the attribute's own 4-byte header, but covers the 29 bytes
  // before that header. Those include the prefix byte and the length field that already counts
  // MESSAGE-INTEGRITY, so the writer must set the length before it hashes.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 33, buffer.begin() + 53),
            hvx::stun_test::opensslHmacSha1(kStunVectorsKey, buffer.data(), 29));
}

TEST(StunMessageVectors, BindingRequestWithCountUserNameTimingAndKey) {
  std::vector<uint8_t> buffer(256);
  int32_t length = 0;
  const uint8_t userName[] = {'a', 'b'};
  HVXStunMessage message(0x0001);
  // The attributes come out in a fixed order: count, user name, send time, digest. Each of the
  // first three takes 8 bytes here, the two-byte user name through padding, so the length is 24 +
  // 24 = 0x30 and the message 1 + 20 + 48 = 69 bytes. The digest covers the first 45.
  ASSERT_TRUE(message.bindingRequestToBufferOutputLengthTransactionIDNominateCountUserNameUsernameLenSendTimeKeyData(
      buffer, &length, kStunVectorsTID.data(), 2, userName, 2, 0x1234, &kStunVectorsKey));
  ASSERT_EQ(length, 69);
  const std::vector<uint8_t> expectedHead =
      concat({hexBytes("0F 00 01 00 30 21 12 A4 42"), kStunVectorsTID,
              hexBytes("00 25 00 04 00 00 00 02 00 06 00 02 61 62 00 00 80 05 00 04 12 34 00 00 00 08 00 14")});
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 49), expectedHead);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 49, buffer.begin() + 69),
            hvx::stun_test::opensslHmacSha1(kStunVectorsKey, buffer.data(), 45));
  // The prefixed digest covers the prefix byte: it verifies only with that byte included.
  EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kStunVectorsKey, buffer.data(), 69));
  EXPECT_FALSE(
      HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kStunVectorsKey, buffer.data() + 1, 68));
}

TEST(StunMessageVectors, BindingResponseTimingEchoAndDelay) {
  std::vector<uint8_t> buffer(256);
  int32_t length = 0;
  HVXStunMessage message(0x0101);
  // The timing attribute holds two 16-bit halves, the echoed time 0xABCD and then the delay
  // 0x0102. The request above fills the first half and leaves the second at zero. The null key
  // again leaves out MESSAGE-INTEGRITY, so the length is two attributes of 8 bytes, 0x10.
  ASSERT_TRUE(message.bindingResponseToBufferOutputLengthTransactionIDNominateCountEchoTimeDelayKeyData(
      buffer, &length, &kStunVectorsTID, 1, 0xABCD, 0x0102, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length),
            concat({hexBytes("0F 01 01 00 10 21 12 A4 42"), kStunVectorsTID,
                    hexBytes("00 25 00 04 00 00 00 01 80 05 00 04 AB CD 01 02")}));
}

TEST(StunMessageVectors, RelayAllocateCarriesTokenUnhashed) {
  // Nine bytes on purpose of the check: the expected message carries the first eight, with a
  // declared length of 8. The 24-byte token is cut in the same way, to the 20 bytes that
  // MESSAGE-INTEGRITY holds.
  const std::vector<uint8_t> connectionID = hexBytes("01 02 03 04 05 06 07 08 09");
  std::vector<uint8_t> token(24);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0xA0 + i);
  hvx::ValueDictionary parameters;
  parameters.set(kHVXRelayParameterTransactionIDKey, hvx::Data(kStunVectorsTID));
  parameters.set(kHVXRelayParameterConnectionIDKey, hvx::Data(connectionID));
  parameters.set(kHVXRelayParameterPeerRelayIPKey, hvx::Data{192, 0, 2, 7});
  parameters.set(kHVXRelayParameterPeerRelayPortKey, int64_t{3478});
  parameters.set(kHVXRelayParameterTokenKey, hvx::Data(token));
  std::vector<uint8_t> buffer(256);
  int32_t length = 0;
  HVXStunMessage message(0x0003);
  ASSERT_TRUE(message.allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(
      hvx::Value(parameters), buffer, &length, 60));
  buffer.resize(static_cast<size_t>(length));
  EXPECT_EQ(buffer, concat({hexBytes("0F 00 03 00 40 21 12 A4 42"), kStunVectorsTID,
                            hexBytes("00 19 00 04 11 00 00 00 00 22 00 08 01 02 03 04 05 06 07 08"
                                     "00 16 00 08 00 01 2C 84 E1 12 A6 45 00 0D 00 04 00 00 00 3C 00 08 00 14"),
                            std::vector<uint8_t>(token.begin(), token.begin() + 20)}));
}

TEST(StunMessageVectors, RelayServiceUnbindIsPlainWithLittleEndianNonce) {
  hvx::ValueDictionary dictionary;
  dictionary.set(HVXStunMessageTransactionIDKey, hvx::Data(kStunVectorsTID));
  dictionary.set(HVXStunAttributeTXInternalRelaySessionIDKey, int64_t{0x1234});
  dictionary.set(HVXStunAttributeTXRequestNonceKey, int64_t{1});
  dictionary.set(HVXStunAttributeTXRequestHMACKey, hvx::Data(20, 0));
  std::vector<uint8_t> buffer(256);
  int32_t length = 0;
  HVXStunMessage message(0x2004);
  ASSERT_TRUE(message.trexaStunMessageToBufferOutputLengthStunMessageDictionary(buffer, &length, hvx::Value(dictionary)));
  buffer.resize(static_cast<size_t>(length));
  // There is no prefix byte. The session ID 0x1234 is written high byte first and padded from 2 to
  // 4 bytes, while the nonce 1 is written low byte first as 01 followed by seven zeros. The 20
  // HMAC bytes are those given in the dictionary. The length 0x2C is 8 + 12 + 24.
  EXPECT_EQ(buffer, concat({hexBytes("20 04 00 2C 21 12 A4 42"), kStunVectorsTID,
                            hexBytes("42 02 00 02 12 34 00 00 42 10 00 08 01 00 00 00 00 00 00 00 42 11 00 14"),
                            std::vector<uint8_t>(20, 0)}));
}

TEST(StunMessageVectors, Rfc5769IPv4ResponseXorAddressBytesMatchTheWriter) {
  // The writer pads with zeros where the vector pads with spaces, so only the address
  // attribute is compared byte for byte.
  HVXStunMessage message(0x0101);
  ASSERT_TRUE(message.setTransactionID(hexBytes("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae")));
  const sockaddr_in mapped = hvx::stun_test::ipv4("192.0.2.1", 0x8055);
  ASSERT_TRUE(message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&mapped)));
  const std::vector<uint8_t> bytes = writeStunVector(message, false);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.end()), hexBytes("00 20 00 08 00 01 A1 47 E1 12 A6 43"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.end()),
            std::vector<uint8_t>(kRfc5769IPv4Response.begin() + 36, kRfc5769IPv4Response.begin() + 48));

  HVXStunMessage v6(0x0101);
  // For IPv6 the transaction ID is part of the result: the first 4 address bytes are XORed with
  // the cookie and the other 12 with the ID. So 12 34 56 78 with b7 e7 a7 01 becomes a5 d3 f1 79,
  // and another ID would not reproduce the vector.
  ASSERT_TRUE(v6.setTransactionID(hexBytes("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae")));
  const sockaddr_in6 mapped6 = hvx::stun_test::ipv6("2001:db8:1234:5678:11:2233:4455:6677", 32853);
  ASSERT_TRUE(v6._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&mapped6)));
  const std::vector<uint8_t> bytes6 = writeStunVector(v6, false);
  EXPECT_EQ(std::vector<uint8_t>(bytes6.begin() + 20, bytes6.end()),
            std::vector<uint8_t>(kRfc5769IPv6Response.begin() + 36, kRfc5769IPv6Response.begin() + 60));
}

TEST(StunMessageVectors, Rfc5769MessagesParseWithUnknownTypesSkipped) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int64_t type;
    std::vector<uint16_t> types;
  };
  // The types are listed in message order and include those the reader does not interpret, such as
  // 0x8029. A skipped attribute keeps its place in the table, so the indexes stay in step with the
  // message.
  const Case cases[] = {
      {"request", &kRfc5769Request, 0x0001, {0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028}},
      {"IPv4 response", &kRfc5769IPv4Response, 0x0101, {0x8022, 0x0020, 0x0008, 0x8028}},
      {"IPv6 response", &kRfc5769IPv6Response, 0x0101, {0x8022, 0x0020, 0x0008, 0x8028}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXStunMessage message(0);
    ASSERT_TRUE(message.readInputLengthInternal(c.bytes->data(), static_cast<int32_t>(c.bytes->size()), false));
    EXPECT_EQ(message.type(), c.type);
    // This has to be an ASSERT, because the loop below uses the message's count to index
    // `c.types`.
    ASSERT_EQ(message.numAttribute(), static_cast<int>(c.types.size()));
    for (int i = 0; i < message.numAttribute(); ++i) EXPECT_EQ(message.attributeAt(i)->type, c.types[i]) << i;
    EXPECT_EQ(message.transactionID()->at(0), 0xb7);
  }

  HVXStunMessage request(0);
  ASSERT_TRUE(request.readInputLengthInternal(kRfc5769Request.data(), static_cast<int32_t>(kRfc5769Request.size()), false));
  HVXStunAttribute userName;
  ASSERT_TRUE(request.getAttributeAttribute(kHVXStunAttrUserName, &userName));
  // The length is that of the value without its three padding bytes; 12 here would mean that
  // padding had leaked into the user name.
  EXPECT_EQ(userName.value.binaryData.len, 9);
  EXPECT_EQ(std::memcmp(userName.value.binaryData.data, "evtj:h6vY", 9), 0);
  HVXStunAttribute software;
  ASSERT_TRUE(request.getAttributeAttribute(kHVXStunAttrSoftware, &software));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(software.value.binaryData.data), 16), "STUN test client");

  HVXStunMessage v4(0);
  ASSERT_TRUE(v4.readInputLengthInternal(kRfc5769IPv4Response.data(), static_cast<int32_t>(kRfc5769IPv4Response.size()), false));
  HVXStunAttribute mapped;
  ASSERT_TRUE(v4.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &mapped));
  // The family is checked before the storage is read as a sockaddr_in. Port and address are kept
  // in network order, hence ntohs and ntohl; 0xC0000201 is 192.0.2.1.
  ASSERT_EQ(mapped.value.ss.ss_family, AF_INET);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&mapped.value.ss);
  EXPECT_EQ(ntohs(sin->sin_port), 32853);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0000201u);

  HVXStunMessage v6(0);
  ASSERT_TRUE(v6.readInputLengthInternal(kRfc5769IPv6Response.data(), static_cast<int32_t>(kRfc5769IPv6Response.size()), false));
  ASSERT_TRUE(v6.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &mapped));
  ASSERT_EQ(mapped.value.ss.ss_family, AF_INET6);
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&mapped.value.ss);
  const sockaddr_in6 expected = hvx::stun_test::ipv6("2001:db8:1234:5678:11:2233:4455:6677", 32853);
  EXPECT_EQ(sin6->sin6_port, expected.sin6_port);
  EXPECT_EQ(std::memcmp(&sin6->sin6_addr, &expected.sin6_addr, 16), 0);
}

TEST(StunMessageVectors, Rfc5769IntegrityVerifiesCutAfterItAndFailsWhenDisturbed) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    uint16_t patchedLength;
  };
  // Each patched length is the vector's own length less the 8 bytes of FINGERPRINT: 0x58 becomes
  // 0x50, 0x3C becomes 0x34 and 0x48 becomes 0x40.
  const Case cases[] = {
      {"request", &kRfc5769Request, 0x0050},
      {"IPv4 response", &kRfc5769IPv4Response, 0x0034},
      {"IPv6 response", &kRfc5769IPv6Response, 0x0040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> cut = cutAfterIntegrity(*c.bytes, c.patchedLength);
    const int32_t length = static_cast<int32_t>(cut.size());
    EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kRfc5769Password, cut.data(), length));
    // The uncut vector (FINGERPRINT last) does not.
    EXPECT_FALSE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(
        kRfc5769Password, c.bytes->data(), static_cast<int32_t>(c.bytes->size())));
    // One flipped bit in each region has to break the check: byte 0 is in the type, byte 9 in the
    // transaction ID, byte 24 is the first of the SOFTWARE value, and the last byte belongs to the
    // digest itself.
    for (size_t flip : {size_t{0}, size_t{9}, size_t{24}, cut.size() - 1}) {
      std::vector<uint8_t> flipped = cut;
      flipped[flip] ^= 0x01;
      EXPECT_FALSE(
          HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kRfc5769Password, flipped.data(), length))
          << "byte " << flip;
    }
    // A prefix byte that was not there when the digest was made.
    const std::vector<uint8_t> prefixed = concat({{0x0F}, cut});
    // The digest still sits in the last 20 bytes, but the hash now starts at the added byte.
    // Verification must take the buffer exactly as given and not skip a leading 0x0F.
    EXPECT_FALSE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(
        kRfc5769Password, prefixed.data(), length + 1));
    std::vector<uint8_t> wrongKey = kRfc5769Password;
    wrongKey.back() ^= 1;
    EXPECT_FALSE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(wrongKey, cut.data(), length));
  }
}

TEST(StunMessageVectors, WriterDigestInPlainFormEqualsTheStandardIntegrity) {
  // The plain form of our writer gives the same digest as RFC 5769 2.2 for the same bytes
  // before MESSAGE-INTEGRITY (SOFTWARE copied with the vector's space padding left out).
  HVXStunMessage message(0x0101);
  ASSERT_TRUE(message.setTransactionID(hexBytes("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae")));
  const std::vector<uint8_t> software = {'t', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r'};
  ASSERT_TRUE(message._addBinaryDataAttributeValue(kHVXStunAttrSoftware, software));
  const sockaddr_in mapped = hvx::stun_test::ipv4("192.0.2.1", 32853);
  ASSERT_TRUE(message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&mapped)));
  ASSERT_TRUE(message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, std::vector<uint8_t>(20, 0)));
  message.setKey(kRfc5769Password);
  const std::vector<uint8_t> bytes = writeStunVector(message, false);
  // 20 of header, 16 of SOFTWARE with its padding, 12 of address and 24 of MESSAGE-INTEGRITY. The
  // digest thus starts at 52 and covers the first 48 bytes.
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 52, bytes.end()),
            hvx::stun_test::opensslHmacSha1(kRfc5769Password, bytes.data(), 48));
  EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kRfc5769Password, bytes.data(), 72));
  // Zero padding instead of the vector's space is the only difference, so the digests differ
  // from the vector's; with the vector's padding byte they match.
  std::vector<uint8_t> spaced = bytes;
  // Offset 35 is the one padding byte of SOFTWARE: 20 of header, 4 of attribute header and 11 of
  // value come before it. The length field needs no change, since the writer's 52 is also the
  // length the vector's digest was made with.
  spaced[35] = 0x20;
  EXPECT_EQ(hvx::stun_test::opensslHmacSha1(kRfc5769Password, spaced.data(), 48),
            std::vector<uint8_t>(kRfc5769IPv4Response.begin() + 52, kRfc5769IPv4Response.begin() + 72));
}

TEST(StunMessageVectors, DigestFollowsTheKeyWhenKeysAlternate) {
  // The digest context keeps the last key of its thread; every switch must still take effect.
  const std::vector<std::vector<uint8_t>> keys = {kStunVectorsKey, hexBytes("ff ee dd cc bb aa 99 88 77 66 55 44 33 22 11 00"),
                                                  {}, std::vector<uint8_t>(64, 0x42), std::vector<uint8_t>(65, 0x42),
                                                  std::vector<uint8_t>(80, 0x42), kStunVectorsKey};
  std::vector<std::vector<uint8_t>> written;
  for (const std::vector<uint8_t>& key : keys) {
    HVXStunMessage message(0x0001);
    ASSERT_TRUE(message.setTransactionID(kStunVectorsTID));
    ASSERT_TRUE(message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, std::vector<uint8_t>(20, 0)));
    message.setKey(key);
    written.push_back(writeStunVector(message, false));
    EXPECT_EQ(std::vector<uint8_t>(written.back().end() - 20, written.back().end()),
              hvx::stun_test::opensslHmacSha1(key, written.back().data(), 20));
  }
  for (size_t m = 0; m < written.size(); ++m) {
    for (size_t k = 0; k < keys.size(); ++k) {
      const bool sameKey = keys[k] == keys[m];
      EXPECT_EQ(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(keys[k], written[m].data(), 44),
                sameKey)
          << "message " << m << " key " << k;
    }
  }
}
