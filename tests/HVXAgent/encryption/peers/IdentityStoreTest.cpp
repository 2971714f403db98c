// Storing a query answer for one URI: which devices are kept, what of them, under which URI
// form, and who hears of it.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/PeerResponseDevice.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"

namespace hvx::peers_test {
namespace {

using encryption::kMaxPeerTokenSeconds;
using encryption::PeerURIEntry;

// Gives these tests a suite name of their own over the shared fixture; the parameterised suite
// further down derives from it too.
class IdentityStoreTest : public PeerCacheFixture {};

// One row of the device table. The test starts from a complete record, lets the row alter it, and
// then expects the device to be stored or dropped. The service matters because the public key is
// required on the messaging service but not on another one.
struct DeviceCase {
  const char* name;
  std::function<void(DeviceRecord&)> change;
  bool kept;
  const char* service = kMessaging;
  // Seconds from the time of storing to the expected expiry date. 3600 is what the unaltered
  // record gives, so only rows that change the expiry set it; rows with a dropped device never use
  // it.
  double expiresIn = 3600;  // when kept
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeviceCase. Failures then show the row's name instead of the raw bytes of the struct.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Push token, session token, expiry and refresh must each be present with the right type. On the
// messaging service, in whatever letter case, the client data must also hold the key; on another
// service it may be absent or of the wrong type. Times that are negative, infinite or not a number
// drop the device. Zero is kept, and a finite time that is too large is cut to
// kMaxPeerTokenSeconds: 1e300 and the largest unsigned 64-bit integer both end there.
const DeviceCase kDeviceCases[] = {
    {"complete", [](DeviceRecord&) {}, true},
    {"no push token", [](DeviceRecord& d) { d.pushToken.reset(); }, false},
    {"push token as text", [](DeviceRecord& d) { d.pushToken = Value("push-1"); }, false},
    {"no key on the messaging service", [](DeviceRecord& d) { d.clientData = Value(ValueDictionary{}); }, false},
    {"no key on the messaging service in capitals", [](DeviceRecord& d) { d.clientData = Value(ValueDictionary{}); },
     false, "COM.VEXLO.Torvik"},
    {"no key on another service", [](DeviceRecord& d) { d.clientData.reset(); }, true, "com.vexlo.pellux"},
    {"key as text", [](DeviceRecord& d) {
       // The name is right but the value is text, so finding the entry is not enough: it must hold
       // bytes.
       d.clientData = Value(ValueDictionary{{std::string(HVXIdentityClientInfoNameString()), Value("key")}});
     },
     false},
    {"client data not a dictionary", [](DeviceRecord& d) { d.clientData = Value(Value::Array{}); }, false},
    {"client data not a dictionary on another service", [](DeviceRecord& d) { d.clientData = Value(int64_t{1}); },
     true, "com.vexlo.pellux"},
    {"no session token", [](DeviceRecord& d) { d.sessionToken.reset(); }, false},
    {"session token as text", [](DeviceRecord& d) { d.sessionToken = Value("session"); }, false},
    {"no expiry seconds", [](DeviceRecord& d) { d.expires.reset(); }, false},
    {"no refresh seconds", [](DeviceRecord& d) { d.refresh.reset(); }, false},
    {"expiry seconds as text", [](DeviceRecord& d) { d.expires = Value("3600"); }, false},
    {"refresh seconds as a boolean", [](DeviceRecord& d) { d.refresh = Value(true); }, false},
    {"expiry seconds not a number", [](DeviceRecord& d) { d.expires = Value(kNaN); }, false},
    {"expiry seconds infinite", [](DeviceRecord& d) { d.expires = Value(kInfinity); }, false},
    {"expiry seconds negative", [](DeviceRecord& d) { d.expires = Value(int64_t{-1}); }, false},
    {"refresh seconds negative", [](DeviceRecord& d) { d.refresh = Value(-0.5); }, false},
    {"refresh seconds infinite", [](DeviceRecord& d) { d.refresh = Value(-kInfinity); }, false},
    {"expiry seconds as a real", [](DeviceRecord& d) { d.expires = Value(90.5); }, true, kMessaging, 90.5},
    {"expiry seconds zero", [](DeviceRecord& d) { d.expires = Value(int64_t{0}); }, true, kMessaging, 0},
    {"expiry seconds huge", [](DeviceRecord& d) { d.expires = Value(1e300); }, true, kMessaging,
     kMaxPeerTokenSeconds},
    {"expiry seconds above the signed range",
     [](DeviceRecord& d) { d.expires = Value(std::numeric_limits<uint64_t>::max()); }, true, kMessaging,
     kMaxPeerTokenSeconds},
};

// The interface adds GetParam() to a fixture that already derives from the GoogleTest base class,
// which must not be inherited twice.
class DevicesKeptOrDropped : public IdentityStoreTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DevicesKeptOrDropped, ByWhatTheirRecordHolds) {
  DeviceRecord device;
  GetParam().change(device);
  // The expected dates are counted from this reading, so the clock must not move before the answer
  // has been stored.
  const double now = platform::Clock::now();
  EXPECT_EQ(store(kPeer, {device}, kMe, GetParam().service), GetParam().kept);
  const PeerURIEntry* entry = manager_->entryForTesting(kPeer, kMe, GetParam().service);
  if (!GetParam().kept) {
    // Dropping the only device leaves no entry at all, not an entry with zero devices.
    EXPECT_EQ(entry, nullptr);
    return;
  }
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->deviceCount(), 1u);
  EXPECT_EQ(entry->pushTokens[0], bytes("push-1"));
  EXPECT_EQ(entry->sessionTokens[0], bytes("session-1"));
  // For the 90.5 row this is now + 90.5; for the 1e300 row it is now + kMaxPeerTokenSeconds.
  EXPECT_DOUBLE_EQ(entry->expireDates[0].secondsSince2001, now + GetParam().expiresIn);
  // No row with a kept device changes the refresh time, so 1800 holds for all of them. With an
  // expiry of zero the refresh date even lies after the expiry date; it is not cut back.
  EXPECT_DOUBLE_EQ(entry->refreshDates[0].secondsSince2001, now + 1800);
}

// Each row becomes a test numbered by its position, starting at 0 for "complete", so a row
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, DevicesKeptOrDropped, ::testing::ValuesIn(kDeviceCases));

// Records that give no device leave the earlier entry as it was.
TEST_F(IdentityStoreTest, AnAnswerWithoutUsableDevicesChangesNothing) {
  // This entry is the witness: after each failed answer below, push-1 must still be the only token
  // for the peer.
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1)}));
  DeviceRecord noToken = DeviceRecord::numbered(2);
  noToken.pushToken.reset();

  // Holds a whole answer rather than one device, because most rows are malformed above the level
  // of a device record.
  struct RecordCase {
    const char* name;
    Value identities;
    std::string uri;
  };
  const std::vector<RecordCase> cases = {
      {"no device has a push token", answerFor(kPeer, {noToken, noToken}), kPeer},
      {"empty list", answerFor(kPeer, {}), kPeer},
      {"identities not a list",
       Value(ValueDictionary{{kPeer, Value(ValueDictionary{{"identities", Value(ValueDictionary{})}})}}), kPeer},
      {"no identities", Value(ValueDictionary{{kPeer, Value(ValueDictionary{})}}), kPeer},
      {"record not a dictionary", Value(ValueDictionary{{kPeer, Value(Value::Array{})}}), kPeer},
      {"devices not dictionaries",
       Value(ValueDictionary{{kPeer, Value(ValueDictionary{{"identities", Value(Value::Array{Value("x")})}})}}), kPeer},
      {"no record for the URI", answerFor("mailto:other@example.com", {DeviceRecord::numbered(3)}), kPeer},
      {"answer not a dictionary", Value(Value::Array{}), kPeer},
      {"empty URI", answerFor("", {DeviceRecord::numbered(3)}), ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, since store() takes device records and could not pass on an answer of the
    // wrong shape.
    EXPECT_FALSE(manager_->_setIdentityInfoForURIFromURIService(c.identities, c.uri, kMe, kMessaging));
    // Looks at the peer's entry even in the row with the empty URI, so a refused answer must not
    // touch another URI either. As nothing changes, the next row starts from the same state.
    EXPECT_EQ(pushTokensOf(kPeer), std::vector<Data>{bytes("push-1")});
  }
  // The device is usable here, so the empty sender alone must cause the refusal; the next check
  // does the same for the service.
  EXPECT_FALSE(manager_->_setIdentityInfoForURIFromURIService(answerFor(kPeer, {DeviceRecord::numbered(3)}), kPeer,
                                                              "", kMessaging))
      << "no sender";
  EXPECT_FALSE(
      manager_->_setIdentityInfoForURIFromURIService(answerFor(kPeer, {DeviceRecord::numbered(3)}), kPeer, kMe, ""))
      << "no service";
}

// The device left out is the middle one, so the test also shows that the remaining ones close up
// in their order, with no gap at its index.
TEST_F(IdentityStoreTest, ADeviceWithoutSessionTokenIsLeftOutOfTheEntry) {
  DeviceRecord second = DeviceRecord::numbered(2);
  second.sessionToken.reset();
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1), second, DeviceRecord::numbered(3)}));
  EXPECT_EQ(pushTokensOf(kPeer), (std::vector<Data>{bytes("push-1"), bytes("push-3")}));
}

// Devices are not merged: numbers 1 and 2 are gone although the second answer never mentions them.
// This holds only for an answer with a usable device; without one the entry stays.
TEST_F(IdentityStoreTest, ANewAnswerReplacesTheWholeEntry) {
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1), DeviceRecord::numbered(2)}));
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(3)}));
  const PeerURIEntry* entry = manager_->entryForTesting(kPeer, kMe, kMessaging);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pushTokens, std::vector<Data>{bytes("push-3")});
  EXPECT_EQ(entry->sessionTokens, std::vector<Data>{bytes("session-3")});
}

// Only the capability properties and the public key are kept, values as they came.
TEST_F(IdentityStoreTest, ClientDataKeepsOnlyTheKnownKeys) {
  // The values have deliberately mixed types: a boolean, an integer and a text for capability
  // properties. They must come back with those types, not converted to booleans.
  DeviceRecord rich = DeviceRecord::numbered(1);
  rich.clientData = Value(ValueDictionary{
      {std::string(HVXIdentityClientInfoNameString()), Value(bytes("key"))},
      {std::string(HVXRegistrationPropertyShowPeerErrors), Value(true)},
      {std::string(HVXRegistrationPropertyOptionallyReceiveTypingIndicator), Value(int64_t{0})},
      {std::string(HVXRegistrationPropertyIsC2KEquipment), Value("yes")},
      {"supports-media-v2", Value(true)},
      {"public-message-identity-version", Value(int64_t{2})},
  });
  DeviceRecord bare = DeviceRecord::numbered(2);
  bare.clientData = Value(ValueDictionary{{"something-else", Value(true)}});
  // Stored on a service that does not require the key; on the messaging service the bare device
  // would be dropped.
  ASSERT_TRUE(store(kPeer, {rich, bare}, kMe, "com.vexlo.pellux"));

  const PeerURIEntry* entry = manager_->entryForTesting(kPeer, kMe, "com.vexlo.pellux");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->clientData.size(), 2u);
  // Four of the six entries remain; the media and message identity version entries are filtered
  // out.
  EXPECT_EQ(entry->clientData[0],
            (ValueDictionary{{std::string(HVXRegistrationPropertyShowPeerErrors), Value(true)},
                             {std::string(HVXRegistrationPropertyOptionallyReceiveTypingIndicator), Value(int64_t{0})},
                             {std::string(HVXRegistrationPropertyIsC2KEquipment), Value("yes")},
                             {std::string(HVXIdentityClientInfoNameString()), Value(bytes("key"))}}));
  // A device with nothing worth keeping still gets an empty dictionary, so index 1 goes on meaning
  // the second device in each of the entry's lists.
  EXPECT_EQ(entry->clientData[1], ValueDictionary{});
}

// Every client-data callback hears every stored device, with the URI as it was queried; a
// callback may clear the cache meanwhile without disturbing the others.
TEST_F(IdentityStoreTest, ClientDataCallbacksHearEveryStoredDevice) {
  std::vector<std::string> heard;
  // Makes a callback that writes one line per call, starting with its own name. The name is copied
  // into the callback, but the list is captured by reference and must outlive any call.
  auto record = [&heard](const std::string& who) {
    return [&heard, who](const std::string& service, const Data& token, const std::string& uri,
                         const std::string& from, const ValueDictionary& clientData) {
      // The last number is the size of the filtered client data: 1 for the device with just the
      // key, 0 for the one whose only property is not a known one.
      heard.push_back(who + " " + service + " " + std::string(token.begin(), token.end()) + " " + uri + " " + from +
                      " " + std::to_string(clientData.size()));
    };
  };
  manager_->addClientDataUpdateBlockForToken(record("a"), std::string("a"));
  manager_->addClientDataUpdateBlockForToken(
      [this, inner = record("b")](const std::string& service, const Data& token, const std::string& uri,
                                  const std::string& from, const ValueDictionary& clientData) {
        inner(service, token, uri, from, clientData);
        // Runs on the first device already, yet "b" must still hear of push-2. The devices being
        // reported therefore must not be read from the cache entry once callbacks have begun.
        manager_->clearCache();
      },
      std::string("b"));
  DeviceRecord bare = DeviceRecord::numbered(2);
  bare.clientData = Value(ValueDictionary{{"something-else", Value(true)}});
  ASSERT_TRUE(store("Mailto:Peer@Example.com", {DeviceRecord::numbered(1), bare}, kMe, "com.vexlo.pellux"));

  // One callback hears all the devices before the next callback hears the first. The URI keeps its
  // capitals, as in the query.
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "a com.vexlo.pellux push-1 Mailto:Peer@Example.com mailto:me@example.com 1",
                       "a com.vexlo.pellux push-2 Mailto:Peer@Example.com mailto:me@example.com 0",
                       "b com.vexlo.pellux push-1 Mailto:Peer@Example.com mailto:me@example.com 1",
                       "b com.vexlo.pellux push-2 Mailto:Peer@Example.com mailto:me@example.com 0",
                   }));
}

TEST_F(IdentityStoreTest, TheRefreshOverrideReplacesTheAnswersRefreshTime) {
  const double now = platform::Clock::now();
  struct OverrideCase {
    std::optional<Value> value;
    double refreshIn;
  };
  // Only a positive override counts: 30 gives now + 30, while 0, -5 and an absent value fall back
  // to the 1800 of the answer.
  for (const OverrideCase& c : {OverrideCase{Value(int64_t{30}), 30}, OverrideCase{Value(int64_t{0}), 1800},
                                OverrideCase{Value(int64_t{-5}), 1800}, OverrideCase{std::nullopt, 1800}}) {
    SCOPED_TRACE(c.value ? c.value->description() : "absent");
    // Set in every round, also without a value, so that the override of an earlier row does not
    // stay in force.
    setDebugDefault("HVXIDRefreshExpiry", c.value);
    DeviceRecord noRefresh = DeviceRecord::numbered(2);
    noRefresh.refresh.reset();
    // 30 occurs only in the row whose override applies, so it serves to tell that row from the
    // others.
    const bool overridden = c.refreshIn == 30;
    ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1), noRefresh}));
    const PeerURIEntry* entry = manager_->entryForTesting(kPeer, kMe, kMessaging);
    ASSERT_NE(entry, nullptr);
    // With the override a device needs no refresh time of its own.
    ASSERT_EQ(entry->deviceCount(), overridden ? 2u : 1u);
    // With the override both devices get now + 30, including the first, which brought a refresh
    // time of its own.
    for (const Date& refresh : entry->refreshDates) EXPECT_DOUBLE_EQ(refresh.secondsSince2001, now + c.refreshIn);
  }
}

// A full peer map is emptied before the next answer goes in: only the new URI is left.
TEST_F(IdentityStoreTest, APeerMapOfMoreThanSixHundredURIsIsPurgedFirst) {
  auto uriNumber = [](int n) { return "mailto:peer" + std::to_string(n) + "@example.com"; };
  // Numbers 0 to 599 give 600 URIs. The next store finds exactly 600, which is not more than the
  // limit, and so makes 601 without a purge.
  for (int n = 0; n < 600; ++n) ASSERT_TRUE(store(uriNumber(n), {DeviceRecord::numbered(1)}));
  ASSERT_TRUE(store(uriNumber(600), {DeviceRecord::numbered(1)}));
  EXPECT_EQ(manager_->activeURIsFromURIService(kMe, kMessaging)->size(), 601u) << "601 fit";

  // Now 601 are held, which is over the limit: the map is emptied, and then number 601 goes in
  // alone.
  ASSERT_TRUE(store(uriNumber(601), {DeviceRecord::numbered(1)}));
  EXPECT_EQ(manager_->activeURIsFromURIService(kMe, kMessaging), std::vector<std::string>{uriNumber(601)});
  EXPECT_TRUE(log_->containsText("Purging peer ID map now, all subsequent queries will hit the server"));
}

TEST_F(IdentityStoreTest, InSelfTokenModeAFullPeerMapKeepsGrowing) {
  setDebugDefault("ForceSelfTokens", Value(true));
  auto uriNumber = [](int n) { return "mailto:peer" + std::to_string(n) + "@example.com"; };
  // The same 602 stores that cause a purge in the test before; with self tokens forced, all of
  // them stay.
  for (int n = 0; n < 602; ++n) ASSERT_TRUE(store(uriNumber(n), {DeviceRecord::numbered(1)}));
  EXPECT_EQ(manager_->activeURIsFromURIService(kMe, kMessaging)->size(), 602u);
}

// The purge happens before the answer is looked at, even when the answer then stores nothing.
TEST_F(IdentityStoreTest, ThePurgeRunsAlsoForAnAnswerThatStoresNothing) {
  // Fills the map to 601, the smallest size at which the next answer sets off the purge.
  for (int n = 0; n < 601; ++n) {
    ASSERT_TRUE(store("mailto:peer" + std::to_string(n) + "@example.com", {DeviceRecord::numbered(1)}));
  }
  DeviceRecord unusable = DeviceRecord::numbered(1);
  unusable.pushToken.reset();
  EXPECT_FALSE(store(kPeer, {unusable}));
  // The result is an empty list and not nullopt: the sender and service are still known after the
  // purge, only without URIs.
  EXPECT_EQ(manager_->activeURIsFromURIService(kMe, kMessaging), std::vector<std::string>{});
}

TEST_F(IdentityStoreTest, ASenderQueryingItsOwnURIKeepsTheLastSessionTokenAsDisasterToken) {
  // The URI equals the sender here, which is what makes the session token be kept. Each device has
  // one and the last in the answer wins, hence session-2.
  ASSERT_TRUE(store(kMe, {DeviceRecord::numbered(1), DeviceRecord::numbered(2)}));
  EXPECT_EQ(manager_->_disasterModeTokenForURI(kMe), bytes("session-2"));
  // Only exactly the same string counts as the sender's own URI.
  ASSERT_TRUE(store("MAILTO:me@example.com", {DeviceRecord::numbered(3)}));
  EXPECT_EQ(manager_->_disasterModeTokenForURI(kMe), bytes("session-2"));
  EXPECT_FALSE(manager_->_disasterModeTokenForURI(""));
}

// Shows the limit on held senders from both sides: renewing a token at the limit changes it in
// place, while a new sender makes room for itself by pushing out another.
TEST_F(IdentityStoreTest, ASixthSenderEvictsOneOfTheFiveHeld) {
  for (int n = 1; n <= 5; ++n) manager_->_setDisasterModeTokenForURI(bytes("t"), "sender-" + std::to_string(n));
  manager_->_setDisasterModeTokenForURI(bytes("renewed"), "sender-3");
  EXPECT_EQ(manager_->disasterModeTokensForTesting().size(), 5u) << "a sender already held evicts no one";
  manager_->_setDisasterModeTokenForURI(bytes("t"), "sender-6");
  EXPECT_EQ(manager_->disasterModeTokensForTesting().size(), 5u);
  // The newcomer must not be the one evicted, and the renewed sender-3 must survive too. Which of
  // the others gives way is left open.
  EXPECT_EQ(manager_->_disasterModeTokenForURI("sender-6"), bytes("t"));
  EXPECT_EQ(manager_->_disasterModeTokenForURI("sender-3"), bytes("renewed"));
}

// Token times read from the answer, alone.
TEST(PeerTokenSeconds, ReadsNumbersAndClampsThem) {
  using encryption::PeerTokenSeconds;
  using encryption::readPeerTokenSeconds;
  using State = PeerTokenSeconds::State;
  // One field of an answer and how it is read. A field that is absent or not a number is missing,
  // a number that cannot be a duration is unusable, and the rest is usable after clamping.
  struct SecondsCase {
    std::optional<Value> field;
    State state;
    double seconds;
  };
  // Booleans and dates do not pass for numbers. Negative zero is usable, as it compares equal to
  // zero. One second above the maximum is cut to the maximum, but infinity is refused rather than
  // clamped.
  const std::vector<SecondsCase> cases = {
      {std::nullopt, State::missing, 0},
      {Value("60"), State::missing, 0},
      {Value(true), State::missing, 0},
      {Value(Date{60}), State::missing, 0},
      {Value(int64_t{60}), State::usable, 60},
      {Value(60.25), State::usable, 60.25},
      {Value(-0.0), State::usable, 0},
      {Value(kMaxPeerTokenSeconds + 1), State::usable, kMaxPeerTokenSeconds},
      {Value(std::numeric_limits<int64_t>::max()), State::usable, kMaxPeerTokenSeconds},
      {Value(int64_t{-60}), State::unusable, 0},
      {Value(std::numeric_limits<int64_t>::min()), State::unusable, 0},
      {Value(kNaN), State::unusable, 0},
      {Value(kInfinity), State::unusable, 0},
  };
  for (const SecondsCase& c : cases) {
    SCOPED_TRACE(c.field ? c.field->description() : "absent");
    // An absent field is passed as a null pointer, which the reader has to accept.
    PeerTokenSeconds read = readPeerTokenSeconds(c.field ? &*c.field : nullptr);
    EXPECT_EQ(read.state, c.state);
    // Seconds are 0 in both states that are not usable, but 0 is also a valid reading, so a caller
    // must go by the state and not by the number.
    EXPECT_DOUBLE_EQ(read.seconds, c.seconds);
  }
}

}  // namespace
}  // namespace hvx::peers_test
