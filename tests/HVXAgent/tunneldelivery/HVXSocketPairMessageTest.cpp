#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"

namespace {

hvx::Data socketPairTestBytes(std::initializer_list<int> values) {
  hvx::Data out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Byte i is i * 7 + 3 modulo 256, so neighbouring bytes differ and lost, shifted or swapped data
// shows up in a comparison. The pattern repeats every 256 bytes; a piece starting at byte 8000
// begins with 195, while the first begins with 3.
hvx::Data socketPairTestPayload(size_t size) {
  hvx::Data out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

// The result is null when the reader refuses the bytes, so callers assert on it before using it.
std::shared_ptr<HVXSocketPairMessage> socketPairRoundTrip(const HVXSocketPairMessage& message) {
  return HVXSocketPairMessage::messageWithData(message.underlyingData());
}

}  // namespace

// The wire form other devices read: pinned byte for byte (docs/formats.md, "Socket-pair messages").
TEST(SocketPairMessageGoldenBytes, TextMessageWithEveryField) {
  HVXSocketPairTextMessage message(0x01020304, 0x0506, true, false, true, std::string("r"), std::string("U"),
                                   socketPairTestBytes({0xAA, 0xBB}), 1.0);
  // The body length is 7 + 5 + 4 + 4 + 4 + 11 + 7 = 42. The flag byte is 0x01 plus 0x04; the
  // app-ack request is passed as false and adds nothing. The expiry date is the big-endian IEEE
  // 754 double, where 1.0 is 3F F0 followed by six zeros.
  const hvx::Data expected = socketPairTestBytes({
      27, 0, 0, 0, 0, 0, 0, 42,                    // header: command 27, flags, reserved, body length 42
      0x01, 0, 4, 0x01, 0x02, 0x03, 0x04,          // sequence number
      0x02, 0, 2, 0x05, 0x06,                      // stream ID
      0x04, 0, 1, 0x05,                            // flags: expects peer response, compressed
      0x05, 0, 1, 'r',                             // peer-response identifier
      0x06, 0, 1, 'U',                             // message UUID
      0x07, 0, 8, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,    // expiry date 1.0
      0x88, 0, 0, 0, 2, 0xAA, 0xBB,                // payload, long form
  });
  EXPECT_EQ(message.underlyingData(), expected);
  // The whole message may be passed, not just its header. The result is the body length alone, 42
  // of the 50 bytes.
  EXPECT_EQ(HVXSocketPairMessage::dataLengthFromHeaderData(expected), 42u);
}

TEST(SocketPairMessageGoldenBytes, FragmentAppAckAndOTR) {
  // The arguments are fragmented-message ID, index and count, in the order they are written. Three
  // 7-byte fields and a 6-byte payload field give the body length of 27.
  HVXSocketPairFragmentedMessage fragment(7, 1, 3, socketPairTestBytes({0x10}));
  EXPECT_EQ(fragment.underlyingData(), socketPairTestBytes({21, 0, 0, 0, 0, 0, 0, 27,  //
                                                            0x0B, 0, 4, 0, 0, 0, 7,    // fragmented-message ID
                                                            0x0C, 0, 4, 0, 0, 0, 1,    // index
                                                            0x0D, 0, 4, 0, 0, 0, 3,    // count
                                                            0x88, 0, 0, 0, 1, 0x10}));
  HVXSocketPairAppAckMessage ack(9, 2, std::nullopt);
  // An identifier that is not set is left out altogether instead of being written with length
  // zero, so the body is just 7 + 5 = 12 bytes.
  EXPECT_EQ(ack.underlyingData(), socketPairTestBytes({7, 0, 0, 0, 0, 0, 0, 12,  //
                                                       0x01, 0, 4, 0, 0, 0, 9, 0x02, 0, 2, 0, 2}));
  // The constructor takes the stream ID before the priority and sequence number, but the wire has
  // priority, sequence number, stream ID. Distinct values (0x0102, 200, 5) make a mix-up visible.
  // Flag byte 3 is 0x01 for encrypted plus 0x02 for should encrypt.
  HVXSocketPairOTRMessage otr(1, true, true, 2, 0x0102, 200, 5, socketPairTestBytes({0xEE}));
  EXPECT_EQ(otr.underlyingData(), socketPairTestBytes({24, 0, 0, 0, 0, 0, 0, 38,  //
                                                       0x0E, 0, 1, 1,              // version
                                                       0x0F, 0, 1, 3,              // encrypted, should encrypt
                                                       0x10, 0, 4, 0, 0, 0, 2,     // protection class
                                                       0x11, 0, 2, 0, 200,         // priority
                                                       0x01, 0, 4, 0, 0, 0, 5,     // sequence number
                                                       0x02, 0, 2, 0x01, 0x02,     // stream ID
                                                       0x88, 0, 0, 0, 1, 0xEE}));
}

// Every payload kind decodes to its own class with every field intact.
TEST(SocketPairMessageRoundTrip, EveryPayloadKindKeepsItsClassAndFields) {
  struct Case {
    uint8_t command;
    std::function<std::shared_ptr<HVXSocketPairMessage>()> make;
    std::function<bool(const HVXSocketPairMessage&)> isKind;
  };
// Builds one table row from a class name: its command, a factory and a class test. It works for
// kinds whose constructor takes these nine arguments, so kinds with another constructor are tested
// separately. The 300-byte payload needs more than one length byte, and 800000000.5 is exact in a
// double, so it can be compared for equality.
#define HVX_SOCKET_PAIR_TEST_KIND(Kind)                                                                            \
  Case {                                                                                                           \
    Kind::kCommand,                                                                                                \
        [] {                                                                                                       \
          return std::make_shared<Kind>(77, 12, true, true, false, std::string("peer"), std::string("uuid"),     \
                                        socketPairTestPayload(300), 800000000.5);                                  \
        },                                                                                                         \
        [](const HVXSocketPairMessage& m) { return dynamic_cast<const Kind*>(&m) != nullptr; }                   \
  }
  const Case cases[] = {
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairDataMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairDictionaryMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSessionInvitationMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSessionAcceptMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSessionDeclineMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSessionCancelMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSessionMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSessionEndMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSTextMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSTextDownloadMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSOutgoing),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSDownloadOutgoing),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSDeliveryReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSReadReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSMSFailure),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairProxyOutgoingNuvoMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairProxyIncomingNuvoMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairTextMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairDeliveryReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairReadReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairAttachmentMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairPlayedReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairSavedReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairReflectedDeliveryReceipt),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairGenericCommandMessage),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairGenericGroupMessageCommand),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairLocationShareOfferCommand),
      HVX_SOCKET_PAIR_TEST_KIND(HVXSocketPairErrorMessage),
  };
#undef HVX_SOCKET_PAIR_TEST_KIND
  for (const Case& c : cases) {
    // Without the cast the uint8_t command would be printed as a character instead of a number.
    SCOPED_TRACE(static_cast<int>(c.command));
    auto sent = c.make();
    auto got = socketPairRoundTrip(*sent);
    // Stops before the dereferences below if the frame was refused. Later kinds in the table are
    // then not run.
    ASSERT_TRUE(got);
    EXPECT_TRUE(c.isKind(*got));
    EXPECT_EQ(got->command(), c.command);
    EXPECT_EQ(got->sequenceNumber(), 77u);
    EXPECT_EQ(got->streamID(), 12u);
    EXPECT_TRUE(got->expectsPeerResponse());
    EXPECT_TRUE(got->wantsAppAck());
    EXPECT_FALSE(got->compressed());
    EXPECT_EQ(got->peerResponseIdentifier(), std::optional<std::string>("peer"));
    EXPECT_EQ(got->messageUUID(), std::optional<std::string>("uuid"));
    EXPECT_EQ(got->data(), socketPairTestPayload(300));
    EXPECT_EQ(got->expiryDate(), std::optional<double>(800000000.5));
    EXPECT_EQ(got->underlyingData(), sent->underlyingData());
  }
}

TEST(SocketPairMessageRoundTrip, ProtobufAppAckOTRAndTopic) {
  // A negative type shows that the sign survives the trip.
  HVXProtobuf protobuf(socketPairTestBytes({1, 2, 3}), -5, true);
  HVXSocketPairProtobufMessage proto(3, 4, false, true, true, std::nullopt, std::string("u"), std::nullopt, protobuf);
  // The cast gives null both for a refused frame and for a message of another class, so one
  // assertion covers the two.
  auto gotProto = std::dynamic_pointer_cast<HVXSocketPairProtobufMessage>(socketPairRoundTrip(proto));
  ASSERT_TRUE(gotProto);
  EXPECT_EQ(gotProto->protobuf(), protobuf);
  EXPECT_TRUE(gotProto->compressed());
  EXPECT_FALSE(gotProto->expiryDate());

  // A protobuf without bytes stays without bytes, not empty bytes.
  HVXSocketPairProtobufMessage empty(3, 4, false, false, false, std::nullopt, std::nullopt, std::nullopt,
                                     HVXProtobuf(std::nullopt, 2, false));
  auto gotEmpty = std::dynamic_pointer_cast<HVXSocketPairProtobufMessage>(socketPairRoundTrip(empty));
  ASSERT_TRUE(gotEmpty);
  EXPECT_FALSE(gotEmpty->protobuf().data());

  HVXSocketPairAppAckMessage ack(0xFFFFFFFF, 0xFFFF, std::string("p"));
  auto gotAck = std::dynamic_pointer_cast<HVXSocketPairAppAckMessage>(socketPairRoundTrip(ack));
  ASSERT_TRUE(gotAck);
  EXPECT_EQ(gotAck->sequenceNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(gotAck->peerResponseIdentifier(), std::optional<std::string>("p"));

  // The payload of 70000 bytes (0x011170) needs a third length byte, which the four-byte length of
  // tag 0x88 provides. The topic is expected back because the dynamic-service flag is set before
  // encoding; the last block of this test leaves that flag off.
  HVXSocketPairOTRMessage otr(1, false, true, 3, 9, 300, 11, socketPairTestPayload(70000));
  otr.setTopic(std::string("com.vexlo.topic"));
  otr.setUseDynamicServiceName(true);
  auto gotOTR = std::dynamic_pointer_cast<HVXSocketPairOTRMessage>(socketPairRoundTrip(otr));
  ASSERT_TRUE(gotOTR);
  EXPECT_EQ(gotOTR->version(), 1);
  EXPECT_FALSE(gotOTR->encrypted());
  EXPECT_TRUE(gotOTR->shouldEncrypt());
  EXPECT_EQ(gotOTR->protectionClass(), 3u);
  EXPECT_EQ(gotOTR->priority(), 300);
  EXPECT_EQ(gotOTR->data().size(), 70000u);  // beyond a 16-bit length
  EXPECT_EQ(gotOTR->topic(), std::optional<std::string>("com.vexlo.topic"));

  // Without the dynamic-service flag the topic stays local.
  HVXSocketPairDataMessage local(1, 1, false, false, false, std::nullopt, std::nullopt, {}, std::nullopt);
  local.setTopic(std::string("t"));
  auto gotLocal = socketPairRoundTrip(local);
  ASSERT_TRUE(gotLocal);
  EXPECT_FALSE(gotLocal->topic());
}

// What a peer sends that no kind accepts: none, never a partly read message.
TEST(SocketPairMessageDecoding, RefusesMalformedFrames) {
  const hvx::Data good = HVXSocketPairAppAckMessage(1, 2, std::nullopt).underlyingData();
  struct Case {
    const char* name;
    hvx::Data bytes;
  };
  // Writes only the lowest length byte, so it suits bodies of up to 255 bytes. A longer one would
  // get a header that disagrees with its body.
  auto withBody = [](uint8_t command, hvx::Data body) {
    hvx::Data out = {command, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // The first three cases break the frame length; the others have a matching header and fail on
  // their content. A field header is three bytes, or five for tag 0x88, so the cut ones stop too
  // early. Fragment indexes start at 0, so with a count of 2 only 0 and 1 are valid, and a count
  // of 0 leaves no valid index. The count 0x1001 is 4097, already too many.
  const Case cases[] = {
      {"shorter than a header", socketPairTestBytes({7, 0, 0, 0})},
      {"body shorter than announced", hvx::Data(good.begin(), good.end() - 1)},
      {"bytes after the body", [&] { hvx::Data d = good; d.push_back(0); return d; }()},
      {"command without a kind", withBody(1, {})},
      {"resource transfer without its type", withBody(22, {})},
      {"command 255", withBody(255, {})},
      {"field runs past the body", withBody(7, socketPairTestBytes({0x01, 0, 9, 1}))},
      {"field header cut", withBody(7, socketPairTestBytes({0x01, 0}))},
      {"long field header cut", withBody(0, socketPairTestBytes({0x88, 0, 0}))},
      {"sequence number of 3 bytes", withBody(7, socketPairTestBytes({0x01, 0, 3, 1, 2, 3}))},
      {"repeated field", withBody(7, socketPairTestBytes({0x02, 0, 2, 0, 1, 0x02, 0, 2, 0, 1}))},
      {"fragment without index", withBody(21, socketPairTestBytes({0x0B, 0, 4, 0, 0, 0, 1, 0x0D, 0, 4, 0, 0, 0, 2}))},
      {"fragment index equal to count",
       withBody(21, socketPairTestBytes({0x0B, 0, 4, 0, 0, 0, 1, 0x0C, 0, 4, 0, 0, 0, 2, 0x0D, 0, 4, 0, 0, 0, 2}))},
      {"fragment count 0",
       withBody(21, socketPairTestBytes({0x0B, 0, 4, 0, 0, 0, 1, 0x0C, 0, 4, 0, 0, 0, 0, 0x0D, 0, 4, 0, 0, 0, 0}))},
      {"fragment count above the bound",
       withBody(21, socketPairTestBytes({0x0B, 0, 4, 0, 0, 0, 1, 0x0C, 0, 4, 0, 0, 0, 0, 0x0D, 0, 4, 0, 0, 0x10, 0x01}))},
      {"protobuf response flag 2", withBody(3, socketPairTestBytes({0x0A, 0, 1, 2}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(HVXSocketPairMessage::messageWithData(c.bytes));
  }
  // A field of a later version is passed over; an empty body is a message of zero fields.
  auto later = HVXSocketPairMessage::messageWithData(withBody(7, socketPairTestBytes({0x7F, 0, 1, 9, 0x01, 0, 4, 0, 0, 0, 4})));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->sequenceNumber(), 4u);
  EXPECT_TRUE(HVXSocketPairMessage::messageWithData(withBody(0, {})));
}

TEST(SocketPairMessageDecoding, HeaderAndBodyGivenApart) {
  const hvx::Data bytes = HVXSocketPairAppAckMessage(3, 4, std::nullopt).underlyingData();
  std::span<const uint8_t> all(bytes);
  // The app ack has an 8-byte header and a 12-byte body. Splitting at 7 loses no bytes but is
  // refused, since the header must be complete by itself. Starting the body at 9 leaves 11 of the
  // 12 announced bytes.
  EXPECT_TRUE(HVXSocketPairMessage::messageWithHeaderDataData(all.first(8), all.subspan(8)));
  EXPECT_FALSE(HVXSocketPairMessage::messageWithHeaderDataData(all.first(7), all.subspan(7)));
  EXPECT_FALSE(HVXSocketPairMessage::messageWithHeaderDataData(all.first(8), all.subspan(9)));
  // A short header gives 0, the same value as an empty body, so the result alone cannot tell a
  // caller which of the two it was.
  EXPECT_EQ(HVXSocketPairMessage::dataLengthFromHeaderData(all.first(7)), 0u);
}

// The length a message counts without encoding is its encoding's, whichever fields it carries:
// a topic that travels, text cut at 65535 bytes, long payloads and the start of a file.
TEST(SocketPairMessageLength, CountedAsEncoded) {
  auto text = std::make_shared<HVXSocketPairTextMessage>(1, 2, false, true, false, std::string("peer"),
                                                         std::string("uuid"), socketPairTestPayload(70000),
                                                         std::nullopt);
  text->setTopic(std::string(70000, 't'));
  text->setUseDynamicServiceName(true);
  auto start = std::make_shared<HVXSocketPairResourceTransferMessage>(
      platform::kResourceTransferTypeStart, 9, 3, std::string("file"), 0, socketPairTestPayload(4000));
  start->setStartFields(123456, socketPairTestPayload(50));
  start->setFlags(true, false, std::string("response"));
  const std::shared_ptr<HVXSocketPairMessage> cases[] = {
      text,
      start,
      std::make_shared<HVXSocketPairOTREncryptedMessage>(1, false, 7, 200, 9, true, start->underlyingData()),
      std::make_shared<HVXSocketPairOTRMessage>(1, true, true, 2, 0x0102, 200, 5, socketPairTestPayload(0)),
      std::make_shared<HVXSocketPairAppAckMessage>(3, 4, std::nullopt),
  };
  for (const auto& message : cases) {
    SCOPED_TRACE(static_cast<int>(message->command()));
    EXPECT_EQ(message->underlyingDataLength(), message->underlyingData().size());
  }
}

TEST(SocketPairFragments, SplitAtTheFragmentSize) {
  const hvx::Data bytes = socketPairTestPayload(16000);
  struct Case {
    size_t length;
    uint32_t size;
    size_t expectedCount;
    size_t lastLength;
  };
  // The size limits the data in a piece, not its encoded length. 8001 bytes at 8000 give two
  // pieces, the last with 1 byte, while 16000 divide evenly with no empty piece at the end. A size
  // of 0 or an empty input gives an empty list. The final check asks for 16000 one-byte pieces and
  // gets none.
  const Case cases[] = {{8000, 8000, 1, 8000}, {8001, 8000, 2, 1}, {16000, 8000, 2, 8000}, {1, 8000, 1, 1},
                        {5, 0, 0, 0},          {0, 8000, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto fragments = HVXSocketPairFragmentedMessage::
        createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(
            std::span<const uint8_t>(bytes).first(c.length), 4, c.size);
    ASSERT_EQ(fragments.size(), c.expectedCount);
    for (size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i]->fragmentIndex(), i);
      EXPECT_EQ(fragments[i]->totalFragmentCount(), c.expectedCount);
      EXPECT_EQ(fragments[i]->fragmentedMessageID(), 4u);
    }
    if (!fragments.empty()) {
      EXPECT_EQ(fragments.back()->data().size(), c.lastLength);
    }
  }
  // More pieces than a peer would accept are not made.
  EXPECT_TRUE(HVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(
                  bytes, 1, 1)
                  .empty());
}

TEST(SocketPairFragments, ReassemblyNeedsOneCompleteSet) {
  // Encoding adds a header and fields to the 20000 payload bytes, so the pieces hold 8000, 8000
  // and a little over 4000 bytes. The whole encoded message is split, not only its payload.
  HVXSocketPairTextMessage original(5, 6, false, false, false, std::nullopt, std::nullopt, socketPairTestPayload(20000),
                                    std::nullopt);
  const hvx::Data encoded = original.underlyingData();
  auto fragments =
      HVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(
          encoded, 9, 8000);
  ASSERT_EQ(fragments.size(), 3u);
  // Each piece survives its own encoding.
  for (auto& fragment : fragments) {
    // Writing back through the reference means that the rebuilding below works on decoded pieces,
    // not on the ones first created.
    fragment = std::dynamic_pointer_cast<HVXSocketPairFragmentedMessage>(socketPairRoundTrip(*fragment));
    ASSERT_TRUE(fragment);
  }
  // Pieces given in the order 2, 0, 1 must be joined by index, not by position in the vector.
  auto shuffled = std::vector{fragments[2], fragments[0], fragments[1]};
  auto rebuilt = HVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(shuffled);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(dynamic_cast<HVXSocketPairTextMessage*>(rebuilt.get()));
  EXPECT_EQ(rebuilt->underlyingData(), encoded);

  auto otherID = std::make_shared<HVXSocketPairFragmentedMessage>(8, 1, 3, fragments[1]->data());
  auto otherCount = std::make_shared<HVXSocketPairFragmentedMessage>(9, 1, 4, fragments[1]->data());
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>> set;
  };
  // The repeated-index set has three pieces for a count of 3, so counting them is not enough:
  // index 2 is absent. The last set is complete, one piece of one, but its two joined bytes are
  // shorter than a message header, so the refusal comes from decoding the result.
  const Case cases[] = {
      {"empty", {}},
      {"missing piece", {fragments[0], fragments[1]}},
      {"repeated index", {fragments[0], fragments[1], fragments[1]}},
      {"another message's piece", {fragments[0], otherID, fragments[2]}},
      {"another count", {fragments[0], otherCount, fragments[2]}},
      {"joined bytes are no message", {std::make_shared<HVXSocketPairFragmentedMessage>(1, 0, 1, hvx::Data{1, 2})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(HVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(c.set));
  }
}
