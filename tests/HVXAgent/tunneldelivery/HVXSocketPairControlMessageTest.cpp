/*
 * Checks how control and envelope kinds of socket-pair messages are written to bytes and read
 * back. The golden-byte test pins the output of underlyingData(), so an encoder and decoder that
 * changed together would still be caught. The round-trip tests pass frames to messageWithData()
 * and look at the class, fields and answered properties of the result. The decoding test gives it
 * broken frames, mostly built by hand, and expects a null pointer. The helpers keep no state, so
 * the tests do not depend on their order.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"

namespace {

// Taking ints lets character literals, values above 127 and a uint8_t command share one brace
// list. Each is cut to its low eight bits, so an entry of 300 would silently become 44.
hvx::Data controlMessageTestBytes(std::initializer_list<int> values) {
  hvx::Data out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A frame of `command` with `body`, its header announcing the body's length.
hvx::Data controlMessageTestFrame(uint8_t command, const hvx::Data& body) {
  hvx::Data out = controlMessageTestBytes({command, 0, 0, 0, 0, 0, 0, 0});
  const size_t length = body.size();
  // Big-endian: a 300-byte body (0x012C) is shifted by 24, 16, 8 and 0, which puts 0, 0, 1, 0x2C
  // in bytes 4 to 7. The eight header bytes are not counted.
  for (size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Ten property bits, 0x001 to 0x200. A property at 0x400 would need both this mask and the loop
// bound below raised, or these tests would not ask about it.
constexpr uint16_t kControlMessageTestAllProperties = 0x3ff;

// Asks about one property at a time and packs the yes answers into a mask. Comparing whole masks
// shows a property answered by mistake as well as one left out.
uint16_t controlMessageTestAnswered(const HVXSocketPairMessage& message) {
  uint16_t answered = 0;
  for (uint16_t bit = 1; bit <= 0x200; bit <<= 1) {
    if (message.answers(static_cast<HVXSocketPairProperty>(bit))) answered |= bit;
  }
  return answered;
}

// Builds an expected mask in the layout of controlMessageTestAnswered(), which works only while
// the enumerators are single bits.
uint16_t controlMessageTestBits(std::initializer_list<HVXSocketPairProperty> properties) {
  uint16_t bits = 0;
  for (auto p : properties) bits |= static_cast<uint16_t>(p);
  return bits;
}

}  // namespace

// The wire forms the other device reads, byte for byte (docs/formats.md, "Socket-pair messages").
TEST(SocketPairControlMessageGoldenBytes, EachAddedKind) {
  struct Case {
    const char* name;
    std::shared_ptr<HVXSocketPairMessage> message;
    hvx::Data expected;
  };
  // A field is a tag, a two-byte length and a value, except that tag 0x88 has a four-byte length.
  // The last header byte is the sum of the fields: 7 + 5 + 5 = 17 for the service map, 4 + 4 + 5 +
  // 7 + 5 + 6 = 31 for the OTR envelope. Field order is pinned too. Flag byte 5 is 0x01 for
  // encrypted plus 0x04 for file transfer.
  const std::vector<Case> cases = {
      {"handshake", std::make_shared<HVXSocketPairHandshake>(4),
       controlMessageTestBytes({4, 0, 0, 0, 0, 0, 0, 7, 0x12, 0, 4, 0, 0, 0, 4})},
      {"ack", std::make_shared<HVXSocketPairAckMessage>(0x01020304),
       controlMessageTestBytes({1, 0, 0, 0, 0, 0, 0, 7, 0x01, 0, 4, 1, 2, 3, 4})},
      {"expired ack", std::make_shared<HVXSocketPairExpiredAckMessage>(9),
       controlMessageTestBytes({37, 0, 0, 0, 0, 0, 0, 7, 0x01, 0, 4, 0, 0, 0, 9})},
      {"service map", std::make_shared<HVXSocketPairServiceMapMessage>(1, 0x0203, "ab"),
       controlMessageTestBytes({39, 0, 0, 0, 0, 0, 0, 17,    //
                                0x13, 0, 4, 0, 0, 0, 1,      // reason
                                0x14, 0, 2, 0x02, 0x03,      // mapped stream ID
                                0x15, 0, 2, 'a', 'b'})},     // service name
      {"public-key envelope", std::make_shared<HVXSocketPairEncryptedMessage>(controlMessageTestBytes({0xCC, 0xDD})),
       controlMessageTestBytes({5, 0, 0, 0, 0, 0, 0, 7, 0x88, 0, 0, 0, 2, 0xCC, 0xDD})},
      {"per-topic OTR envelope",
       std::make_shared<HVXSocketPairOTREncryptedMessage>(2, true, 0x0102, 300, 5, true, controlMessageTestBytes({0xEE})),
       controlMessageTestBytes({23, 0, 0, 0, 0, 0, 0, 31,   //
                                0x0E, 0, 1, 2,              // version
                                0x0F, 0, 1, 5,              // encrypted, file transfer
                                0x11, 0, 2, 0x01, 0x2C,     // priority 300
                                0x01, 0, 4, 0, 0, 0, 5,     // sequence number
                                0x02, 0, 2, 0x01, 0x02,     // stream ID
                                0x88, 0, 0, 0, 1, 0xEE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->underlyingData(), c.expected);
  }
}

// Every kind the reader knows comes back as its own class with its command, fields and the
// properties it answers; the ones it does not carry stay unanswered.
TEST(SocketPairControlMessageRoundTrip, EveryKindAnswersItsOwnProperties) {
  using P = HVXSocketPairProperty;
  const uint16_t sequenceOnly = controlMessageTestBits({P::kSequenceNumber});
  const uint16_t envelope = controlMessageTestBits({P::kSequenceNumber, P::kStreamID, P::kData});
  struct Case {
    std::shared_ptr<HVXSocketPairMessage> message;
    uint16_t answered;
    // Gets the decoded message as its base class, so a check on a kind's own fields must cast
    // first and test the cast for null.
    std::function<bool(const HVXSocketPairMessage&)> check;
  };
  // The expected mask follows the kind, not the presence of a value: the protobuf message has no
  // identifier, UUID or expiry date yet answers all ten properties, and the envelope with an empty
  // payload still answers kData. The values 0xFFFFFFFF and 65535 would expose a field stored or
  // read too narrowly.
  const std::vector<Case> cases = {
      {std::make_shared<HVXSocketPairHandshake>(4), 0,
       [](const HVXSocketPairMessage& m) {
         auto* h = dynamic_cast<const HVXSocketPairHandshake*>(&m);
         return h && h->versionNumber() == 4;
       }},
      {std::make_shared<HVXSocketPairAckMessage>(77), sequenceOnly,
       [](const HVXSocketPairMessage& m) {
         return dynamic_cast<const HVXSocketPairAckMessage*>(&m) && m.sequenceNumber() == 77;
       }},
      {std::make_shared<HVXSocketPairExpiredAckMessage>(0xFFFFFFFF), sequenceOnly,
       [](const HVXSocketPairMessage& m) {
         return dynamic_cast<const HVXSocketPairExpiredAckMessage*>(&m) && m.sequenceNumber() == 0xFFFFFFFF;
       }},
      {std::make_shared<HVXSocketPairServiceMapMessage>(2, 65535, "com.example.svc"), 0,
       [](const HVXSocketPairMessage& m) {
         auto* s = dynamic_cast<const HVXSocketPairServiceMapMessage*>(&m);
         return s && s->reason() == 2 && s->mappedStreamID() == 65535 && s->serviceName() == "com.example.svc";
       }},
      {std::make_shared<HVXSocketPairEncryptedMessage>(hvx::Data{}), controlMessageTestBits({P::kData}),
       [](const HVXSocketPairMessage& m) {
         return dynamic_cast<const HVXSocketPairEncryptedMessage*>(&m) && m.data().empty();
       }},
      {std::make_shared<HVXSocketPairOTREncryptedMessage>(1, false, 7, 200, 8, false, controlMessageTestBytes({1, 2})),
       envelope,
       [](const HVXSocketPairMessage& m) {
         auto* o = dynamic_cast<const HVXSocketPairOTREncryptedMessage*>(&m);
         return o && o->version() == 1 && !o->encrypted() && !o->fileXfer() && o->priority() == 200 &&
                o->streamID() == 7 && o->sequenceNumber() == 8 && o->data() == controlMessageTestBytes({1, 2});
       }},
      {std::make_shared<HVXSocketPairOTRMessage>(1, true, false, 3, 4, 100, 6, controlMessageTestBytes({9})), envelope,
       [](const HVXSocketPairMessage& m) {
         auto* o = dynamic_cast<const HVXSocketPairOTRMessage*>(&m);
         return o && o->encrypted() && o->protectionClass() == 3 && o->priority() == 100;
       }},
      {std::make_shared<HVXSocketPairTextMessage>(1, 2, true, true, true, "r", "u", controlMessageTestBytes({3}), 5.0),
       kControlMessageTestAllProperties,
       [](const HVXSocketPairMessage& m) { return m.wantsAppAck() && m.expiryDate() == 5.0; }},
      {std::make_shared<HVXSocketPairProtobufMessage>(1, 2, false, false, false, std::nullopt, std::nullopt,
                                                      std::nullopt, HVXProtobuf(controlMessageTestBytes({4}), 12, true)),
       kControlMessageTestAllProperties,
       [](const HVXSocketPairMessage& m) {
         auto* p = dynamic_cast<const HVXSocketPairProtobufMessage*>(&m);
         return p && p->type() == 12 && p->isResponse();
       }},
      {std::make_shared<HVXSocketPairAppAckMessage>(3, 4, "id"),
       controlMessageTestBits({P::kSequenceNumber, P::kStreamID, P::kTopic, P::kPeerResponseIdentifier}),
       [](const HVXSocketPairMessage& m) { return m.peerResponseIdentifier() == "id"; }},
      {std::make_shared<HVXSocketPairFragmentedMessage>(1, 0, 2, controlMessageTestBytes({5})), 0,
       [](const HVXSocketPairMessage& m) { return dynamic_cast<const HVXSocketPairFragmentedMessage*>(&m) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.message->command()));
    auto decoded = HVXSocketPairMessage::messageWithData(c.message->underlyingData());
    // Must stop the test on null, because the checks below dereference the result.
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->command(), c.message->command());
    EXPECT_EQ(controlMessageTestAnswered(*decoded), c.answered);
    EXPECT_TRUE(c.check(*decoded));
    // Comparing bytes also reaches fields that a case's own check leaves out, such as the
    // fragment's index and count.
    EXPECT_EQ(decoded->underlyingData(), c.message->underlyingData());
  }
}

// A control kind passes over shared fields it does not carry instead of taking them in.
TEST(SocketPairControlMessageRoundTrip, AckIgnoresAPayloadItDoesNotCarry) {
  // The body holds sequence number 3, a one-byte payload 0xAB and a field with tag 0x30. All three
  // are well formed and fill the announced 17 bytes, so the extra fields are the only thing under
  // test.
  auto decoded = HVXSocketPairMessage::messageWithData(controlMessageTestFrame(
      1, controlMessageTestBytes({0x01, 0, 4, 0, 0, 0, 3, 0x88, 0, 0, 0, 1, 0xAB, 0x30, 0, 1, 9})));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->sequenceNumber(), 3u);
  EXPECT_TRUE(decoded->data().empty());
}

TEST(SocketPairControlMessageDecoding, RefusesMalformedAddedKinds) {
  struct Case {
    const char* name;
    hvx::Data frame;
  };
  // Starting from a valid ack leaves the length as the only fault: the header announces 7 body
  // bytes, while the two copies carry 6 and 8.
  const hvx::Data ack = HVXSocketPairAckMessage(1).underlyingData();
  hvx::Data shortBody = ack;
  shortBody.pop_back();
  hvx::Data longBody = ack;
  longBody.push_back(0);
  // From the third case on the header length matches the body, so the refusal has to come from the
  // fields. The repeated handshake version is 4 both times, which shows that repetition alone is
  // refused, not just a conflict. The 4-byte priority holds 300, which would fit in two bytes, so
  // its length is refused and not its value.
  const std::vector<Case> cases = {
      {"body shorter than announced", shortBody},
      {"body longer than announced", longBody},
      {"handshake version runs past the body", controlMessageTestFrame(4, controlMessageTestBytes({0x12, 0, 4, 0, 0}))},
      {"envelope payload runs past the body",
       controlMessageTestFrame(5, controlMessageTestBytes({0x88, 0, 0, 0, 9, 1, 2}))},
      {"handshake without a version", controlMessageTestFrame(4, {})},
      {"ack without a sequence number", controlMessageTestFrame(1, {})},
      {"expired ack without a sequence number", controlMessageTestFrame(37, controlMessageTestBytes({0x02, 0, 2, 0, 1}))},
      {"service map without a name",
       controlMessageTestFrame(39, controlMessageTestBytes({0x13, 0, 4, 0, 0, 0, 1, 0x14, 0, 2, 0, 1}))},
      {"service map without a stream ID",
       controlMessageTestFrame(39, controlMessageTestBytes({0x13, 0, 4, 0, 0, 0, 1, 0x15, 0, 1, 'a'}))},
      {"service map with an empty name",
       controlMessageTestFrame(39, controlMessageTestBytes({0x13, 0, 4, 0, 0, 0, 1, 0x14, 0, 2, 0, 1, 0x15, 0, 0}))},
      {"public-key envelope without a payload", controlMessageTestFrame(5, {})},
      {"OTR envelope without a version", controlMessageTestFrame(23, controlMessageTestBytes({0x88, 0, 0, 0, 0}))},
      {"OTR envelope without a payload", controlMessageTestFrame(23, controlMessageTestBytes({0x0E, 0, 1, 1}))},
      {"ack sequence number repeated",
       controlMessageTestFrame(1, controlMessageTestBytes({0x01, 0, 4, 0, 0, 0, 1, 0x01, 0, 4, 0, 0, 0, 2}))},
      {"handshake version repeated",
       controlMessageTestFrame(4, controlMessageTestBytes({0x12, 0, 4, 0, 0, 0, 4, 0x12, 0, 4, 0, 0, 0, 4}))},
      {"handshake version of 8 bytes",
       controlMessageTestFrame(4, controlMessageTestBytes({0x12, 0, 8, 0, 0, 0, 0, 0, 0, 0, 4}))},
      {"mapped stream ID of 4 bytes",
       controlMessageTestFrame(39, controlMessageTestBytes({0x13, 0, 4, 0, 0, 0, 1, 0x14, 0, 4, 0, 0, 0, 1, 0x15, 0, 1,
                                                            'a'}))},
      {"OTR envelope priority of 4 bytes",
       controlMessageTestFrame(23, controlMessageTestBytes({0x0E, 0, 1, 1, 0x11, 0, 4, 0, 0, 1, 0x2C, 0x88, 0, 0, 0, 0}))},
      {"OTR envelope version of 2 bytes",
       controlMessageTestFrame(23, controlMessageTestBytes({0x0E, 0, 2, 0, 1, 0x88, 0, 0, 0, 0}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each cause gives the same null pointer, so the result does not tell which rule fired. A new
    // case should therefore break just one rule.
    EXPECT_EQ(HVXSocketPairMessage::messageWithData(c.frame), nullptr);
  }
}
