// A second STUN implementation as reader and writer: libnice's STUN library finds in our
// messages what we wrote and computes the same MESSAGE-INTEGRITY, and we read what it writes.
#include <gtest/gtest.h>

#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/platform/stun/StunTestBytes.h"

using hvx::stun_test::hexBytes;

namespace {

// Both libraries use these 16 bytes directly as the HMAC key. Validation hands libnice a pointer
// to them, so they have to outlive the call; a namespace constant does.
const hvx::Data kStunNiceKey = hexBytes("0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 f0");
// libnice reads this list up to the closing 0, so new entries go before it. When validating, it
// reports comprehension-required types that are not listed here as unknown. The radio technology
// type 0x8007 needs no entry, being in the optional range.
const uint16_t kStunNiceKnownAttributes[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                             STUN_ATTRIBUTE_ERROR_CODE, STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES,
                                             STUN_ATTRIBUTE_LIFETIME, STUN_ATTRIBUTE_XOR_PEER_ADDRESS,
                                             STUN_ATTRIBUTE_DATA, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                             STUN_ATTRIBUTE_CHANNEL_NUMBER, 0};

class StunLibniceCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short-term credentials mean the key goes into the HMAC as it is, without the realm hashing
    // of the long-term kind. No fingerprint usage is requested, so MESSAGE-INTEGRITY stays the
    // last attribute of what the agent finishes.
    stun_agent_init(&agent_, kStunNiceKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                    STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS);
  }

  // libnice's view of bytes we wrote.
  StunMessage niceView(std::vector<uint8_t>& bytes) {
    // The view copies nothing: it points into the caller's vector and at agent_. The vector must
    // stay alive and must not be resized while the view is in use. No validation happens here, so
    // the find calls work on the raw bytes.
    StunMessage message{};
    message.agent = &agent_;
    message.buffer = bytes.data();
    message.buffer_len = bytes.size();
    return message;
  }

  // Bytes libnice writes: `fill` appends the attributes, the agent finishes with the key.
  template <typename Fill>
  std::vector<uint8_t> niceWritten(StunClass messageClass, StunMethod method, const uint8_t transactionID[12],
                                   Fill fill) {
    // The order is fixed: init writes the header, `fill` appends behind it, and finish adds the
    // digest over everything before it. Attributes appended after finish would not be covered by
    // the digest.
    std::vector<uint8_t> buffer(1500);
    StunMessage message{};
    message.agent = &agent_;
    message.buffer = buffer.data();
    message.buffer_len = buffer.size();
    // libnice's transaction ID holds the magic cookie in front of the 12 bytes.
    StunTransactionId id = {0x21, 0x12, 0xA4, 0x42};
    // libnice's ID is 16 bytes, so the caller's 12 go in after the 4 of the cookie.
    std::memcpy(id + 4, transactionID, 12);
    EXPECT_TRUE(stun_message_init(&message, messageClass, method, id));
    fill(message);
    // Finish returns the total message length, or 0 when it fails, for instance because the buffer
    // is too small. The buffer is then cut to that length so that whole vectors can be compared.
    const size_t length = stun_agent_finish_message(&agent_, &message, kStunNiceKey.data(), kStunNiceKey.size());
    EXPECT_GT(length, 0u);
    buffer.resize(length);
    return buffer;
  }

  // Compares family, port and address one by one, since the remaining bytes of a sockaddr_storage
  // carry nothing these tests care about. Whatever is not AF_INET is read as IPv6, so callers
  // should pass just these two families.
  static bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }

  // Callback through which libnice asks for the password of a message under validation. It ignores
  // the user name and answers with the shared key for any message. The const_cast is there because
  // libnice's signature wants a non-const pointer.
  static bool validaterWithKey(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* length,
                               void*) {
    *password = const_cast<uint8_t*>(kStunNiceKey.data());
    *length = kStunNiceKey.size();
    return true;
  }

  StunAgent agent_{};
  // Both addresses come from ranges reserved for documentation. One is IPv4 and one IPv6 because
  // STUN obscures them differently: IPv4 is XORed with the cookie, IPv6 with the cookie and the
  // transaction ID.
  const sockaddr_in mappedV4_ = hvx::stun_test::ipv4("198.51.100.7", 4321);
  const sockaddr_in6 peerV6_ = hvx::stun_test::ipv6("2001:db8::5:6", 7777);
};

}  // namespace

TEST_F(StunLibniceCrossCheck, LibniceFindsWhatOurWriterWrites) {
  HVXStunMessage message(0x0111);
  // The transaction ID must be set before the message can be written, and it also enters the XOR
  // of the IPv6 address below.
  ASSERT_TRUE(message.setTransactionID(hexBytes("a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac")));
  ASSERT_TRUE(message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&mappedV4_)));
  ASSERT_TRUE(message._addXORAddressAttributeValue(kHVXStunAttrXORPeerAddress, reinterpret_cast<const sockaddr*>(&peerV6_)));
  HVXStunAttribute error;
  // The record is cleared first and then given its type and value. valueType stays 0, so adding
  // and writing it must work from the type.
  std::memset(&error, 0, sizeof(error));
  error.type = kHVXStunAttrErrorCode;
  error.value.errorCode.errorClass = 4;
  error.value.errorCode.errorNumber = 20;
  // The reason is 17 characters and is copied without a terminator; len carries its length. On the
  // wire the value is 4 + 17 = 21 bytes, padded to 24.
  std::memcpy(error.value.errorCode.errorReason, "Unknown Attribute", 17);
  error.value.errorCode.len = 17;
  ASSERT_TRUE(message.addAttribute(&error));
  HVXStunAttribute unknown;
  std::memset(&unknown, 0, sizeof(unknown));
  unknown.type = kHVXStunAttrUnknownAttributes;
  // Three 16-bit types make a 6-byte value, which needs 2 bytes of padding. Together with the
  // error reason this exercises padding in the middle of the message.
  unknown.value.unknownAttribute.count = 3;
  unknown.value.unknownAttribute.unknowAttributes[0] = 0x4202;
  unknown.value.unknownAttribute.unknowAttributes[1] = 0x4210;
  unknown.value.unknownAttribute.unknowAttributes[2] = 0x4211;
  ASSERT_TRUE(message.addAttribute(&unknown));
  ASSERT_TRUE(message._addUInt32AttributeValue(kHVXStunAttrLifetime, 600));
  ASSERT_TRUE(message._addUInt32AttributeValue(kHVXStunAttrCellularRAT, 5));
  std::vector<uint8_t> bytes(512);
  int32_t length = 0;
  ASSERT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
  bytes.resize(static_cast<size_t>(length));

  // libnice walks the attributes with padding and returns the message length it finds. Equality
  // with our length shows that the header's length field and the padding agree with the bytes
  // written.
  EXPECT_EQ(stun_message_validate_buffer_length(bytes.data(), bytes.size(), true), length);
  const StunMessage view = niceView(bytes);
  sockaddr_storage found{};
  socklen_t foundLength = sizeof(found);
  ASSERT_EQ(stun_message_find_xor_addr(&view, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &found, &foundLength),
            STUN_MESSAGE_RETURN_SUCCESS);
  sockaddr_storage expected{};
  std::memcpy(&expected, &mappedV4_, sizeof(mappedV4_));
  EXPECT_TRUE(sameAddress(found, expected));
  // The length is both input and output. The IPv4 lookup reduced it to the size of a sockaddr_in,
  // which would be too small for the IPv6 address that follows.
  foundLength = sizeof(found);
  ASSERT_EQ(stun_message_find_xor_addr(&view, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &found, &foundLength),
            STUN_MESSAGE_RETURN_SUCCESS);
  std::memset(&expected, 0, sizeof(expected));
  std::memcpy(&expected, &peerV6_, sizeof(peerV6_));
  EXPECT_TRUE(sameAddress(found, expected));
  int code = 0;
  ASSERT_EQ(stun_message_find_error(&view, &code), STUN_MESSAGE_RETURN_SUCCESS);
  EXPECT_EQ(code, 420);
  uint16_t unknownLength = 0;
  const auto* list = static_cast<const uint8_t*>(stun_message_find(&view, STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES, &unknownLength));
  ASSERT_NE(list, nullptr);
  // The attribute length must be the 6 bytes of the list, without the padding, and each entry must
  // be in network byte order.
  EXPECT_EQ(std::vector<uint8_t>(list, list + unknownLength), hexBytes("42 02 42 10 42 11"));
  uint32_t value = 0;
  ASSERT_EQ(stun_message_find32(&view, STUN_ATTRIBUTE_LIFETIME, &value), STUN_MESSAGE_RETURN_SUCCESS);
  EXPECT_EQ(value, 600u);
  // libnice has no name for this type, so its number is cast to the enum.
  ASSERT_EQ(stun_message_find32(&view, static_cast<StunAttribute>(0x8007), &value), STUN_MESSAGE_RETURN_SUCCESS);
  EXPECT_EQ(value, 5u);
}

TEST_F(StunLibniceCrossCheck, LibniceVerifiesOurIntegrityUnderTheSameKey) {
  const uint8_t userName[] = {'p', 'e', 'e', 'r', '1'};
  std::vector<uint8_t> bytes(256);
  int32_t length = 0;
  HVXStunMessage request(0x0001);
  // No nomination count: libnice takes 0x0025 as an empty flag.
  ASSERT_TRUE(request._addBinaryDataAttributeValue(kHVXStunAttrUserName, userName));
  ASSERT_TRUE(request._addUInt32AttributeValue(kHVXStunAttrCellularRAT, 5));
  // The 20 zero bytes reserve room for an HMAC-SHA1 digest, which the writer fills in using the
  // key set on the next line. It is added last because the digest covers what stands before it.
  ASSERT_TRUE(request._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, std::vector<uint8_t>(20, 0)));
  request.setKey(kStunNiceKey);
  ASSERT_TRUE(request.setTransactionID(hexBytes("01 02 03 04 05 06 07 08 09 0a 0b 0c")));
  ASSERT_TRUE(request.writeOutputLengthInternal(bytes, &length, false));
  bytes.resize(static_cast<size_t>(length));

  StunMessage parsed{};
  // Success means that libnice found the user name, got the key from the callback and computed the
  // same digest.
  EXPECT_EQ(stun_agent_validate(&agent_, &parsed, bytes.data(), bytes.size(), validaterWithKey, nullptr),
            STUN_VALIDATION_SUCCESS);
  std::vector<uint8_t> flipped = bytes;
  // The digest occupies the last 20 bytes, so this changes one bit of it and leaves the structure
  // intact. The result must therefore be a failed authorization and not a parse error.
  flipped[length - 1] ^= 0x01;
  EXPECT_EQ(stun_agent_validate(&agent_, &parsed, flipped.data(), flipped.size(), validaterWithKey, nullptr),
            STUN_VALIDATION_UNAUTHORIZED);
}

TEST_F(StunLibniceCrossCheck, BothWriteTheSameBytesAndDigest) {
  // Both writers get this ID. It goes into the header and so into the digest, and a byte
  // comparison needs it to be equal on both sides.
  const uint8_t id[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  // A binding request with the radio technology and MESSAGE-INTEGRITY, as the global link
  // sends it.
  const std::vector<uint8_t> niceBinding = niceWritten(STUN_REQUEST, STUN_BINDING, id, [](StunMessage& m) {
    stun_message_append32(&m, static_cast<StunAttribute>(0x8007), 5);
  });
  HVXStunMessage binding(0x0001);
  // The integrity entry's value is the key itself, not a digest. The attribute is written at the
  // end, which is also where libnice puts it.
  ASSERT_TRUE(binding.setTransactionIDAttributes(hvx::Data(id, id + 12),
                                                 {{HVXStunAttributeCellularRATKey, int64_t{5}},
                                                  {HVXStunAttributeMessageIntegrityKey, kStunNiceKey}}));
  std::vector<uint8_t> ours(256);
  int32_t length = 0;
  ASSERT_TRUE(binding.writeOutputLengthInternal(ours, &length, false));
  ours.resize(static_cast<size_t>(length));
  // Both should be 52 bytes: 20 of header, 8 for the radio technology and 24 for
  // MESSAGE-INTEGRITY. A difference in order, padding or header length would show here or in the
  // digest.
  EXPECT_EQ(ours, niceBinding);

  // A success response with both address families, a channel and a lifetime.
  const std::vector<uint8_t> niceResponse = niceWritten(STUN_RESPONSE, STUN_BINDING, id, [this](StunMessage& m) {
    // libnice takes a sockaddr_storage, so the smaller address is copied into one, while the
    // length passed stays that of the real address type.
    sockaddr_storage v4{};
    std::memcpy(&v4, &mappedV4_, sizeof(mappedV4_));
    stun_message_append_xor_addr(&m, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &v4, sizeof(mappedV4_));
    sockaddr_storage v6{};
    std::memcpy(&v6, &peerV6_, sizeof(peerV6_));
    stun_message_append_xor_addr(&m, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &v6, sizeof(peerV6_));
    // The channel number sits in the upper 16 bits and the lower 16 are reserved as zero, so
    // channel 0x4001 is written as 0x40010000.
    stun_message_append32(&m, STUN_ATTRIBUTE_CHANNEL_NUMBER, 0x40010000);
    stun_message_append32(&m, STUN_ATTRIBUTE_LIFETIME, 600);
  });
  HVXStunMessage response(0x0101);
  ASSERT_TRUE(response.setTransactionID(std::span<const uint8_t>(id, 12)));
  // The attributes must be added in the same order as in the libnice lambda above, since the two
  // messages are compared byte by byte.
  ASSERT_TRUE(response._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&mappedV4_)));
  ASSERT_TRUE(response._addXORAddressAttributeValue(kHVXStunAttrXORPeerAddress, reinterpret_cast<const sockaddr*>(&peerV6_)));
  ASSERT_TRUE(response._addUInt32AttributeValue(kHVXStunAttrChannelNumber, 0x40010000));
  ASSERT_TRUE(response._addUInt32AttributeValue(kHVXStunAttrLifetime, 600));
  ASSERT_TRUE(response._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, std::vector<uint8_t>(20, 0)));
  response.setKey(kStunNiceKey);
  // The vector was cut to the 52 bytes of the binding request. This message needs 20 + 12 + 24 + 8
  // + 8 + 24 = 96, so the room is restored first.
  ours.assign(256, 0);
  ASSERT_TRUE(response.writeOutputLengthInternal(ours, &length, false));
  ours.resize(static_cast<size_t>(length));
  EXPECT_EQ(ours, niceResponse);
}

TEST_F(StunLibniceCrossCheck, OurReaderReadsWhatLibniceWrites) {
  const uint8_t id[12] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
  std::vector<uint8_t> bytes = niceWritten(STUN_ERROR, STUN_BINDING, id, [this](StunMessage& m) {
    sockaddr_storage v4{};
    std::memcpy(&v4, &mappedV4_, sizeof(mappedV4_));
    stun_message_append_xor_addr(&m, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &v4, sizeof(mappedV4_));
    sockaddr_storage v6{};
    std::memcpy(&v6, &peerV6_, sizeof(peerV6_));
    stun_message_append_xor_addr(&m, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &v6, sizeof(peerV6_));
    // libnice supplies its own reason phrase here, which is why the check further down asks for a
    // non-empty reason and not for a particular text.
    stun_message_append_error(&m, STUN_ERROR_UNKNOWN_ATTRIBUTE);
    // The list is appended as raw bytes, so the two types are spelled out in network byte order;
    // our reader must return them as 0x4202 and 0x4210.
    const uint8_t unknown[] = {0x42, 0x02, 0x42, 0x10};
    stun_message_append_bytes(&m, STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES, unknown, sizeof(unknown));
    stun_message_append32(&m, STUN_ATTRIBUTE_LIFETIME, 3600);
    // Five bytes need three of padding. The reader has to step over them to find the attribute
    // that follows.
    const uint8_t data[] = {1, 2, 3, 4, 5};
    stun_message_append_bytes(&m, STUN_ATTRIBUTE_DATA, data, sizeof(data));
  });
  HVXStunMessage message(0);
  ASSERT_TRUE(message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false));
  EXPECT_EQ(message.type(), 0x0111);
  // The digest is checked over the raw bytes, separately from the parse above, which was given no
  // key.
  EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kStunNiceKey, bytes.data(),
                                                                                 static_cast<int32_t>(bytes.size())));
  HVXStunAttribute attribute;
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute));
  sockaddr_storage expected{};
  std::memcpy(&expected, &mappedV4_, sizeof(mappedV4_));
  EXPECT_TRUE(sameAddress(attribute.value.ss, expected));
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrXORPeerAddress, &attribute));
  std::memset(&expected, 0, sizeof(expected));
  std::memcpy(&expected, &peerV6_, sizeof(peerV6_));
  EXPECT_TRUE(sameAddress(attribute.value.ss, expected));
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrErrorCode, &attribute));
  EXPECT_EQ(attribute.value.errorCode.errorClass * 100 + attribute.value.errorCode.errorNumber, 420);
  EXPECT_GT(attribute.value.errorCode.len, 0);
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrUnknownAttributes, &attribute));
  // The count is asserted before the entries are indexed, because a shorter list would leave them
  // without meaning.
  ASSERT_EQ(attribute.value.unknownAttribute.count, 2);
  EXPECT_EQ(attribute.value.unknownAttribute.unknowAttributes[0], 0x4202);
  EXPECT_EQ(attribute.value.unknownAttribute.unknowAttributes[1], 0x4210);
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrLifetime, &attribute));
  EXPECT_EQ(attribute.value.u32, 3600u);
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrData, &attribute));
  EXPECT_EQ(std::vector<uint8_t>(attribute.value.binaryData.data, attribute.value.binaryData.data + 5),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // MESSAGE-INTEGRITY is libnice's last attribute, right after DATA's padding.
  EXPECT_EQ(message.attributeAt(message.numAttribute() - 1)->type, kHVXStunAttrMessageIntegrity);
}
