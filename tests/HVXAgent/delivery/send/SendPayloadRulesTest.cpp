// The account send path's payload rules: the reliability rules of the client message commands,
// gzip only when it saves bytes, the size limits, and the remote message dictionary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/send/RemoteSendMessage.h"
#include "HVXAgent/delivery/send/SendPayloadShaping.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/gzip/Gzip.h"
#include "platform/messaging/QJCoding.h"
#include <random>

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::delivery::applyReliabilityRules;
using hvx::delivery::buildRemoteMessageDictionary;
using hvx::delivery::checkSendSize;
using hvx::delivery::SendSizeVerdict;
using hvx::delivery::shapeSendPayload;

// Every expiry in these tests is built as an offset from this fixed number of seconds and the same
// number is passed in as the current time, so edges such as exactly 5 s do not depend on the real
// clock.
constexpr double kNow = 800000000;

// One row holds the inputs followed by the state expected of the same parameters once the rules
// have run.
struct ReliabilityCase {
  const char* name;
  int64_t command;
  int64_t priority;
  bool wantsResponse;
  bool fireAndForget;
  std::optional<double> expiresIn;  // seconds from now
  bool wantsResponseAfter;
  bool fireAndForgetAfter;
  // True means that the rules return true and the built dictionary holds ack 0; false means that
  // the dictionary has no ack key.
  bool ackZero;
};

TEST(ReliabilityRulesTest, ClientMessageCommandsOnly) {
  // For 227, 242, 243 and 250 the rows show ack 0 exactly where no response is wanted in the end.
  // Priority 300 turns the response on unless only fire-and-forget was set, and when both were set
  // the response wins. At priority 200 an expiry of less than 5 s gives fire-and-forget: 3 s and
  // -10 s qualify, 5 s does not. Commands 100 and 228 keep their flags and get no ack.
  const ReliabilityCase cases[] = {
      {"urgent 242 wants a response, no ack key", 242, 300, false, false, std::nullopt, true, false, false},
      {"250 expiring in 3 s is fire-and-forget with ack 0", 250, 200, false, false, 3.0, false, true, true},
      {"227 wanting a response stays so though expiring", 227, 200, true, false, 2.0, true, false, false},
      {"243 already expired", 243, 200, false, false, -10.0, false, true, true},
      {"243 expiring exactly 5 s from now keeps its ack", 243, 200, false, false, 5.0, false, false, true},
      {"urgent fire-and-forget stays fire-and-forget", 227, 300, false, true, std::nullopt, false, true, true},
      {"urgent fire-and-forget asked a response too", 242, 300, true, true, std::nullopt, true, false, false},
      {"another command: untouched", 100, 300, false, false, 1.0, false, false, false},
      {"another command keeps its flags", 228, 200, true, true, std::nullopt, true, true, false},
  };
  for (const ReliabilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    HVXSendParameters p;
    p.setCommand(c.command);
    p.setPriority(c.priority);
    p.setWantsResponse(c.wantsResponse);
    p.setFireAndForget(c.fireAndForget);
    // A row without an expiry leaves the date unset, which is not the same as a date already past:
    // -10 s still counts as expiring soon.
    if (c.expiresIn) p.setExpirationDate(hvx::Date{kNow + *c.expiresIn});
    // The rules rewrite the flags in p itself, so the two flag checks below must come after this
    // call.
    const bool ack = applyReliabilityRules(p, kNow);
    EXPECT_EQ(p.wantsResponse(), c.wantsResponseAfter);
    EXPECT_EQ(p.fireAndForget(), c.fireAndForgetAfter);
    EXPECT_EQ(ack, c.ackZero);

    // The builder gets fresh parameters because p has already been changed by the rules. This
    // shows that the builder applies the rules by itself; passing p again would hide a builder
    // that skipped them.
    HVXSendParameters built = HVXSendParameters();
    built.setCommand(c.command);
    built.setPriority(c.priority);
    built.setWantsResponse(c.wantsResponse);
    built.setFireAndForget(c.fireAndForget);
    if (c.expiresIn) built.setExpirationDate(hvx::Date{kNow + *c.expiresIn});
    const hvx::delivery::RemoteMessageDictionary message = buildRemoteMessageDictionary(built, std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(message.dictionary);
    // A missing key reads as nullopt, so a row without ackZero fails on an ack of any value, not
    // only on 0.
    EXPECT_EQ(Value(*message.dictionary).get<int64_t>("ack"), c.ackZero ? std::optional<int64_t>(0) : std::nullopt);
    EXPECT_EQ(Value(*message.dictionary).get<int64_t>(HVXCommandKey), c.command);
  }
}

// The same count and seed give the same bytes on each run, which keeps the gzip lengths found
// below repeatable. The cast keeps the low 8 bits of each 64-bit number.
hvx::Data randomBytes(size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  hvx::Data bytes(count);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Random bytes (which gzip cannot shrink) followed by zeros (which it all but removes): each
// zero added moves the gzip length towards the input's, so some count of zeros makes the gzip
// output exactly as long as the input and some other one byte shorter.
std::optional<hvx::Data> inputWhoseGzipIsShorterBy(int64_t saved) {
  const hvx::Data head = randomBytes(300, 7);
  // Inputs of 300 to 699 bytes are tried, and the first one that saves exactly the wanted number
  // of bytes is returned.
  for (size_t zeros = 0; zeros < 400; ++zeros) {
    hvx::Data input = head;
    input.resize(head.size() + zeros, 0);
    std::optional<hvx::Data> gzip = hvx::gzip::compress(input);
    // Both sizes are made signed before subtracting, because gzip output can be longer than its
    // input; an unsigned difference would wrap round to a huge number.
    if (gzip && static_cast<int64_t>(input.size()) - static_cast<int64_t>(gzip->size()) == saved) return input;
  }
  return std::nullopt;
}

TEST(SendPayloadShapingTest, GzipIsUsedOnlyWhenStrictlyShorter) {
  const std::optional<hvx::Data> equal = inputWhoseGzipIsShorterBy(0);
  const std::optional<hvx::Data> oneShorter = inputWhoseGzipIsShorterBy(1);
  // This has to stop the test, since the table below dereferences both optionals.
  ASSERT_TRUE(equal && oneShorter) << "no input found at the boundary";

  struct Case {
    const char* name;
    hvx::Data data;
    // The first flag is what the caller permits, the second what must be recorded in the
    // parameters after shaping.
    bool compressPayload;
    bool compressed;
  };
  const Case cases[] = {
      {"same length: uncompressed", *equal, true, false},
      {"one byte shorter: compressed", *oneShorter, true, true},
      {"compression not allowed", *oneShorter, false, false},
      {"incompressible", randomBytes(2000, 3), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXSendParameters p;
    p.setData(c.data);
    p.setCompressPayload(c.compressPayload);
    // Shaping also writes the compressed flag back into p, so it is read from there and not from
    // the result.
    const hvx::delivery::ShapedPayload shaped = shapeSendPayload(p);
    EXPECT_EQ(p.compressed(), c.compressed);
    ASSERT_TRUE(shaped.data);
    if (c.compressed) {
      EXPECT_EQ(shaped.data, hvx::gzip::compress(c.data));
    } else {
      EXPECT_EQ(*shaped.data, c.data) << "the uncompressed bytes go out";
    }
    // The total counts the bytes that go out, after any compression, not the bytes the caller set.
    EXPECT_EQ(shaped.totalSize, shaped.data->size());
  }
}

// Both forms have to survive shaping: the original stays readable as the uncompressed data while
// the gzip form becomes the data, and only the latter counts towards the total.
TEST(SendPayloadShapingTest, ProtobufKeepsItsUncompressedBytesBesideTheGzipForm) {
  HVXSendParameters p;
  // The parentheses give 4000 copies of one byte, which gzip shortens by far, so the
  // strictly-shorter rule is met.
  const hvx::Data original(4000, 'p');
  p.setProtobuf(HVXProtobuf(original, 7, false).dictionaryRepresentation());
  p.setCompressPayload(true);
  const hvx::delivery::ShapedPayload shaped = shapeSendPayload(p);
  ASSERT_TRUE(shaped.protobuf);
  EXPECT_TRUE(p.compressed());
  EXPECT_EQ(shaped.protobuf->uncompressedData(), original);
  EXPECT_EQ(shaped.protobuf->data(), hvx::gzip::compress(original));
  EXPECT_EQ(shaped.totalSize, shaped.protobuf->data()->size());
}

// A message dictionary takes precedence over data already set: the bytes 1, 2, 3 do not go out. A
// dictionary with the resource transfer keys is not encoded at all; its path and metadata move
// into the parameters.
TEST(SendPayloadShapingTest, MessageDictionaryIsEncodedAndResourceTransferSendsNoData) {
  HVXSendParameters encoded;
  encoded.setData(hvx::Data{1, 2, 3});
  encoded.setMessage(ValueDictionary{{"k", Value("v")}});
  EXPECT_EQ(shapeSendPayload(encoded).data, QJEncodeDictionary(ValueDictionary{{"k", Value("v")}}));

  HVXSendParameters resource;
  resource.setMessage(ValueDictionary{{std::string(HVXMessageResourceTransferURLKey), Value("/tmp/file")},
                                      {std::string(HVXMessageResourceTransferMetadataKey), Value(ValueDictionary{{"m", Value(int64_t{1})}})}});
  const hvx::delivery::ShapedPayload shaped = shapeSendPayload(resource);
  EXPECT_FALSE(shaped.data);
  EXPECT_EQ(shaped.totalSize, 0u);
  EXPECT_EQ(resource.resourcePath(), "/tmp/file");
  EXPECT_EQ(resource.resourceMetadata(), (ValueDictionary{{"m", Value(int64_t{1})}}));
}

TEST(SendSizeTest, LimitsAtEachPriorityAndTheBypass) {
  struct Case {
    uint64_t size;
    int64_t priority;
    bool bypass;
    SendSizeVerdict verdict;
  };
  // The limits are 5 x 1024 x 1024 = 5242880 bytes for each priority and 1024 x 1024 = 1048576 for
  // priority 300, and a payload of exactly the limit fits. The general limit takes precedence:
  // 5242881 bytes at 300 is tooBig, not tooBigForUrgent. The bypass lifts both.
  const Case cases[] = {
      {5242880, 200, false, SendSizeVerdict::fits},
      {5242881, 200, false, SendSizeVerdict::tooBig},
      {5242881, 100, false, SendSizeVerdict::tooBig},
      {1048576, 300, false, SendSizeVerdict::fits},
      {1048577, 300, false, SendSizeVerdict::tooBigForUrgent},
      {1048577, 200, false, SendSizeVerdict::fits},
      {5242881, 300, false, SendSizeVerdict::tooBig},
      {5242881, 200, true, SendSizeVerdict::fits},
      {1048577, 300, true, SendSizeVerdict::fits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " at " << c.priority << (c.bypass ? " bypassed" : ""));
    EXPECT_EQ(checkSendSize(c.size, c.priority, c.bypass), c.verdict);
  }
}

TEST(RemoteMessageDictionaryTest, BulkedPayloadAppendsANonEmptyMessageAndIsRefusedWhenAskedToBeEncrypted) {
  const Value::Array list{Value(ValueDictionary{{"a", Value(int64_t{1})}})};
  struct Case {
    const char* name;
    std::optional<ValueDictionary> message;
    bool encrypt;
    bool withDataToEncrypt;
    int64_t refused;
    size_t elements;
  };
  // The list has one element, so a count of 1 shows that an empty message added nothing and 2 that
  // a message was appended. Either the encryption flag or data to encrypt is enough for refusal
  // with code 3.
  const Case cases[] = {
      {"empty message: the list alone", ValueDictionary{}, false, false, 0, 1},
      {"a message becomes the last element", ValueDictionary{{"b", Value(int64_t{2})}}, false, false, 0, 2},
      {"encryption asked", std::nullopt, true, false, 3, 0},
      {"data to encrypt given", std::nullopt, false, true, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXSendParameters p;
    p.setCommand(int64_t{227});
    p.setBulkedPayload(list);
    p.setMessage(c.message);
    p.setEncryptPayload(c.encrypt);
    if (c.withDataToEncrypt) p.setDataToEncrypt(hvx::Data{9});
    const hvx::delivery::RemoteMessageDictionary built = buildRemoteMessageDictionary(p, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(built.refusedCode, c.refused);
    if (c.refused) {
      // A refusal comes without a dictionary, so the remaining checks, which dereference it, are
      // skipped.
      EXPECT_FALSE(built.dictionary);
      continue;
    }
    ASSERT_TRUE(built.dictionary);
    const Value message(*built.dictionary);
    EXPECT_EQ(message.get<bool>(HVXIsBulkedPayloadKey), true);
    std::optional<hvx::Data> bytes = message.get<hvx::Data>(HVXBulkedPayloadKey);
    ASSERT_TRUE(bytes);
    // The bulked payload is stored as encoded bytes and not as an array value, so it must be
    // decoded before its elements can be counted.
    std::optional<Value::Array> decoded = QJDecodeArray(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), c.elements);
    EXPECT_FALSE(message.find(HVXPayloadKey));
  }
}

TEST(RemoteMessageDictionaryTest, PayloadGoesToTheKeyOrToTheDataToEncryptAndAUUIDIsMade) {
  HVXSendParameters plain;
  plain.setCommand(int64_t{100});
  const hvx::Data payload{1, 2, 3};
  auto built = buildRemoteMessageDictionary(plain, payload, std::nullopt, kNow);
  ASSERT_TRUE(built.dictionary);
  EXPECT_EQ(Value(*built.dictionary).get<hvx::Data>(HVXPayloadKey), payload);
  EXPECT_FALSE(plain.dataToEncrypt());
  // The builder stores the UUID it makes in the caller's parameters, as 16 raw bytes and not as
  // text.
  ASSERT_TRUE(plain.messageUUID());
  EXPECT_EQ(plain.messageUUID()->size(), 16u);

  HVXSendParameters sealed;
  sealed.setCommand(int64_t{100});
  // With encryption on, the payload must stay out of the dictionary, where it would travel
  // unsealed; it is put in the parameters' data to encrypt, over the 7, 7 set here.
  sealed.setEncryptPayload(true);
  sealed.setDataToEncrypt(hvx::Data{7, 7});
  const hvx::Data uuid(16, 0xab);
  sealed.setMessageUUID(uuid);
  built = buildRemoteMessageDictionary(sealed, payload, std::nullopt, kNow);
  ASSERT_TRUE(built.dictionary);
  EXPECT_FALSE(Value(*built.dictionary).find(HVXPayloadKey));
  EXPECT_EQ(sealed.dataToEncrypt(), payload) << "the payload replaces the data to encrypt";
  EXPECT_EQ(sealed.messageUUID(), uuid) << "a given UUID stays";
}

}  // namespace
