// The relay allocate message (its body, its length and the response parser) and the allocation
// record's purge passes on the test engine's clock.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/relay/allocator/HVXTrexaAllocateMessage.h"
#include "HVXAgent/relay/allocator/TXAllocation.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::relay::HVXTrexaAllocateMessage;
using hvx::relay::TXAllocation;

constexpr const char* kAllocMsgRequestID = "11111111-2222-4333-8444-555555555555";
// Upper case matters here: the purge tests compare this text with the sessionIDStr() of a record
// whose message was given the ID as bytes.
constexpr const char* kAllocMsgSessionID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr const char* kAllocMsgRelaySessionID = "99999999-8888-4777-8666-555555555555";

// `text` must be a well-formed UUID, as the result is dereferenced unchecked.
hvx::Data allocMsgUUID(const char* text) { return *HVXGetUUIDData(text); }

// A complete allocation response payload.
hvx::ValueDictionary allocMsgResponse() {
  return hvx::ValueDictionary{{"c", hvx::Value(int64_t{200})},
                              {"U", hvx::Value(allocMsgUUID(kAllocMsgRequestID))},
                              {"qids", hvx::Value(allocMsgUUID(kAllocMsgSessionID))},
                              {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                              {"txp", hvx::Value(int64_t{3478})},
                              {"txst", hvx::Value(hvx::Data{1, 2, 3})},
                              {"txsk", hvx::Value(hvx::Data{4, 5, 6})},
                              {"txsi", hvx::Value(allocMsgUUID(kAllocMsgRelaySessionID))},
                              {"qe", hvx::Value(1.0e12)},
                              {"qsi", hvx::Value(hvx::Data{10, 0, 0, 2})},
                              {"qai", hvx::Value("com.vexlo.hvx.trexa")},
                              {"qswv", hvx::Value(hvx::Data{7})}};
}

}  // namespace

TEST(TrexaAllocateMessageTest, FreshMessagesCarryDistinctConsistentRequestIDs) {
  HVXTrexaAllocateMessage first;
  HVXTrexaAllocateMessage second;
  // Asserted, not expected, because the next line dereferences requestID.
  ASSERT_TRUE(first.requestID && first.requestIDStr);
  EXPECT_EQ(QJUUIDStringFromData(*first.requestID), first.requestIDStr);
  EXPECT_NE(first.requestIDStr, second.requestIDStr);
  EXPECT_EQ(first.topic(), "com.vexlo.hvx.trexa");
  EXPECT_TRUE(first.highPriority());
  EXPECT_FALSE(first.wantsDeliveryStatus());
  EXPECT_EQ(first.command(), 200);
}

// Six fields are assigned below, yet seven keys are expected: a fresh message already has its
// request ID.
TEST(TrexaAllocateMessageTest, BodyWithoutOptionalsHoldsTheSevenRequiredKeysAndMissingOnesAreLeftOut) {
  HVXTrexaAllocateMessage message;
  message.HVXSessionID = allocMsgUUID(kAllocMsgSessionID);
  message.senderURI = "mailto:a@example.com";
  message.recipients = hvx::Value::Array{};
  message.allocateProtocolVersion = 1;
  message.relayProtocolVersion = 1;
  message.appID = "com.vexlo.hvx.trexa";
  hvx::ValueDictionary body = *message.messageBody();
  EXPECT_EQ(body.size(), 7u);
  for (const std::string& key : message.requiredKeys()) EXPECT_TRUE(body.contains(key)) << key;

  // A required field that is unset does not make messageBody() fail; its key is just absent, so
  // the caller still gets a body to dereference.
  message.appID.reset();
  message.provider = 2;
  body = *message.messageBody();
  EXPECT_FALSE(body.contains("qai"));
  EXPECT_EQ(body.find("txpr")->int64Value(), 2);
}

// The values set here come to 158 bytes: 16 for the session ID, 32 + 40 + 20 = 92 for the
// recipient and 30 + 20 = 50 for the two texts. That leaves 53 of the expected 211 to what
// requestLength() adds on top.
TEST(TrexaAllocateMessageTest, RequestLengthCountsIDsRecipientsTextsAndThirtyTwo) {
  HVXTrexaAllocateMessage message;
  message.HVXSessionID = allocMsgUUID(kAllocMsgSessionID);
  message.recipients = hvx::Value::Array{hvx::Value(hvx::ValueDictionary{
      {"t", hvx::Value(hvx::Data(32, 1))}, {"sT", hvx::Value(hvx::Data(40, 2))},
      {"tP", hvx::Value(std::string(20, 'u'))}})};
  message.appID = std::string(30, 'a');
  message.senderURI = std::string(20, 's');
  EXPECT_EQ(message.requestLength(), 211u);
}

// Two keys of the response each fill two fields: "txip" gives relayIP and existingRelayIP, "qsi"
// gives senderExternalIP and inferredExternalIP. The request ID arrives as 16 bytes and must also
// come out as text.
TEST(TrexaAllocateMessageTest, ParserKeepsEachValidKeyAndBothMeaningsOfSharedKeys) {
  std::shared_ptr<HVXTrexaAllocateMessage> parsed = HVXTrexaAllocateMessage::initWithDictionary(allocMsgResponse());
  EXPECT_EQ(parsed->requestIDStr, kAllocMsgRequestID);
  EXPECT_EQ(parsed->relayIP, (hvx::Data{127, 0, 0, 1}));
  EXPECT_EQ(parsed->existingRelayIP, parsed->relayIP);
  EXPECT_EQ(parsed->senderExternalIP, (hvx::Data{10, 0, 0, 2}));
  EXPECT_EQ(parsed->inferredExternalIP, parsed->senderExternalIP);
  EXPECT_EQ(parsed->relayPort, 3478);
  EXPECT_EQ(parsed->relaySessionKey, (hvx::Data{4, 5, 6}));
  EXPECT_EQ(parsed->relayExpiryTimeStamp, 1.0e12);
}

// A value of the wrong kind, or an ID or address of the wrong length, is left unset and logged
// once; the rest of the response is still read.
TEST(TrexaAllocateMessageTest, ParserRefusesWrongKindsAndLengths) {
  struct Case {
    const char* key;
    hvx::Value value;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    bool (*unset)(const HVXTrexaAllocateMessage&);
  };
  // Each case spoils one key of an otherwise valid response. The 15 and 17 byte IDs sit on either
  // side of the 16 a UUID has, and "txip" is given 16 bytes where the valid response has 4, which
  // must leave both fields it feeds unset.
  const std::vector<Case> cases = {
      {"txp", hvx::Value("3478"), [](const HVXTrexaAllocateMessage& m) { return !m.relayPort; }},
      {"U", hvx::Value(hvx::Data(15, 1)), [](const HVXTrexaAllocateMessage& m) { return !m.requestID; }},
      {"qids", hvx::Value(hvx::Data(17, 1)), [](const HVXTrexaAllocateMessage& m) { return !m.HVXSessionID; }},
      {"txsi", hvx::Value(hvx::Data(4, 1)), [](const HVXTrexaAllocateMessage& m) { return !m.relaySessionID; }},
      {"txip", hvx::Value(hvx::Data(16, 1)),
       [](const HVXTrexaAllocateMessage& m) { return !m.relayIP && !m.existingRelayIP; }},
      {"txsk", hvx::Value("secret-key"), [](const HVXTrexaAllocateMessage& m) { return !m.relaySessionKey; }},
      {"qe", hvx::Value(hvx::Data{1}), [](const HVXTrexaAllocateMessage& m) { return !m.relayExpiryTimeStamp; }},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    // A new sink for each case keeps the count below to the lines of that one parse.
    hvx::ScopedLogSink scoped(sink);
    hvx::ValueDictionary payload = allocMsgResponse();
    payload.set(c.key, c.value);
    std::shared_ptr<HVXTrexaAllocateMessage> parsed = HVXTrexaAllocateMessage::initWithDictionary(payload);
    EXPECT_TRUE(c.unset(*parsed)) << c.key;
    // No case touches these two keys, so they show that parsing went on past the refused value.
    EXPECT_TRUE(parsed->appID && parsed->relaySessionToken) << c.key;
    size_t unexpected = 0;
    for (const hvx::LogRecord& record : sink->records()) {
      if (record.text.find("Unexpected datatype") != std::string::npos) ++unexpected;
      // The refused "txsk" value is this very text, so the check proves that the log names the
      // problem without printing the key.
      EXPECT_EQ(record.text.find("secret-key"), std::string::npos) << record.text;
    }
    // One line per refused key, also for "txip", although two fields stay unset there.
    EXPECT_EQ(unexpected, 1u) << c.key;
  }
}

// An infinite expiry has the right kind, so the field is set to 0.0; a value of the wrong kind
// leaves it unset instead.
TEST(TrexaAllocateMessageTest, NonFiniteExpiryCountsAsZero) {
  hvx::ValueDictionary payload = allocMsgResponse();
  payload.set("qe", hvx::Value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(HVXTrexaAllocateMessage::initWithDictionary(payload)->relayExpiryTimeStamp, 0.0);
}

// A copy keeps the request ID of its source, whereas a newly constructed message gets one of its
// own.
TEST(TrexaAllocateMessageTest, CopyCarriesIDsRecipientsAndRelayFieldsButNotProtocol) {
  HVXTrexaAllocateMessage message;
  message.HVXSessionID = allocMsgUUID(kAllocMsgSessionID);
  message.recipients = hvx::Value::Array{hvx::Value("x")};
  message.relaySessionID = allocMsgUUID(kAllocMsgRelaySessionID);
  message.protocol = "p";
  auto copied = std::dynamic_pointer_cast<HVXTrexaAllocateMessage>(message.copy());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->requestID, message.requestID);
  EXPECT_EQ(copied->requestIDStr, message.requestIDStr);
  EXPECT_EQ(copied->HVXSessionID, message.HVXSessionID);
  EXPECT_EQ(copied->recipients, message.recipients);
  EXPECT_EQ(copied->relaySessionID, message.relaySessionID);
  EXPECT_FALSE(copied->protocol);
  EXPECT_FALSE(copied->wantsDeliveryStatus());
}

namespace {

// Records on the test engine's clocks, counting the discards they ask for.
class TXAllocationPurgeTest : public ::testing::Test {
 protected:
  // The callback only counts and removes nothing, so a test that holds the record can still look
  // at its responses after a discard. It captures the fixture, which outlives the records local to
  // a test body.
  TXAllocation::DiscardCallback counting() {
    return [this](const std::shared_ptr<TXAllocation>&) { ++discards_; };
  }
  // Expiries are in milliseconds while engine_.advance() takes seconds, hence the factor of 1000.
  double nowMilliseconds() const { return QLTimeOfDay() * 1000.0; }
  // The IDs are text here, not the 16 bytes of allocMsgResponse(), which lets a test use short
  // relay session IDs such as "A" and "B".
  hvx::ValueDictionary response(const char* relaySessionID, double expiry) const {
    return hvx::ValueDictionary{{"U", hvx::Value(kAllocMsgRequestID)},
                                {"qids", hvx::Value(kAllocMsgSessionID)},
                                {"txsi", hvx::Value(relaySessionID)},
                                {"qe", hvx::Value(expiry)}};
  }
  std::shared_ptr<TXAllocation> request() {
    auto message = std::make_shared<HVXTrexaAllocateMessage>();
    message->HVXSessionID = allocMsgUUID(kAllocMsgSessionID);
    return TXAllocation::initWithRequest(message, counting());
  }

  platform::TestEngine engine_;
  int discards_ = 0;
};

}  // namespace

// The two steps pin the limit from both sides: nothing at 119 s, one discard at 120 s.
TEST_F(TXAllocationPurgeTest, RequestWithoutResponseIsDroppedByThePass120SecondsLater) {
  std::shared_ptr<TXAllocation> record = request();
  EXPECT_EQ(record->sessionIDStr(), kAllocMsgSessionID);
  engine_.advance(119);
  EXPECT_EQ(discards_, 0);
  engine_.advance(1);
  EXPECT_EQ(discards_, 1);
}

TEST_F(TXAllocationPurgeTest, ResponseTenMinutesAheadSurvivesTheRequestPassAndGoesAtItsExpiry) {
  std::shared_ptr<TXAllocation> record = request();
  // 600000 ms is 600 s: the pass at 120 s finds the response still 480 s from its expiry and keeps
  // it, and the second advance lands exactly on the expiry.
  const double expiry = nowMilliseconds() + 600000.0;
  record->addResponse(response(kAllocMsgRelaySessionID, expiry));
  record->setPurgeAtExpiration(expiry);
  engine_.advance(120);
  EXPECT_EQ(record->responses().size(), 1u);
  EXPECT_EQ(discards_, 0);
  engine_.advance(480);
  EXPECT_TRUE(record->responses().empty());
  EXPECT_EQ(discards_, 1);
}

// An expiry nearer than 120 s does not bring the pass forward: at 119 s the response is 89 s past
// its expiry and still listed, and one second later it goes together with the record.
TEST_F(TXAllocationPurgeTest, ResponseThirtySecondsAheadGetsItsPass120SecondsLater) {
  std::shared_ptr<TXAllocation> record = TXAllocation::initWithResponse(
      response(kAllocMsgRelaySessionID, nowMilliseconds() + 30000.0), counting());
  engine_.advance(119);
  EXPECT_EQ(record->responses().size(), 1u);
  engine_.advance(1);
  EXPECT_TRUE(record->responses().empty());
  EXPECT_EQ(discards_, 1);
}

// "A" expires after 1 s and "B" after 3600 s, so the pass at 120 s removes only "A". The discard
// is asked for only once no response is left, so the count stays at 0.
TEST_F(TXAllocationPurgeTest, OneOfTwoExpiredKeepsTheOtherAndTheRecord) {
  std::shared_ptr<TXAllocation> record =
      TXAllocation::initWithResponse(response("A", nowMilliseconds() + 1000.0), counting());
  record->addResponse(response("B", nowMilliseconds() + 3600000.0));
  engine_.advance(120);
  ASSERT_EQ(record->responses().size(), 1u);
  EXPECT_EQ(*record->responses().front().find("txsi")->stringValue(), "B");
  EXPECT_EQ(discards_, 0);
}

TEST_F(TXAllocationPurgeTest, FarExpiryIsPurgedWithinADayAndAPassAfterTheDropDoesNothing) {
  std::shared_ptr<TXAllocation> record = TXAllocation::initWithResponse(
      response(kAllocMsgRelaySessionID, std::numeric_limits<double>::max()), counting());
  // The largest double is no usable delay, so the wait for the next pass has to be capped, here at
  // 86400 s or less.
  EXPECT_LE(engine_.secondsUntilNextTask(), 24.0 * 3600.0);
  // Drops the test's reference while a pass is still pending; when its time comes, the discard
  // callback must not be called.
  record.reset();
  engine_.advance(24.0 * 3600.0);
  EXPECT_EQ(discards_, 0);
}
