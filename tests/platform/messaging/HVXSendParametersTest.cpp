// The send parameters as a client sends them: every property survives its dictionary form, a
// value of the wrong kind counts as absent, unknown keys are dropped; and the protobuf record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Sixteen bytes, the length of a UUID; a messageUUID of 15 bytes counts as absent further down.
const hvx::Data kUUID(16, 0xab);

// Every property set to a value other than its default.
HVXSendParameters everyPropertySet() {
  // Values must differ from the defaults because unset properties are not written to the
  // dictionary form. A new property needs a line here, and the key count in the round-trip test
  // has to rise with it.
  HVXSendParameters p;
  p.setMessage(hvx::ValueDictionary{{"text", "hello"}});
  p.setData(hvx::Data{1, 2});
  // The property holds the dictionary form of the record, so a reader has to pass it through
  // HVXProtobuf::initWithDictionary to get the object back.
  p.setProtobuf(HVXProtobuf(hvx::Data{3}, 7, true).dictionaryRepresentation());
  p.setBulkedPayload(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"a", 1}})});
  p.setDataToEncrypt(hvx::Data{4});
  p.setUseDictAsTopLevel(true);
  p.setEncryptPayload(true);
  p.setForceEncryptionOff(true);
  p.setCompressPayload(true);
  p.setCompressed(true);
  p.setBypassSizeCheck(true);
  p.setDomovaPayload(true);
  p.setResourcePath("/tmp/resource");
  p.setResourceMetadata(hvx::ValueDictionary{{"size", 10}});
  p.setFromID("mailto:a@example.com");
  p.setOriginalfromID("a@example.com");
  p.setDestinations(HVXSendParameters::Strings{"mailto:b@example.com", "tel:+15550109999"});
  p.setAccountUUID("ACCOUNT");
  p.setMainAccountUUID("MAIN");
  p.setSubService("com.vexlo.sub");
  p.setSubServiceAccountUUID("SUB");
  p.setDisableAliasValidation(true);
  p.setLocalDestinationDeviceUUID("DEVICE");
  p.setAccessToken(hvx::Data{5});
  p.setAlwaysSkipSelf(true);
  p.setSessionID("SESSION");
  p.setIdentifier("IDENTIFIER");
  p.setMessageUUID(kUUID);
  p.setAlternateCallbackID("ALTERNATE");
  p.setQueueOneIdentifier("QUEUE-ONE");
  p.setPeerResponseIdentifier("PEER-RESPONSE");
  p.setCommand(227);
  p.setPriority(300);
  p.setMessageType(2);
  // This also sets the expiration date to the current wall clock plus 60.5 seconds, so the clock
  // must be fixed before this function is called.
  p.setTimeout(60.5);
  p.setEnforceRemoteTimeouts(true);
  p.setWantsResponse(true);
  p.setFireAndForget(true);
  p.setNonWaking(true);
  p.setLocalDelivery(true);
  p.setAllowCloudDelivery(true);
  p.setRequireBluetooth(true);
  p.setBypassStorage(true);
  p.setIsProxiedOutgoingMessage(true);
  p.setFakeMessage(true);
  p.setWantsDeliveryStatus(true);
  p.setDeliveryStatusContext(hvx::ValueDictionary{{"ctx", true}});
  p.setExpectsPeerResponse(true);
  p.setWantsAppAck(true);
  p.setCadenzIdentifiersOverride(HVXSendParameters::Strings{"budget"});
  p.setBypassCadenz(true);
  p.setInterestingRegistrationProperties(HVXSendParameters::Strings{"supports-x"});
  p.setRequireAllRegistrationProperties(HVXSendParameters::Strings{"supports-y"});
  p.setRequireLackOfRegistrationProperties(HVXSendParameters::Strings{"supports-z"});
  return p;
}

// Gives each test an engine whose wall clock stands at 700000000, so that dates derived from a
// timeout can be compared exactly. Time moves on only when a test advances the engine.
class HVXSendParametersTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.setWallClock(700000000); }
  platform::TestEngine engine_;
};

TEST_F(HVXSendParametersTest, EveryPropertySurvivesItsDictionaryForm) {
  const HVXSendParameters original = everyPropertySet();
  const hvx::ValueDictionary form = original.dictionaryRepresentation();
  // The 54 setters in everyPropertySet() give 54 keys, and the expiration date that setTimeout()
  // derives is the 55th.
  EXPECT_EQ(form.size(), 55u) << "one key per property";
  engine_.advance(30);  // read back later: the expiration date is the one sent, not a new one
  const HVXSendParameters read = HVXSendParameters::initWithDictionary(form);
  EXPECT_EQ(read, original);
  // Writing the read object again catches a property that equality might pass over.
  EXPECT_EQ(read.dictionaryRepresentation(), form);
  // 700000000 + 60.5. Working the date out afresh from the timeout after the 30 second advance
  // would give 700000090.5.
  EXPECT_EQ(read.expirationDate(), (hvx::Date{700000060.5}));
  EXPECT_EQ(read.timeout(), 60.5);
  EXPECT_EQ(read.priority(), 300);
  EXPECT_EQ(read.destinations(), (HVXSendParameters::Strings{"mailto:b@example.com", "tel:+15550109999"}));
  EXPECT_EQ(HVXProtobuf::initWithDictionary(*read.protobuf()), HVXProtobuf(hvx::Data{3}, 7, true));

  HVXSendParameters copy = read.copy();
  // Changes one optional and one flag on the copy, then looks at the source, which must keep both.
  copy.setFromID(std::nullopt);
  copy.setWantsResponse(false);
  EXPECT_EQ(read.fromID(), "mailto:a@example.com") << "a copy is its own";
  EXPECT_TRUE(read.wantsResponse());
}

TEST_F(HVXSendParametersTest, EmptyParametersAndTheirDefaults) {
  const HVXSendParameters empty;
  EXPECT_TRUE(empty.dictionaryRepresentation().empty());
  // The default priority is reported by the getter although the dictionary form is empty, so a
  // missing key and the default mean the same to a reader.
  EXPECT_EQ(empty.priority(), HVXSendParameters::kDefaultPriority);
  EXPECT_FALSE(empty.timeout());
  EXPECT_FALSE(empty.expirationDate());
  EXPECT_FALSE(empty.destinations());
  EXPECT_FALSE(empty.wantsResponse());
  EXPECT_EQ(HVXSendParameters::initWithDictionary({}), empty);
}

// A client that gives a timeout alone means seconds from when the daemon reads it; an integer
// timeout is a number too. Clearing the timeout clears the date.
TEST_F(HVXSendParametersTest, ATimeoutSetsTheExpirationDate) {
  HVXSendParameters fromClient = HVXSendParameters::initWithDictionary({{"timeout", int64_t{120}}});
  EXPECT_EQ(fromClient.timeout(), 120.0);
  EXPECT_EQ(fromClient.expirationDate(), (hvx::Date{700000120}));
  // The new date counts from the clock and not from the earlier date: 700000000 - 5, not 700000120
  // - 5.
  fromClient.setTimeout(-5);
  EXPECT_EQ(fromClient.expirationDate(), (hvx::Date{699999995})) << "negative: already expired";
  fromClient.setTimeout(std::nullopt);
  EXPECT_FALSE(fromClient.expirationDate());
  // From the timeout alone the date would be 700000010; the explicit date wins even though it lies
  // far in the past.
  const HVXSendParameters dated = HVXSendParameters::initWithDictionary(
      {{"timeout", 10.0}, {"expirationDate", hvx::Date{1.0}}});
  EXPECT_EQ(dated.expirationDate(), (hvx::Date{1.0})) << "a date given beside it stands";
}

// One row: a key and a value that must leave no trace of that key once the parameters are written
// out again.
struct WrongKind {
  const char* key;
  hvx::Value value;
};

// Each of these reads as if the key were missing; the rest of the dictionary still counts.
TEST_F(HVXSendParametersTest, AValueOfTheWrongKindCountsAsAbsent) {
  // The rows are near misses. One bad element voids a whole array, as in the second "destinations"
  // row. Integer properties refuse doubles, booleans and values above int64, and flags refuse the
  // integer 1. A timeout must be finite, and a messageUUID must be 16 bytes of data, not text. The
  // "encryptPayload" row is a real boolean, but false equals unset and so is not written either.
  const WrongKind cases[] = {
      {"fromID", hvx::Value(int64_t{5})},
      {"fromID", hvx::Value(hvx::Data{1})},
      {"destinations", hvx::Value("mailto:b@example.com")},
      {"destinations", hvx::Value(hvx::Value::Array{hvx::Value("mailto:b@example.com"), hvx::Value(int64_t{1})})},
      {"message", hvx::Value(hvx::Value::Array{})},
      {"data", hvx::Value("AQI=")},
      {"bulkedPayload", hvx::Value(hvx::Value::Array{hvx::Value("not a dictionary")})},
      {"messageUUID", hvx::Value(hvx::Data(15, 1))},
      {"messageUUID", hvx::Value("12345678-9ABC-4DEF-8001-23456789ABCD")},
      {"priority", hvx::Value("300")},
      {"priority", hvx::Value(300.0)},
      {"priority", hvx::Value(uint64_t{1} << 63)},
      {"command", hvx::Value(true)},
      {"timeout", hvx::Value("60")},
      {"timeout", hvx::Value(std::numeric_limits<double>::infinity())},
      {"timeout", hvx::Value(std::numeric_limits<double>::quiet_NaN())},
      {"expirationDate", hvx::Value(700000000.0)},
      {"wantsResponse", hvx::Value(int64_t{1})},
      {"wantsResponse", hvx::Value("YES")},
      {"encryptPayload", hvx::Value(false)},
      {"cadenzIdentifiersOverride", hvx::Value(hvx::Value::Array{hvx::Value(hvx::Data{})})},
      {"deliveryStatusContext", hvx::Value("context")},
  };
  for (const WrongKind& c : cases) {
    const HVXSendParameters read =
        HVXSendParameters::initWithDictionary({{c.key, c.value}, {"identifier", "kept"}});
    // Going back to a dictionary lets one check serve properties of every type, since an absent
    // property writes no key. The "identifier" entry shows that a bad neighbour does not stop the
    // rest from being read.
    const hvx::ValueDictionary form = read.dictionaryRepresentation();
    EXPECT_FALSE(form.contains(c.key)) << c.key << " = " << c.value.description();
    EXPECT_EQ(read.identifier(), "kept") << c.key;
  }
  EXPECT_EQ(HVXSendParameters::initWithDictionary({{"priority", "300"}}).priority(), 200) << "the default";
}

TEST_F(HVXSendParametersTest, UnknownKeysAreDropped) {
  // "FromID" differs from the real key only in case. Keys match exactly, so its "x" is dropped and
  // cannot replace the proper value.
  const HVXSendParameters read =
      HVXSendParameters::initWithDictionary({{"unknownKey", 1}, {"FromID", "x"}, {"fromID", "mailto:a@example.com"}});
  EXPECT_EQ(read.dictionaryRepresentation(), (hvx::ValueDictionary{{"fromID", "mailto:a@example.com"}}));
}

TEST(HVXProtobuf, RoundTripAndWrongKinds) {
  HVXProtobuf protobuf(hvx::Data{9, 9}, 42, true);
  // The constructor does not take the uncompressed data, so it is set separately to bring it into
  // the round trip.
  protobuf.setUncompressedData(hvx::Data{1, 2, 3});
  EXPECT_EQ(HVXProtobuf::initWithDictionary(protobuf.dictionaryRepresentation()), protobuf);
  const HVXProtobuf wrong =
      HVXProtobuf::initWithDictionary({{"data", "text"}, {"type", "7"}, {"isResponse", int64_t{1}}});
  // All three entries have the wrong kind, so each field falls back to its default and the result
  // equals an empty record.
  EXPECT_EQ(wrong, HVXProtobuf());
  // The type is written even when it is 0, while missing data and a false isResponse leave no key.
  EXPECT_EQ(HVXProtobuf().dictionaryRepresentation(), (hvx::ValueDictionary{{"type", int64_t{0}}}));
}

}  // namespace
