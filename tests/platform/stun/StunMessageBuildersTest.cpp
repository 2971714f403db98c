// The builders' refusals, the writer's capacity, the attribute dictionary and the random
// transaction IDs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/platform/stun/StunTestBytes.h"

using hvx::stun_test::hexBytes;

namespace {

// Twelve bytes counting up from zero, so that a shifted or reordered ID is easy to see, as in the
// description test at the end.
const std::vector<uint8_t> kStunBuildersTID = hexBytes("00 01 02 03 04 05 06 07 08 09 0a 0b");

// A complete set of parameters that both relay builders accept. Each case gets a new copy and
// changes one entry, so a change to these values affects every refusal checked below. The token,
// connection ID and addresses have lengths of which one byte less is refused.
hvx::ValueDictionary stunBuildersRelayParameters() {
  hvx::ValueDictionary parameters;
  parameters.set(kHVXRelayParameterTransactionIDKey, hvx::Data(kStunBuildersTID));
  parameters.set(kHVXRelayParameterConnectionIDKey, hvx::Data(8, 0x11));
  parameters.set(kHVXRelayParameterPeerRelayIPKey, hvx::Data{127, 0, 0, 1});
  parameters.set(kHVXRelayParameterPeerRelayPortKey, int64_t{3478});
  parameters.set(kHVXRelayParameterPeerRelayNatIPKey, hvx::Data{127, 0, 0, 2});
  parameters.set(kHVXRelayParameterPeerRelayNatPortKey, int64_t{4000});
  parameters.set(kHVXRelayParameterTokenKey, hvx::Data(20, 0x22));
  return parameters;
}

}  // namespace

TEST(StunMessageBuilders, RelayBuildersRefuseShortOrMissingParameters) {
  struct Case {
    const char* name;
    const char* key;
    hvx::Value value;  // null: the key removed
  };
  const Case cases[] = {
      {"token of 19 bytes", kHVXRelayParameterTokenKey, hvx::Value(hvx::Data(19, 0x22))},
      {"no token", kHVXRelayParameterTokenKey, hvx::Value()},
      {"connection ID of 7 bytes", kHVXRelayParameterConnectionIDKey, hvx::Value(hvx::Data(7, 0x11))},
      {"relay address of 3 bytes", kHVXRelayParameterPeerRelayIPKey, hvx::Value(hvx::Data{127, 0, 0})},
      {"relay port not a number", kHVXRelayParameterPeerRelayPortKey, hvx::Value("3478")},
      {"relay port out of range", kHVXRelayParameterPeerRelayPortKey, hvx::Value(int64_t{70000})},
      {"NAT address of 3 bytes", kHVXRelayParameterPeerRelayNatIPKey, hvx::Value(hvx::Data{127, 0, 0})},
      {"no NAT port", kHVXRelayParameterPeerRelayNatPortKey, hvx::Value()},
      {"transaction ID of 11 bytes", kHVXRelayParameterTransactionIDKey, hvx::Value(hvx::Data(11, 0))},
      {"no transaction ID", kHVXRelayParameterTransactionIDKey, hvx::Value()},
  };
  std::vector<uint8_t> buffer(512);
  int32_t length = 0;
  {
    // First the unchanged set has to succeed with both builders. Otherwise a refusal further down
    // could come from the set itself and not from the changed entry.
    HVXStunMessage allocate(0x0003);
    HVXStunMessage bind(0x0009);
    const hvx::Value parameters(stunBuildersRelayParameters());
    ASSERT_TRUE(allocate.allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(parameters, buffer,
                                                                                                 &length, 600));
    ASSERT_TRUE(bind.channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(parameters, buffer,
                                                                                                   &length, 0x4000));
    // The length is that of the channel bind, which ran last: 1 prefix byte and 20 of header, then
    // attributes with values of 4, 8 and 20 bytes, each behind a 4-byte attribute header. The sum
    // is 65.
    EXPECT_EQ(length, 21 + 8 + 12 + 24);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::ValueDictionary parameters = stunBuildersRelayParameters();
    // A null value stands for a missing key, so the entry is erased and not stored as null.
    if (c.value.isNull()) {
      parameters.erase(c.key);
    } else {
      parameters.set(c.key, c.value);
    }
    // The copy into a std::string makes the comparisons below compare text and not pointers.
    const std::string key = c.key;
    // Each builder must refuse exactly the bad entries it uses. The NAT address and port belong to
    // the channel bind; the connection ID and the relay address and port belong to the allocation;
    // the token and transaction ID belong to both. With the NAT port missing, for example, the
    // allocation must still succeed while the bind fails. A new parameter used by one builder
    // alone has to be added to these conditions.
    const bool usedByAllocate = key != kHVXRelayParameterPeerRelayNatIPKey && key != kHVXRelayParameterPeerRelayNatPortKey;
    const bool usedByBind = key != kHVXRelayParameterConnectionIDKey && key != kHVXRelayParameterPeerRelayIPKey &&
                            key != kHVXRelayParameterPeerRelayPortKey;
    HVXStunMessage allocate(0x0003);
    EXPECT_EQ(allocate.allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(
                  hvx::Value(parameters), buffer, &length, 600),
              !usedByAllocate);
    HVXStunMessage bind(0x0009);
    EXPECT_EQ(bind.channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(
                  hvx::Value(parameters), buffer, &length, 0x4000),
              !usedByBind);
  }
}

TEST(StunMessageBuilders, BinaryValuesOverTheCapacityAreRefused) {
  // The buffer is far larger than any message here, so a refusal comes from the limit on the value
  // and not from lack of room.
  std::vector<uint8_t> buffer(4096);
  int32_t length = 0;
  const std::vector<uint8_t> payload(1473, 0x33);
  HVXStunMessage indication(0x0017);
  EXPECT_FALSE(indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(buffer, &length, payload.data(), 1473, nullptr));
  // An empty payload is refused, and so is a null pointer with a length on the next line.
  EXPECT_FALSE(indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(buffer, &length, payload.data(), 0, nullptr));
  EXPECT_FALSE(indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(buffer, &length, nullptr, 3, nullptr));
  // 1472 bytes is the largest value accepted. The same object is used as for the refused calls, so
  // those must not have left it unusable. 1472 is a multiple of four, so no padding adds to the
  // length of 1497.
  ASSERT_TRUE(indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(buffer, &length, payload.data(), 1472, nullptr));
  EXPECT_EQ(length, 21 + 4 + 1472);

  HVXStunMessage request(0x0001);
  // The user name has the same limit as the payload.
  EXPECT_FALSE(request.bindingRequestToBufferOutputLengthTransactionIDNominateCountUserNameUsernameLenSendTimeKeyData(
      buffer, &length, nullptr, 1, payload.data(), 1473, 0, nullptr));

  HVXStunMessage table(0x0001);
  EXPECT_FALSE(table._addBinaryDataAttributeValue(kHVXStunAttrData, payload));
  // A refused value must leave no half-made entry in the table.
  EXPECT_EQ(table.numAttribute(), 0);
  EXPECT_TRUE(table._addBinaryDataAttributeValue(kHVXStunAttrData, std::span<const uint8_t>(payload.data(), 1472)));

  HVXStunMessage relayService(0x2001);
  hvx::ValueDictionary dictionary;
  dictionary.set(HVXStunAttributeTXDataKey, hvx::Data(payload));
  // The dictionary route has to report the oversized value as a failure too, and not write a
  // message without it.
  EXPECT_FALSE(relayService.trexaStunMessageToBufferOutputLengthStunMessageDictionary(buffer, &length, hvx::Value(dictionary)));
}

TEST(StunMessageBuilders, WriterFailsWhenTheMessageDoesNotFit) {
  HVXStunMessage message(0x0017);
  ASSERT_TRUE(message.setTransactionID(kStunBuildersTID));
  // Fills the table with the largest values, which gives the longest message made of such entries.
  // The next add must then fail for lack of an entry, however small its value.
  for (int i = 0; i < HVXStunMessage::kMaxAttributes; ++i) {
    ASSERT_TRUE(message._addBinaryDataAttributeValue(kHVXStunAttrData, std::vector<uint8_t>(1472, 0x44)));
  }
  EXPECT_FALSE(message._addUInt32AttributeValue(kHVXStunAttrLifetime, 1));
  // The prefix and header take 21 bytes, and each of the 20 entries takes 4 + 1472 = 1476, in all
  // 29541. The literal 20 is kMaxAttributes and must change along with it.
  const size_t needed = 21 + 20 * 1476;
  std::vector<uint8_t> buffer(needed);
  int32_t length = 0;
  // One byte too few must fail and the exact size must succeed, which pins the writer's bounds
  // check on both sides.
  EXPECT_FALSE(message.writeOutputLength(std::span<uint8_t>(buffer.data(), needed - 1), &length));
  ASSERT_TRUE(message.writeOutputLength(buffer, &length));
  EXPECT_EQ(static_cast<size_t>(length), needed);

  std::vector<uint8_t> small(20);
  HVXStunMessage empty(0x0001);
  ASSERT_TRUE(empty.setTransactionID(kStunBuildersTID));
  EXPECT_FALSE(empty.writeOutputLength(small, &length));  // 21 bytes prefixed
  // A message without attributes is just the 20-byte header, so in the plain form it fills this
  // buffer exactly.
  EXPECT_TRUE(empty.writeOutputLengthInternal(small, &length, false));
  EXPECT_FALSE(empty.writeOutputLength(small, nullptr));
  HVXStunMessage noID(0x0001);
  // The buffer is large enough for the header, as shown above, so the refusal comes from the
  // missing transaction ID.
  EXPECT_FALSE(noID.writeOutputLengthInternal(small, &length, false));

  // A builder whose message does not fit refuses too.
  std::vector<uint8_t> tight(30);
  const uint8_t payload[8] = {};
  HVXStunMessage indication(0x0017);
  // This message would need 21 + 4 + 8 = 33 bytes and the buffer has 30.
  EXPECT_FALSE(indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(tight, &length, payload, 8, nullptr));
}

TEST(StunMessageBuilders, RandomTransactionIDsKeepTheTopBitsClearAndDiffer) {
  std::set<std::vector<uint8_t>> seen;
  std::vector<uint8_t> buffer(128);
  int32_t length = 0;
  // Collects the top bits of the nine unrestricted bytes over all messages.
  uint8_t highBits = 0;
  for (int i = 0; i < 64; ++i) {
    HVXStunMessage message(0x0004);
    ASSERT_TRUE(message.refreshRequestToBufferOutputLengthLifeTime(buffer, &length, 600));
    ASSERT_EQ(length, 21 + 8);
    // In the prefixed form the ID starts at byte 9: one prefix byte, then type, length and cookie
    // with 8 bytes together.
    const std::vector<uint8_t> id(buffer.begin() + 9, buffer.begin() + 21);
    // Bytes 3, 7 and 11 are the last of each group of four. Their top bit is clear, as it would be
    // for three 31-bit numbers stored low byte first.
    EXPECT_EQ(id[3] & 0x80, 0);
    EXPECT_EQ(id[7] & 0x80, 0);
    EXPECT_EQ(id[11] & 0x80, 0);
    for (size_t b = 0; b < 12; ++b) {
      if (b != 3 && b != 7 && b != 11) highBits |= id[b] & 0x80;
    }
    seen.insert(id);
  }
  // A set drops duplicates, so 64 entries mean that no two of the 64 IDs were equal.
  EXPECT_EQ(seen.size(), 64u);
  // Shows that the clear bits are limited to the three bytes above. With 64 messages and nine
  // random bytes in each, the chance of no top bit being set is negligible.
  EXPECT_EQ(highBits, 0x80);  // the other bytes use their top bit

  HVXStunMessage fresh(0x0001);
  ASSERT_TRUE(fresh.setTransactionIDAttributes(std::nullopt, {}));
  ASSERT_TRUE(fresh.transactionID().has_value());
  // An ID that is given but has the wrong length is refused and not replaced by a random one.
  EXPECT_FALSE(fresh.setTransactionIDAttributes(hvx::Data(11, 0), {}));
}

TEST(StunMessageBuilders, AttributeDictionaryInOrderWithIntegrityLast) {
  const sockaddr_in mapped = hvx::stun_test::ipv4("127.0.0.1", 5000);
  const hvx::Data key(16, 0x77);
  // The integrity key is listed first on purpose, to show that the attribute still goes last. The
  // unknown name in the third place is skipped without failing the call, so eight entries give
  // seven attributes.
  const HVXStunAttributeDictionary attributes = {
      {HVXStunAttributeMessageIntegrityKey, key},
      {HVXStunAttributeCellularRATKey, int64_t{0x105}},
      {"NoSuchKey", int64_t{1}},
      {HVXStunAttributeXORMappedAddressKey, HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&mapped))},
      {HVXStunAttributeChannelNumberKey, int64_t{0x4001}},
      {HVXStunAtrributeRequestedTransportKey, int64_t{17}},
      {HVXStunAttributeTXSessionIDKey, std::string("01234567-89AB-CDEF-0123-456789ABCDEF")},
      {HVXStunAttributeLifeTimeKey, int64_t{600}},
  };
  HVXStunMessage message(0x0101);
  ASSERT_TRUE(message.setTransactionIDAttributes(hvx::Data(kStunBuildersTID), attributes));
  ASSERT_EQ(message.key(), key);
  std::vector<uint8_t> buffer(256);
  int32_t length = 0;
  ASSERT_TRUE(message.writeOutputLengthInternal(buffer, &length, false));
  // The digest can be verified only if it was computed after the other attributes were in place,
  // whatever the order in the dictionary.
  EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(key, buffer.data(), length));

  HVXStunMessage read(0);
  ASSERT_TRUE(read.readInputLengthInternal(buffer.data(), length, false));
  const std::vector<uint16_t> expected = {kHVXStunAttrCellularRAT, kHVXStunAttrXORMappedAddress,
                                          kHVXStunAttrChannelNumber, kHVXStunAttrRequestedTransport,
                                          kHVXStunAttrRelaySessionID, kHVXStunAttrLifetime,
                                          kHVXStunAttrMessageIntegrity};
  // The count is asserted first because the checks below use fixed positions.
  ASSERT_EQ(read.numAttribute(), static_cast<int>(expected.size()));
  for (int i = 0; i < read.numAttribute(); ++i) EXPECT_EQ(read.attributeAt(i)->type, expected[i]) << i;
  // Just the low byte of the radio technology is kept: 0x105 becomes 0x05.
  EXPECT_EQ(read.attributeAt(0)->value.u32, 0x05u);
  // The numbers are moved to the top of their 32-bit field: the channel 0x4001 by 16 bits, and on
  // the next line the transport 17 (0x11, UDP) by 24 bits.
  EXPECT_EQ(read.attributeAt(2)->value.u32, 0x40010000u);
  EXPECT_EQ(read.attributeAt(3)->value.u32, 0x11000000u);
  EXPECT_EQ(read.attributeAt(4)->value.binaryData.len, 16);
  // The UUID text becomes its 16 raw bytes, in the order of its digits and without the dashes.
  EXPECT_EQ(std::vector<uint8_t>(read.attributeAt(4)->value.binaryData.data, read.attributeAt(4)->value.binaryData.data + 16),
            hexBytes("01234567 89AB CDEF 0123 456789ABCDEF"));
  const auto* address = reinterpret_cast<const sockaddr_in*>(&read.attributeAt(1)->value.ss);
  EXPECT_EQ(address->sin_port, mapped.sin_port);
  EXPECT_EQ(address->sin_addr.s_addr, mapped.sin_addr.s_addr);
}

TEST(StunMessageBuilders, UUIDAttributeAddsNothingForOtherText) {
  HVXStunMessage message(0x0EE2);
  // Besides the empty text and plain words, the texts are one character short, one too long, and
  // of the right 36 characters but without dashes, so a check of the length alone would not pass.
  for (const char* text : {"", "not a uuid", "01234567-89AB-CDEF-0123-456789ABCDE", "01234567-89AB-CDEF-0123-456789ABCDEFF",
                           "0123456789ABCDEF0123456789ABCDEF0123"}) {
    EXPECT_FALSE(message._addUUIDAttributeValue(kHVXStunAttrRelaySessionID, text)) << text;
  }
  EXPECT_EQ(message.numAttribute(), 0);
  // A known key with an unusable value fails the whole call, unlike an unknown key, which is
  // skipped.
  EXPECT_FALSE(message.setTransactionIDAttributes(hvx::Data(kStunBuildersTID),
                                                  {{HVXStunAttributeTXSessionIDKey, std::string("nope")}}));
  // Lower-case digits are accepted as well.
  EXPECT_TRUE(message._addUUIDAttributeValue(kHVXStunAttrRelaySessionID, "01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_EQ(message.numAttribute(), 1);
}

TEST(StunMessageBuilders, TableDescriptionAndMatching) {
  HVXStunMessage message(0x0101);
  // The description shows the type in hex, the length and the transaction ID; before anything is
  // set or written the last two are 0 and (none).
  EXPECT_EQ(message.description(), "[0101/0B/(none)]");
  ASSERT_TRUE(message.setTransactionID(kStunBuildersTID));
  EXPECT_FALSE(message.addAttribute(nullptr));
  EXPECT_FALSE(message.hasAttribute(kHVXStunAttrLifetime));
  HVXStunAttribute record;
  EXPECT_FALSE(message.getAttributeAttribute(kHVXStunAttrLifetime, &record));
  ASSERT_TRUE(message._addUInt32AttributeValue(kHVXStunAttrLifetime, 1));
  // The table allows several entries of one type, and a lookup returns the one added first.
  ASSERT_TRUE(message._addUInt32AttributeValue(kHVXStunAttrLifetime, 2));
  ASSERT_TRUE(message.getAttributeAttribute(kHVXStunAttrLifetime, &record));
  EXPECT_EQ(record.value.u32, 1u);  // the first of that type
  std::vector<uint8_t> buffer(64);
  int32_t length = 0;
  ASSERT_TRUE(message.writeOutputLength(buffer, &length));
  // The 16 bytes are the two lifetime attributes of 8 each. As in the STUN length field, neither
  // the header nor the prefix is counted.
  EXPECT_EQ(message.description(), "[0101/16B/000102030405060708090a0b]");

  HVXStunMessage other(0x0001);
  // A request that has no transaction ID yet matches nothing. Once it gets the same ID as the
  // response, the two match.
  EXPECT_FALSE(message.isMatchingResponse(&other));
  ASSERT_TRUE(other.setTransactionID(kStunBuildersTID));
  EXPECT_TRUE(message.isMatchingResponse(&other));
  EXPECT_FALSE(message.isMatchingResponse(nullptr));
  EXPECT_FALSE(other.setTransactionID(hexBytes("01 02")));

  // An entry of an unknown type is left out of the wire and the rest still written.
  HVXStunAttribute unknown;
  std::memset(&unknown, 0, sizeof(unknown));
  unknown.type = 0x7777;
  HVXStunMessage withUnknown(0x0001);
  ASSERT_TRUE(withUnknown.setTransactionID(kStunBuildersTID));
  // The table accepts a type it does not know; it is the writer that passes over it.
  ASSERT_TRUE(withUnknown.addAttribute(&unknown));
  ASSERT_TRUE(withUnknown._addUInt32AttributeValue(kHVXStunAttrLifetime, 2));
  ASSERT_TRUE(withUnknown.writeOutputLengthInternal(buffer, &length, false));
  // 20 bytes of header and 8 for the lifetime, so the unknown entry left neither a value nor an
  // empty attribute header behind.
  EXPECT_EQ(length, 28);
}
