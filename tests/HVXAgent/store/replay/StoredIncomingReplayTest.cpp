/*
 * Checks which stored incoming records are replayed, in what order and in what form. A test stores
 * records through the fixture and runs a replay: push messages come back through the callback into
 * replayed_ and order_, paired-device messages go to the recording dispatch. Neither receiver
 * deletes a record, so the rows that remain show what the replay itself removed. The parameterised
 * suite covers the stored forms of class-A traffic, and the last test checks the sort key alone,
 * without a store.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "HVXAgent/store/replay/StoredRemoteMessageOrder.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "tests/HVXAgent/store/replay/ReplayFixture.h"

namespace replay_test {

namespace {

using hvx::store::StoredIncomingReplay;

// These topics differ in their service properties, which SetUp gives them; the records themselves
// go to the class D store by default, whatever the topic.
const std::string kClassD = "com.vexlo.private.replay.d";
const std::string kClassC = "com.vexlo.private.replay.c";
const std::string kAOverC = "com.vexlo.private.replay.aoverc";

// One call of the replay's callback for push messages.
struct Replayed {
  std::string topic;
  std::optional<std::string> fromID;
  std::string guid;
  std::optional<int64_t> e;  // the stored "e", for reading the order
};

// Adds the services, the callback and builders for the two record shapes. Paired-device records
// reach order_ only when a test points dispatch_->order at it.
class StoredIncomingReplayTest : public ReplayFixture {
 protected:
  void SetUp() override {
    ReplayFixture::SetUp();
    catalogue_->add(kClassD, {{std::string(HVXServicePropertyDataProtectionClass), Value("d")}});
    // Names no data protection class; the test before first unlock relies on such a service being
    // treated as class C.
    catalogue_->add(kClassC);
    catalogue_->add(kAOverC, {{std::string(HVXServicePropertyClassAProtectedTraffic), Value(true)}});
  }

  // The callback holds this, so the replay must not outlive the fixture; the tests use it as a
  // temporary within one statement.
  StoredIncomingReplay replay() {
    return StoredIncomingReplay([this](const ValueDictionary& message, const std::string& topic,
                                       const std::optional<std::string>& fromID, const std::string& guid) {
      order_.push_back("remote " + guid);
      replayed_.push_back({topic, fromID, guid, Value(message).get<int64_t>("e")});
    });
  }

  // A push message as the server sent it, with an "e" value when given.
  static ValueDictionary push(const std::string& text, std::optional<Value> e) {
    // The key is left out when no value is given. The parameter is a Value and not a number, so
    // that a test can store an "e" of the wrong type.
    ValueDictionary message{{"t", Value(text)}};
    if (e) message.set("e", *e);
    return message;
  }

  // A paired-device message as it is stored while its keys are missing.
  static ValueDictionary local(const std::string& topic, int64_t command, std::optional<Value> payload) {
    // This identifier is the one the deletion warning prints as GUID. The storage GUID is not part
    // of the stored context; the replay adds it.
    ValueDictionary context{{std::string(HVXMessageContextOutgoingResponseIdentifierKey), Value("message-uuid-1")}};
    ValueDictionary stored{{std::string(hvx::store::kIncomingLocalMessageServiceKey), Value(topic)},
                           {std::string(hvx::store::kIncomingLocalMessageDeviceIDKey), Value("device-id-1")},
                           {std::string(hvx::store::kIncomingLocalMessageBTUUIDKey), Value("BT-UUID-1")},
                           {std::string(hvx::store::kIncomingLocalMessageCommandKey), Value(command)},
                           {std::string(hvx::store::kIncomingLocalMessageContextKey), Value(context)}};
    // Without a payload the key is missing altogether, as in an acknowledgement that carries none.
    if (payload) stored.set(std::string(hvx::store::kIncomingLocalMessagePayloadKey), *payload);
    return stored;
  }

  std::vector<Replayed> replayed_;
  Strings order_;
};

TEST_F(StoredIncomingReplayTest, PushMessagesReplayInAscendingNumericEOrderThoseWithoutLast) {
  // Stored as none, 30, "5", 10.5, -2, so the expected order cannot come from the store order.
  // Were the text "5" read as a number, it would land between -2 and 10.5. Only this record has a
  // sender, and it is looked for at index 3, after the three numbered ones.
  const std::string noE = storeIncoming(push("no-e", std::nullopt), kClassD, false, kHVXDataProtectionClassD, "tel:+1555");
  const std::string thirty = storeIncoming(push("30", Value(int64_t{30})), kClassD, false);
  const std::string text = storeIncoming(push("text", Value("5")), kClassD, false);
  const std::string ten = storeIncoming(push("10.5", Value(10.5)), kClassD, false);
  const std::string minus = storeIncoming(push("-2", Value(int64_t{-2})), kClassD, false);

  // No filter: nullopt takes in every stored record, unlike a set of GUIDs.
  replay()._processStoredIncomingRemoteMessagesWithGUIDs(std::nullopt);

  ASSERT_EQ(replayed_.size(), 5u);
  Strings guids;
  for (const Replayed& r : replayed_) guids.push_back(r.guid);
  // A text "e" counts as absent: it keeps its store order among the messages without one.
  EXPECT_EQ(guids, (Strings{minus, ten, thirty, noE, text}));
  EXPECT_EQ(replayed_[3].fromID, std::optional<std::string>("tel:+1555"));
  EXPECT_EQ(replayed_[0].fromID, std::nullopt) << "stored without a sender";
  EXPECT_EQ(incomingRows(), 5) << "the receive path deletes them, not the replay";
}

TEST_F(StoredIncomingReplayTest, AGuidFilterReplaysOnlyThoseRecords) {
  const std::string first = storeIncoming(push("a", std::nullopt), kClassD, false);
  storeIncoming(push("b", std::nullopt), kClassD, false);
  const std::string third = storeIncoming(push("c", std::nullopt), kClassD, false);

  // The unknown GUID is passed over without an error, yet it counts in the log line: three asked
  // for, two replayed.
  replay()._processStoredIncomingRemoteMessagesWithGUIDs(std::set<std::string>{first, third, "not-stored"});

  ASSERT_EQ(replayed_.size(), 2u);
  EXPECT_EQ(replayed_[0].guid, first);
  EXPECT_EQ(replayed_[1].guid, third);
  EXPECT_TRUE(logged("_processStoredIncomingRemoteMessagesWithGUIDs: GUIDs count 3"));
}

// The same fixture on a device that has not been unlocked since it started; the rest of the system
// state keeps its defaults.
class BeforeFirstUnlockReplayTest : public StoredIncomingReplayTest {
 protected:
  QLSystemMonitorState initialState() const override {
    QLSystemMonitorState state;
    state.unlockedSinceBoot = false;
    return state;
  }
};

TEST_F(BeforeFirstUnlockReplayTest, ClassCAndUnknownServicesWait) {
  // All three records lie in the class D store, so what holds the first two back is the class of
  // their service, not the place they are stored in. A topic missing from the catalogue waits like
  // class C. The class D record comes last, which shows that a deferred message does not end the
  // pass.
  storeIncoming(push("c", std::nullopt), kClassC, false);
  storeIncoming(push("gone", std::nullopt), "com.vexlo.private.replay.gone", false);
  const std::string d = storeIncoming(push("d", std::nullopt), kClassD, false);

  replay()._processStoredIncomingRemoteMessagesWithGUIDs(std::nullopt);

  ASSERT_EQ(replayed_.size(), 1u);
  EXPECT_EQ(replayed_[0].guid, d);
  EXPECT_TRUE(logged(" => Deferring message, service wants messages after first unlock only"));
}

TEST_F(StoredIncomingReplayTest, PairedDeviceMessagesReplayBeforePushMessages) {
  // Both receivers now write to one list. The push message is stored first, so a replay in store
  // order would give the opposite result.
  dispatch_->order = &order_;
  const std::string pushed = storeIncoming(push("p", std::nullopt), kClassD, false);
  const std::string paired = storeIncoming(local(kClassD, 242, Value(hvx::Data{1})), kClassD, true);

  replay()._processStoredIncomingMessages();

  EXPECT_EQ(order_, (Strings{"local " + paired, "remote " + pushed}));
}

TEST_F(StoredIncomingReplayTest, APairedDeviceMessageOfAPlainServiceIsDispatchedAsStoredWithItsStorageGuid) {
  // {7, 8} lacks the leading 0xA0, so an attempt to open it would fail; the payload arriving
  // unchanged and the empty decryptedFor show that none is made for a service without class-A
  // traffic.
  const std::string guid = storeIncoming(local(kClassD, 242, Value(hvx::Data{7, 8})), kClassD, true);

  replay()._processStoredIncomingLocalMessages();

  ASSERT_EQ(dispatch_->calls.size(), 1u);
  const Dispatched& call = dispatch_->calls[0];
  EXPECT_EQ(call.payload, Value(hvx::Data{7, 8}));
  EXPECT_EQ(call.topic, kClassD);
  EXPECT_EQ(call.command, 242);
  EXPECT_EQ(call.deviceID, std::optional<std::string>("device-id-1"));
  EXPECT_EQ(call.btUUID, std::optional<std::string>("BT-UUID-1"));
  EXPECT_EQ(call.storedGUID, std::optional<std::string>(guid));
  EXPECT_EQ(call.priority, std::nullopt) << "replayed messages are broadcast on the main queue";
  ASSERT_TRUE(call.context);
  // The storage GUID is added to the stored context and does not replace what is there: the
  // response identifier from local() is still present.
  EXPECT_EQ(Value(*call.context).get<std::string>(HVXMessageContextStorageGuidKey), guid);
  EXPECT_EQ(Value(*call.context).get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey), "message-uuid-1");
  EXPECT_TRUE(dispatch_->decryptedFor.empty());
}

// Class-A traffic of a class-C service: what is dispatched follows the form the payload was
// stored in, whatever the command.
struct AOverCCase {
  // Becomes part of the test's name, so gtest needs it to be unique and made of letters and
  // digits.
  const char* name;
  int64_t command;
  std::optional<Value> stored;
  // Read only when deleted is false; nullopt then means that the message is dispatched without a
  // payload.
  std::optional<Value> dispatched;  // none with `kept` false: deleted with the warning
  bool deleted;
};

class AOverCReplayTest : public StoredIncomingReplayTest, public ::testing::WithParamInterface<AOverCCase> {};

// The result is dereferenced at once, so the dictionary has to be one that can be encoded.
hvx::Data encoded(const ValueDictionary& dictionary) { return *QJEncodeDictionary(dictionary); }

const ValueDictionary kInner{{"dd", Value(hvx::Data{4, 5})}, {"U", Value("uuid")}};

// In a dictionary payload just "data" is opened: {0xA0, 1, 2} becomes {1, 2} and "type" stays 3.
// Sealed bytes are opened whole, and if they hold an encoded dictionary it is decoded. Bytes that
// hold none are passed on under command 242, as {9} is, but deleted under 227, as {1, 2, 3} is.
// {0x00, 1} cannot be opened for want of its first byte, and "text" is neither data nor a
// dictionary.
INSTANTIATE_TEST_SUITE_P(
    Forms, AOverCReplayTest,
    ::testing::Values(
        AOverCCase{"ProtobufDataIsDecrypted", 243,
                   Value(ValueDictionary{{"data", Value(sealed({1, 2}))}, {"type", Value(int64_t{3})}}),
                   Value(ValueDictionary{{"data", Value(hvx::Data{1, 2})}, {"type", Value(int64_t{3})}}), false},
        AOverCCase{"RawDataStaysData", 242, Value(sealed({9})), Value(hvx::Data{9}), false},
        AOverCCase{"EncodedDictionaryIsDecoded", 227, Value(sealed(encoded(kInner))), Value(kInner), false},
        AOverCCase{"AMessageCommandOutsideTheOldThreeIsDecodedToo", 100, Value(sealed(encoded(kInner))), Value(kInner),
                   false},
        AOverCCase{"APayloadLessAcknowledgementGoesAsItIs", 244, std::nullopt, std::nullopt, false},
        AOverCCase{"UndecryptableDataIsDeleted", 242, Value(hvx::Data{0x00, 1}), std::nullopt, true},
        AOverCCase{"DataThatIsNoDictionaryIsDeleted", 227, Value(sealed({1, 2, 3})), std::nullopt, true},
        AOverCCase{"APayloadOfNoKnownFormIsDeleted", 227, Value("text"), std::nullopt, true}),
    [](const ::testing::TestParamInfo<AOverCCase>& test) { return std::string(test.param.name); });

TEST_P(AOverCReplayTest, TheStoredFormChoosesTheDecryption) {
  const AOverCCase& c = GetParam();
  const std::string guid = storeIncoming(local(kAOverC, c.command, c.stored), kAOverC, true);

  replay()._processStoredIncomingLocalMessages();

  if (c.deleted) {
    // A deleted message must not reach a client, and its row has to go, or the next replay would
    // meet the same failure again. The warning names the device with its scheme and the message by
    // the identifier in its context, not by the storage GUID.
    EXPECT_TRUE(dispatch_->calls.empty());
    EXPECT_EQ(incomingRows(), 0);
    EXPECT_TRUE(logged(
        "We failed to decrypt class A data on a class C service even when we had keys, Please collect logs and file a "
        "bug: Original Command: " +
        std::to_string(c.command) + " From Device: device:" + kPaired + " Service: " + kAOverC +
        " GUID: message-uuid-1"));
    return;
  }
  ASSERT_EQ(dispatch_->calls.size(), 1u);
  EXPECT_EQ(dispatch_->calls[0].payload, c.dispatched);
  EXPECT_EQ(dispatch_->calls[0].storedGUID, std::optional<std::string>(guid));
  EXPECT_EQ(dispatch_->calls[0].command, c.command);
  EXPECT_EQ(incomingRows(), 1) << "the dispatch deletes the record once it is done with it";
}

TEST_F(StoredIncomingReplayTest, AClassAMessageWaitsWhileItsKeysAreMissing) {
  // Missing keys are a passing state, so the record stays for a later replay; a failed decryption
  // with the keys present deletes it instead.
  helpers_->keysAvailable = false;
  const std::string guid = storeIncoming(local(kAOverC, 242, Value(sealed({1}))), kAOverC, true);

  replay()._processStoredIncomingLocalMessages();

  EXPECT_TRUE(dispatch_->calls.empty());
  EXPECT_EQ(incomingRows(), 1);
  EXPECT_EQ(helpers_->askedFor, (Strings{kPaired})) << "the paired device's ID without its scheme";
  // The text is matched as it is logged, spelling included.
  EXPECT_TRUE(logged("Class A key not avaialble for message " + guid + " on topic " + kAOverC));
}

// The key must leave out NaN, because a comparison with it is false both ways and would give a
// sort no consistent order. The largest uint64_t shows that unsigned values keep their sign: cast
// to int64_t it would be -1 and sort first. The expected literal rounds to the same double, so the
// values compare equal. A bool and a date are refused although both could be read as numbers.
TEST(StoredRemoteMessageOrderTest, OnlyFiniteNumbersOrder) {
  const struct {
    std::optional<Value> e;
    std::optional<double> key;
  } cases[] = {
      {Value(int64_t{-3}), -3.0},
      {Value(uint64_t{18446744073709551615u}), 18446744073709551615.0},
      {Value(2.5), 2.5},
      {Value(std::nan("")), std::nullopt},
      {Value(HUGE_VAL), std::nullopt},
      {Value(true), std::nullopt},
      {Value("12"), std::nullopt},
      {Value(hvx::Date{12}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ValueDictionary message;
    // The last case leaves the key out and does not store an empty value.
    if (c.e) message.set("e", *c.e);
    EXPECT_EQ(hvx::store::storedRemoteMessageOrderValue(message), c.key) << (c.e ? c.e->description() : "none");
  }
}

}  // namespace

}  // namespace replay_test
