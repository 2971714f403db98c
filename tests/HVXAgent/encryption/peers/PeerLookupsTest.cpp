// Reading the cache: URI forms, expiry, the own device, session tokens of destinations and
// capability properties.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"

namespace hvx::peers_test {
namespace {

// Stores device records through the fixture, moves the engine's clock where time matters, and
// compares what the manager's read operations answer. Entries belong to a sender and a service,
// kMe and kMessaging unless a test names another sender, so a lookup sees only what was stored
// under the same pair. Expiry and refresh times count from the moment of storing, which makes the
// order of storing, advancing and asking part of the expectation. The two storing and asking
// helpers supply the usual devices and arguments, so that a test spells out only what it varies.
class PeerLookupsTest : public PeerCacheFixture {
 protected:
  // Two devices of kPeer: push-1 expiring in 100 s, push-2 in 1000 s.
  void storeTwoDevices(const std::string& uri = kPeer) {
    // An integer date is a number of seconds from storing: the session-token test reads these two
    // back as now + 100 and now + 1000. The refresh date stays at the record's default, which that
    // test reads as now + 1800.
    DeviceRecord first = DeviceRecord::numbered(1);
    first.expires = Value(int64_t{100});
    DeviceRecord second = DeviceRecord::numbered(2);
    second.expires = Value(int64_t{1000});
    // ASSERT_TRUE needs a function returning void, and a failure ends this helper, not the test
    // that called it.
    ASSERT_TRUE(store(uri, {first, second}));
  }
  // Takes its argument by value so that the caller's list keeps its order. It serves comparisons
  // where the order of tokens is not part of the expectation.
  std::vector<Data> sorted(std::vector<Data> tokens) {
    std::sort(tokens.begin(), tokens.end());
    return tokens;
  }
  // The default identity is a null Value, with which no refresh query starts, so plain lookups
  // leave startedQueries_ empty even when a device is due.
  PeerSessionTokensByURI sessionTokens(const std::vector<std::string>& uris, const Value& identity = Value(),
                                       bool includeSelf = true, bool fullyRemoveSelf = false) {
    return manager_->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
        uris, kMe, kMessaging, identity, includeSelf, fullyRemoveSelf);
  }
};

// Every operation finds an entry whatever letter case and surrounding blanks the URI had when
// it was stored and when it is asked for.
TEST_F(PeerLookupsTest, EveryOperationFindsTheEntryInAnyURIForm) {
  // Reduces operations with different results to one yes or no. Those that return nothing are
  // judged by asking the cache afterwards, under the plain kPeer form.
  struct Operation {
    const char* name;
    std::function<bool(Manager&, const std::string& uri)> finds;
  };
  const Data push1 = bytes("push-1");
  const std::vector<Operation> operations = {
      {"peerTokensForURI...FullyRemoveSelf",
       [](Manager& m, const std::string& uri) {
         return !m.peerTokensForURIFromURIServiceFullyRemoveSelf(uri, kMe, kMessaging, false).empty();
       }},
      {"sessionTokenForURI...",
       [push1](Manager& m, const std::string& uri) {
         return m
             .sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
                 uri, push1, kMe, kMessaging, nullptr, nullptr, Value(), true)
             .has_value();
       }},
      {"hasPeerTokensForURI", [](Manager& m, const std::string& uri) {
         return m.hasPeerTokensForURIFromURIService(uri, kMe, kMessaging);
       }},
      {"hasProperty", [push1](Manager& m, const std::string& uri) {
         return m.shouldShowPeerErrorsForPushTokenFromURIService(uri, push1, kMe, kMessaging);
       }},
      {"timeToCacheURI status 1", [](Manager& m, const std::string& uri) {
         return m.timeToCacheURIFromURIServiceForStatus(uri, kMe, kMessaging, 1) > 0;
       }},
      {"notePeerToken keeps a cached device", [push1](Manager& m, const std::string& uri) {
         m.notePeerTokenForURIFromURIService(push1, uri, kMe, kMessaging);
         return m.hasPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
       }},
      {"forgetSessionTokensForURI", [](Manager& m, const std::string& uri) {
         // Success here means that the entry is gone: a removal that missed the asked form would
         // leave kPeer present and give false.
         m.forgetSessionTokensForURIFromURIService(uri, kMe, kMessaging);
         return !m.hasPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
       }},
      {"forgetPeerTokensForURI", [](Manager& m, const std::string& uri) {
         m.forgetPeerTokensForURIFromURIService(uri, kMe, kMessaging);
         return !m.hasPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
       }},
  };
  // Four spellings of one URI: plain, capitals in scheme and host, blanks and a tab around it, a
  // newline with mixed case. With 4 stored forms, 4 asked forms and 8 operations the loops run 128
  // rounds.
  const std::vector<std::string> forms = {kPeer, "MAILTO:Peer@EXAMPLE.com", "  mailto:peer@example.com\t",
                                          "\nMailto:Peer@Example.Com "};
  for (const std::string& stored : forms) {
    for (const std::string& asked : forms) {
      for (const Operation& operation : operations) {
        SCOPED_TRACE(std::string(operation.name) + " stored as [" + stored + "] asked as [" + asked + "]");
        DeviceRecord device = DeviceRecord::numbered(1);
        // The property is there for the hasProperty operation, which would find the entry and
        // still answer false without it.
        device.clientData = Value(ValueDictionary{{std::string(HVXIdentityClientInfoNameString()), Value(bytes("k"))},
                                                  {std::string(HVXRegistrationPropertyShowPeerErrors), Value(true)}});
        ASSERT_TRUE(store(stored, {device}));
        EXPECT_TRUE(operation.finds(*manager_, asked));
        // Starts the next round empty. Otherwise an entry left from another stored form could
        // answer for the one under test.
        manager_->clearCache();
      }
    }
  }
}

// One expired device hides every device of its URI; "now" counts as passed.
TEST_F(PeerLookupsTest, OneExpiredDeviceHidesTheURI) {
  storeTwoDevices();
  struct Moment {
    double after;
    bool visible;
  };
  // The steps add up: 99.5 s is just before push-1 expires, 0.5 s more lands on its expiry at 100
  // s, and the last stands at 110 s. In both later moments push-2 is still valid but hidden with
  // it.
  for (const Moment& moment : {Moment{99.5, true}, Moment{0.5, false}, Moment{10, false}}) {
    engine_.advance(moment.after);
    SCOPED_TRACE(platform::Clock::now());
    EXPECT_EQ(manager_->_peerTokensForURIFromURIService(kPeer, kMe, kMessaging) != nullptr, moment.visible);
    EXPECT_EQ(manager_->hasPeerTokensForURIFromURIService(kPeer, kMe, kMessaging), moment.visible);
    EXPECT_EQ(sessionTokens({kPeer})[kPeer].pushTokens.size(), moment.visible ? 2u : 0u);
    EXPECT_EQ(manager_->peerTokensForURIFromURIServiceFullyRemoveSelf(kPeer, kMe, kMessaging, false).size(),
              moment.visible ? 2u : 0u);
    // Ignoring expiry still gives every device, and one valid device keeps the URI active.
    const std::vector<Data>* all =
        manager_->_peerTokensForURIFromURIServiceIgnoreExpiration(kPeer, kMe, kMessaging, true);
    // Has to stop the test on null, since the next line dereferences the pointer.
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(manager_->activeURIsFromURIService(kMe, kMessaging), std::vector<std::string>{kPeer});
  }
  // The clock now stands at 1110 s, past push-2's 1000 s as well, so no device is left to keep the
  // URI active.
  engine_.advance(1000);
  // The answer is an empty list and not nullopt, which is kept for a missing sender or service.
  EXPECT_EQ(manager_->activeURIsFromURIService(kMe, kMessaging), std::vector<std::string>{});
  EXPECT_TRUE(manager_->entryForTesting(kPeer, kMe, kMessaging)) << "entries do not age out by themselves";
}

// A date has passed when it is missing or not later than now. A caching time of nullopt gives now
// itself, which by the same rule has already passed, while 42 gives a date 42 s ahead.
TEST_F(PeerLookupsTest, DatesPassWhenNotInTheFuture) {
  const double now = platform::Clock::now();
  EXPECT_TRUE(Manager::_datePassed(std::nullopt));
  EXPECT_TRUE(Manager::_datePassed(Date{now}));
  EXPECT_TRUE(Manager::_datePassed(Date{now - 1}));
  // One millisecond is far above what a double can resolve in a count of seconds of this kind,
  // about a ten-millionth near 10^9, so the sum stays greater than now.
  EXPECT_FALSE(Manager::_datePassed(Date{now + 0.001}));
  EXPECT_DOUBLE_EQ(Manager::timeToCacheKnownResults(std::nullopt).secondsSince2001, now);
  EXPECT_DOUBLE_EQ(Manager::timeToCacheKnownResults(42).secondsSince2001, now + 42);
}

// The own device's token leaves the sender's own URI (any letter case), and other URIs only
// when asked to.
TEST_F(PeerLookupsTest, TheOwnDeviceIsLeftOutOfTheSendersOwnURI) {
  // An ordinary record becomes the own device merely by carrying the push token that this device
  // has.
  DeviceRecord self = DeviceRecord::numbered(0);
  self.pushToken = Value(myToken());
  for (const std::string& uri : {std::string(kMe), std::string(kPeer)}) {
    // push-1 is stored twice, so a result that lists it once shows that duplicates are dropped.
    ASSERT_TRUE(store(uri, {self, DeviceRecord::numbered(1), DeviceRecord::numbered(1)}));
  }
  struct SelfCase {
    std::string uri;
    bool fullyRemoveSelf;
    std::vector<Data> tokens;
  };
  // Each URI holds self, push-1 and push-1. For kMe the own token goes whatever the flag says,
  // leaving push-1; for kPeer it stays until fullyRemoveSelf is true.
  const std::vector<SelfCase> cases = {
      {kMe, false, {bytes("push-1")}},
      {"MailTo:ME@example.com", false, {bytes("push-1")}},
      {kMe, true, {bytes("push-1")}},
      {kPeer, false, {bytes("push-1"), myToken()}},
      {kPeer, true, {bytes("push-1")}},
  };
  for (const SelfCase& c : cases) {
    SCOPED_TRACE(c.uri + (c.fullyRemoveSelf ? " fully removing self" : ""));
    EXPECT_EQ(sorted(manager_->peerTokensForURIFromURIServiceFullyRemoveSelf(c.uri, kMe, kMessaging,
                                                                             c.fullyRemoveSelf)),
              sorted(c.tokens))
        << "duplicates are removed too";
  }
}

// The own device is recognised by comparing tokens. With no own token there is nothing to compare
// with, so the record stays even on the sender's own URI with full removal asked for.
TEST_F(PeerLookupsTest, WithoutAnOwnTokenNothingIsRemoved) {
  HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps")->setPushToken(std::nullopt);
  // Runs work that is ready on the engine, so that anything the token change queued is done before
  // the lookup.
  engine_.runReady();
  DeviceRecord self = DeviceRecord::numbered(0);
  self.pushToken = Value(myToken());
  ASSERT_TRUE(store(kMe, {self}));
  EXPECT_EQ(manager_->peerTokensForURIFromURIServiceFullyRemoveSelf(kMe, kMe, kMessaging, true),
            std::vector<Data>{myToken()});
}

TEST_F(PeerLookupsTest, SessionTokensListEveryDestinationAndOnlyUsableDevices) {
  storeTwoDevices();
  // The clock does not move after storing, so the expected dates can be compared exactly.
  const double now = platform::Clock::now();
  // Joins a push token and a URI into one destination string. The lookup has to take it apart
  // again to find kPeer's entry and pick the device.
  const std::string tokenDestination = *HVXCopyIDForTokenWithURI(bytes("push-2"), kPeer);
  const std::string unknownDevice = *HVXCopyIDForTokenWithURI(bytes("push-9"), kPeer);

  PeerSessionTokensByURI tokens = sessionTokens({kPeer, "mailto:unknown@example.com"});
  // The uncached destination has a key too, with empty lists, so a caller finds an answer for both
  // URIs it asked about.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens["mailto:unknown@example.com"], PeerSessionTokens{});
  const PeerSessionTokens& peer = tokens[kPeer];
  // The four lists run in parallel and in stored order: index 0 is push-1 with session-1 and its
  // dates, index 1 is push-2 with its own.
  EXPECT_EQ(peer.pushTokens, (std::vector<Data>{bytes("push-1"), bytes("push-2")}));
  EXPECT_EQ(peer.sessionTokens, (std::vector<Data>{bytes("session-1"), bytes("session-2")}));
  EXPECT_EQ(peer.expireDates, (std::vector<Date>{Date{now + 100}, Date{now + 1000}}));
  // push-1 is due for refresh at 1800 s although it expires at 100 s: the refresh date is not cut
  // down to the expiry.
  EXPECT_EQ(peer.refreshDates, (std::vector<Date>{Date{now + 1800}, Date{now + 1800}}));

  // A token destination yields at most its one device, under the plain URI.
  EXPECT_EQ(sessionTokens({tokenDestination})[kPeer].pushTokens, std::vector<Data>{bytes("push-2")});
  // A device that is not listed yields empty lists under the plain URI, and does not fall back to
  // push-1 and push-2, which are cached there.
  EXPECT_EQ(sessionTokens({unknownDevice}), (PeerSessionTokensByURI{{kPeer, {}}}));
  // Destinations that reduce to the same URI share its entry.
  EXPECT_EQ(sessionTokens({tokenDestination, unknownDevice})[kPeer].pushTokens, std::vector<Data>{bytes("push-2")});
  EXPECT_TRUE(startedQueries_.empty()) << "nothing is due for refresh";
}

// Covers three flag pairs on a URI that is not the sender's. Leaving includeSelf false changes
// nothing there by itself; the own device goes only when fullyRemoveSelf is true as well.
TEST_F(PeerLookupsTest, SessionTokensWithoutTheOwnDevice) {
  DeviceRecord self = DeviceRecord::numbered(0);
  self.pushToken = Value(myToken());
  ASSERT_TRUE(store(kPeer, {self, DeviceRecord::numbered(1)}));
  EXPECT_EQ(sessionTokens({kPeer}, Value(), true)[kPeer].pushTokens.size(), 2u);
  EXPECT_EQ(sessionTokens({kPeer}, Value(), false, false)[kPeer].pushTokens.size(), 2u);
  EXPECT_EQ(sessionTokens({kPeer}, Value(), false, true)[kPeer].pushTokens, std::vector<Data>{bytes("push-1")});
}

// A device past its refresh date is still listed, and one refresh query for every destination
// of the call starts, only when an identity was given.
TEST_F(PeerLookupsTest, APassedRefreshDateStartsOneRefreshQueryForAllDestinations) {
  storeTwoDevices();
  DeviceRecord late = DeviceRecord::numbered(3);
  // At 20 s this device is 10 s past its refresh date but not expired. The devices of kPeer have
  // neither date behind them, so this one alone makes the query due.
  late.refresh = Value(int64_t{10});
  ASSERT_TRUE(store("mailto:late@example.com", {late}));
  engine_.advance(20);

  const std::vector<std::string> destinations = {kPeer, "mailto:late@example.com", "mailto:unknown@example.com"};
  EXPECT_EQ(sessionTokens(destinations)["mailto:late@example.com"].pushTokens, std::vector<Data>{bytes("push-3")});
  EXPECT_TRUE(startedQueries_.empty()) << "no identity, no query";

  PeerSessionTokensByURI tokens = sessionTokens(destinations, Value(bytes("certificate")));
  // The list is the same as without an identity: the lookup answers from the cache and does not
  // wait for the query it starts.
  EXPECT_EQ(tokens["mailto:late@example.com"].pushTokens, std::vector<Data>{bytes("push-3")});
  ASSERT_EQ(startedQueries_.size(), 1u);
  // The query names all three destinations in the order given, including kPeer, which is not due,
  // and the unknown URI, which has no entry.
  EXPECT_EQ(startedQueries_[0].uris, destinations);
  EXPECT_FALSE(startedQueries_[0].forSending);
  EXPECT_TRUE(startedQueries_[0].forRefresh);
}

TEST_F(PeerLookupsTest, OneDevicesSessionTokenAndDates) {
  storeTwoDevices();
  const double now = platform::Clock::now();
  // A date that no device here has. Finding it again after a miss shows that the lookup left the
  // output arguments alone.
  const Date untouched{-1};
  struct DeviceLookup {
    Data pushToken;
    std::optional<Data> sessionToken;
    Date expiry;
    Date refresh;
  };
  for (const DeviceLookup& c : {DeviceLookup{bytes("push-2"), bytes("session-2"), Date{now + 1000}, Date{now + 1800}},
                                DeviceLookup{bytes("push-9"), std::nullopt, untouched, untouched}}) {
    SCOPED_TRACE(std::string(c.pushToken.begin(), c.pushToken.end()));
    // Set anew for each row, or the dates written for push-2 would still be there when push-9 is
    // checked.
    Date expiry = untouched;
    Date refresh = untouched;
    EXPECT_EQ(manager_->sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
                  kPeer, c.pushToken, kMe, kMessaging, &expiry, &refresh, Value(), true),
              c.sessionToken);
    EXPECT_EQ(expiry, c.expiry);
    EXPECT_EQ(refresh, c.refresh);
  }
}

TEST_F(PeerLookupsTest, SelfTokenModeAnswersTheSendersDisasterToken) {
  // Storing a device under the sender's own URI is what gives the sender a disaster token. Number
  // 7 sets its session token apart from those of kPeer's devices.
  ASSERT_TRUE(store(kMe, {DeviceRecord::numbered(7)}));
  storeTwoDevices();
  setDebugDefault("ForceSelfTokens", Value(true));
  Date expiry{-1};
  // push-1 is cached with session-1, yet the answer is session-7: in this mode the sender's token
  // replaces that of the device asked for.
  EXPECT_EQ(manager_->_sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentity(
                kPeer, bytes("push-1"), kMe, kMessaging, &expiry, nullptr, Value()),
            bytes("session-7"));
  EXPECT_EQ(expiry, Date{-1}) << "no dates come with it";
  // Without dates it reaches no caller of the session-token lists.
  EXPECT_EQ(sessionTokens({kPeer})[kPeer], PeerSessionTokens{});
  // A sender without a disaster token looks its peers up as usual.
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1)}, "mailto:other@example.com"));
  EXPECT_EQ(manager_->_sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentity(
                kPeer, bytes("push-1"), "mailto:other@example.com", kMessaging, nullptr, nullptr, Value()),
            bytes("session-1"));
}

TEST_F(PeerLookupsTest, CapabilityPropertiesOfOneDevice) {
  DeviceRecord device = DeviceRecord::numbered(1);
  // One value of each kind that the check must judge: booleans, a zero and a non-zero integer, a
  // fraction, a string, and a true value under a name written out by hand.
  device.clientData = Value(ValueDictionary{
      {std::string(HVXIdentityClientInfoNameString()), Value(bytes("k"))},
      {std::string(HVXRegistrationPropertyShowPeerErrors), Value(true)},
      {std::string(HVXRegistrationPropertySupportsStickersV1), Value(int64_t{0})},
      {std::string(HVXRegistrationPropertySupportsChatAppsV1), Value(int64_t{3})},
      {std::string(HVXRegistrationPropertySupportsInvisibleInkV1), Value(0.5)},
      {std::string(HVXRegistrationPropertySupportsImpactEffectsV1), Value("1")},
      {"supports-media-v2", Value(true)},
  });
  ASSERT_TRUE(store(kPeer, {device}));
  struct PropertyCase {
    std::optional<std::string> property;
    Data pushToken;
    bool has;
  };
  // true and 3 count as having the property. 0, the fraction 0.5 and the string "1" do not, nor
  // does a property missing from the data. "supports-media-v2" is stored as true and still answers
  // false, so a true value in the data is not enough. The last row shows that an unlisted device
  // has nothing.
  const std::vector<PropertyCase> cases = {
      {std::string(HVXRegistrationPropertyShowPeerErrors), bytes("push-1"), true},
      {std::string(HVXRegistrationPropertySupportsChatAppsV1), bytes("push-1"), true},
      {std::string(HVXRegistrationPropertySupportsStickersV1), bytes("push-1"), false},
      {std::string(HVXRegistrationPropertySupportsInvisibleInkV1), bytes("push-1"), false},
      {std::string(HVXRegistrationPropertySupportsImpactEffectsV1), bytes("push-1"), false},
      {std::string(HVXRegistrationPropertySupportsKeepReceipts), bytes("push-1"), false},
      {std::string("supports-media-v2"), bytes("push-1"), false},
      {std::nullopt, bytes("push-1"), false},
      {std::string(HVXRegistrationPropertyShowPeerErrors), bytes("push-9"), false},
  };
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.property.value_or("no property"));
    EXPECT_EQ(manager_->hasPropertyForURIPushTokenFromURIService(c.property, kPeer, c.pushToken, kMe, kMessaging),
              c.has);
  }
  EXPECT_TRUE(manager_->shouldShowPeerErrorsForPushTokenFromURIService(kPeer, bytes("push-1"), kMe, kMessaging));
  // An hour is past the expiry the record has by default, so the same question that was just
  // answered with true now finds no usable device.
  engine_.advance(3600);
  EXPECT_FALSE(manager_->shouldShowPeerErrorsForPushTokenFromURIService(kPeer, bytes("push-1"), kMe, kMessaging))
      << "an expired URI";
}

TEST_F(PeerLookupsTest, TimeToCacheAValidURIIsItsEarliestExpiry) {
  storeTwoDevices();
  // The result is the number of seconds left until the first device expires: the smaller of 100
  // and 1000.
  EXPECT_DOUBLE_EQ(manager_->timeToCacheURIFromURIServiceForStatus(kPeer, kMe, kMessaging, 1), 100);
  EXPECT_DOUBLE_EQ(manager_->timeToCacheURIFromURIServiceForStatus("mailto:unknown@example.com", kMe, kMessaging, 1),
                   0);
  // 100 - 130 gives -30: the time is not cut off at zero, so a caller has to expect negative
  // values. Zero is what an uncached URI gives.
  engine_.advance(130);
  EXPECT_DOUBLE_EQ(manager_->timeToCacheURIFromURIServiceForStatus(kPeer, kMe, kMessaging, 1), -30);
  // Of equal dates the first is kept; missing arguments give none.
  EXPECT_FALSE(manager_->_earliestExpirationDateForURIFromURIService(kPeer, "", kMessaging));
  EXPECT_FALSE(manager_->_earliestExpirationDateForURIFromURIService("", kMe, kMessaging));
}

}  // namespace
}  // namespace hvx::peers_test
