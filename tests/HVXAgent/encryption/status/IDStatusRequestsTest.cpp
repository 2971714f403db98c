#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "tests/HVXAgent/encryption/status/IDStatusFixture.h"

namespace hvx::status_test {
namespace {

using RequestsTest = IDStatusFixture;

TEST_F(RequestsTest, RefusesAMalformedRequestOnceWithoutALookup) {
  struct Case {
    const char* name;
    std::string service;
    std::string fromURI;
    Value sender;
  };
  for (const Case& c : {Case{"no service", "", kMe, identity()}, Case{"no sender URI", kMessaging, "", identity()},
                        Case{"no identity", kMessaging, kMe, Value()},
                        Case{"sentinel sender", kMessaging, "__HVX_Sentinel_Alias__", identity()}}) {
    SCOPED_TRACE(c.name);
    observed.clear();
    auto heard = request({kPeer}, c.service, true, c.fromURI, c.sender);
    ASSERT_EQ(heard->size(), 1u);
    EXPECT_FALSE(heard->front().updates);
    EXPECT_FALSE(heard->front().success);
    EXPECT_EQ(heard->front().fromURI, c.fromURI);
    EXPECT_EQ(heard->front().service, c.service);
    EXPECT_EQ(queryCount(), 0u);
    EXPECT_TRUE(observed.empty());
  }
}

TEST_F(RequestsTest, LooksUpAnUnknownURIAndAnswersOnceWhenTheQueryEnds) {
  auto heard = request({"mailto:Peer@Example.com"});
  ASSERT_EQ(queryCount(), 1u);
  EXPECT_EQ(peers->queries[0].uris, (std::vector<std::string>{kPeer}));
  EXPECT_TRUE(peers->queries[0].forSending);
  EXPECT_FALSE(peers->queries[0].forRefresh);
  EXPECT_TRUE(heard->empty());

  // A second request while the first waits: the URI was stamped unknown, so no second query.
  auto again = request({kPeer});
  EXPECT_EQ(queryCount(), 1u);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().updates, statusMap(kMessaging, {{kPeer, 0}}));

  peers->answer(0, {kPeer});
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front().updates, statusMap(kMessaging, {{kPeer, 1}}));
  EXPECT_TRUE(heard->front().success);
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 1);
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed.back().updates, statusMap(kMessaging, {{kPeer, 1}}));
}

TEST_F(RequestsTest, AnInvalidResultIsFreshForTheNegativeTimeAndAnUnknownOneKeepsIt) {
  request({kPeer});
  peers->answer(0, {});  // no tokens: invalid
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 2);

  // Built in: invalid results 120 s, unknown ones 60 s.
  engine.advance(119);
  request({kPeer});
  EXPECT_EQ(queryCount(), 1u);
  engine.advance(2);
  request({kPeer});
  ASSERT_EQ(queryCount(), 2u);

  // That lookup fails: the status stays invalid, fresh for the next 60 s only.
  ValueDictionary errors;
  errors.set(kPeer, HVXError("PXErrorDomain", 7).dictionaryRepresentation());
  peers->answer(1, {}, false, Value(errors));
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 2);
  engine.advance(59);
  request({kPeer});
  EXPECT_EQ(queryCount(), 2u);
  engine.advance(2);
  request({kPeer});
  EXPECT_EQ(queryCount(), 3u);
}

TEST_F(RequestsTest, AValidURIAnswersFromTheCacheExceptOnTheMessagingService) {
  for (const char* service : {kOther, kMessaging}) {
    controller->setCachedIDStatusForIDFromURIFromService(1, kPeer, kMe, service);
  }
  const size_t before = queryCount();
  auto heard = request({kPeer, kPhone}, kOther);
  EXPECT_EQ(queryCount(), before);
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front().updates, statusMap(kOther, {{kPeer, 1}, {kPhone, 0}}));
  // The other URI got its unknown record all the same: within 60 s it is not queried alone.
  request({kPhone}, kOther);
  EXPECT_EQ(queryCount(), before);

  heard = request({kPeer, kPhone}, kMessaging);
  ASSERT_EQ(queryCount(), before + 1);
  EXPECT_EQ(peers->queries.back().uris, (std::vector<std::string>{kPhone}));
  EXPECT_TRUE(heard->empty());
}

TEST_F(RequestsTest, WithoutAllowQueryNothingIsLookedUp) {
  auto heard = request({kPeer}, kMessaging, /*allowQuery=*/false);
  EXPECT_EQ(queryCount(), 0u);
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front().updates, statusMap(kMessaging, {{kPeer, 0}}));
  EXPECT_TRUE(heard->front().success);
}

TEST_F(RequestsTest, InvalidURIsAreLeftOutOfTheQueryAndAnsweredInvalid) {
  auto heard = request({"mailto:nobody", kPeer});
  ASSERT_EQ(queryCount(), 1u);
  EXPECT_EQ(peers->queries[0].uris, (std::vector<std::string>{kPeer}));
  peers->answer(0, {kPeer});
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front().updates, statusMap(kMessaging, {{"mailto:nobody", 2}, {kPeer, 1}}));

  // Only invalid URIs: nothing to query, answered from the cache at once.
  heard = request({"tel:5550002"});
  EXPECT_EQ(queryCount(), 1u);
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front().updates, statusMap(kMessaging, {{"tel:5550002", 2}}));
}

TEST_F(RequestsTest, TheHourlyWindowCapsLookups) {
  ValueDictionary bag;
  bag.set("device-queries-per-hour", Value(int64_t{3}));
  setMessagingBag(bag);

  // As built, one request may go past the limit: only "below the limit" is checked.
  request({"mailto:a1@example.com", "mailto:a2@example.com", "mailto:a3@example.com", "mailto:a4@example.com"});
  ASSERT_EQ(queryCount(), 1u);
  EXPECT_EQ(controller->queriesThisHour(), 4);

  // At the limit: answered from the cache, even with a valid URI among them.
  controller->setCachedIDStatusForIDFromURIFromService(1, kPeer, kMe, kOther);
  for (const std::string& service : {std::string(kMessaging), std::string(kOther)}) {
    auto heard = request({"mailto:b1@example.com", kPeer}, service);
    EXPECT_EQ(queryCount(), 1u);
    ASSERT_EQ(heard->size(), 1u);
    EXPECT_TRUE(heard->front().success);
  }

  engine.advance(3600);
  request({"mailto:b2@example.com"});
  EXPECT_EQ(queryCount(), 1u) << "the window lasts until more than 3600 s have passed";
  engine.advance(1);
  request({"mailto:b3@example.com"});
  EXPECT_EQ(queryCount(), 2u);
  EXPECT_EQ(controller->queriesThisHour(), 1);
}

// A bag limit past 10000 queries an hour (or below 0) would take the cap away: it counts as
// missing, so the built-in 200 holds.
TEST_F(RequestsTest, AnHourlyLimitOutsideItsBoundsCountsAsMissing) {
  size_t queries = 0;
  int row = 0;
  for (const Value& limit : {Value(int64_t{10001}), Value(std::numeric_limits<int64_t>::max()), Value(int64_t{-1}),
                             Value(1e300)}) {
    SCOPED_TRACE(limit.description());
    ValueDictionary bag;
    bag.set("device-queries-per-hour", limit);
    setMessagingBag(bag);
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) many.push_back("mailto:r" + std::to_string(row) + "-" + std::to_string(i) + "@example.com");
    request(many);
    EXPECT_EQ(queryCount(), ++queries);
    EXPECT_EQ(controller->queriesThisHour(), 200);
    request({"mailto:over-" + std::to_string(row) + "@example.com"});
    EXPECT_EQ(queryCount(), queries) << "the 200 of the built-in limit are used up";
    engine.advance(3601);
    ++row;
  }
}

TEST_F(RequestsTest, AnInvalidResultForTheSendersOwnURIIsNotStored) {
  request({kMe, kPeer});
  ASSERT_EQ(queryCount(), 1u);
  peers->answer(0, {});
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 2);
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kMe, kMe, kMessaging), 0);
}

TEST_F(RequestsTest, AnswersEveryRequestExactlyOnce) {
  ValueDictionary bag;
  bag.set("device-queries-per-hour", Value(int64_t{1}));
  setMessagingBag(bag);
  controller->setCachedIDStatusForIDFromURIFromService(1, kPeer, kMe, kOther);
  std::vector<std::shared_ptr<std::vector<Heard>>> requests = {
      request({kPeer}, ""),                        // refused
      request({kPeer}, kOther),                    // from the cache
      request({"mailto:q@example.com"}),           // by a query
      request({"mailto:r@example.com"}),           // over the limit
  };
  peers->answer(0, {});
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]->size(), 1u) << i;
}

TEST_F(RequestsTest, ObserversHearEveryPeerQueryButNotASetStatus) {
  controller->setCachedIDStatusForIDFromURIFromService(2, kPeer, kMe, kMessaging);
  EXPECT_TRUE(observed.empty());

  // A query the send path made: its answer reaches the cache and the observers.
  ASSERT_TRUE(peers->observers.count(Controller::kPeerObserverToken));
  ValueDictionary results;
  results.set(kPeer, Value(true));
  results.set(kPhone, Value(false));
  peers->observers[Controller::kPeerObserverToken](kMe, Value(results), kMessaging, true, std::nullopt, false);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].updates, statusMap(kMessaging, {{kPeer, 1}, {kPhone, 2}}));
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 1);

  // A failed one: code 3 of the peer lookup makes the URI invalid, another error leaves it; the
  // first error reaches the observers without the sender's certificate.
  ValueDictionary userInfo;
  userInfo.set(HVXPeerIDManagerFromIdentityUserInfoKey, identity());
  userInfo.set("kept", Value("yes"));
  ValueDictionary errors;
  errors.set(kPeer, HVXError("hvxpeeridmanagererrordomain", 3, userInfo).dictionaryRepresentation());
  errors.set(kPhone, HVXError("PXErrorDomain", 9).dictionaryRepresentation());
  peers->observers[Controller::kPeerObserverToken](kMe, Value(results), kMessaging, false, Value(errors), false);
  ASSERT_EQ(observed.size(), 2u);
  ASSERT_TRUE(observed[1].error);
  EXPECT_EQ(observed[1].error->code(), 3);
  EXPECT_FALSE(observed[1].error->userInfo().contains(HVXPeerIDManagerFromIdentityUserInfoKey));
  EXPECT_TRUE(observed[1].error->userInfo().contains("kept"));
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 2);
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPhone, kMe, kMessaging), 2);

  // A forgotten device: its URI's status stays, usable for the unknown-result time only.
  peers->purges[Controller::kPeerObserverToken](kMessaging, Data{9}, kPeer, kMe);
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 2);
  EXPECT_EQ(observed.size(), 2u);

  controller.reset();
  EXPECT_TRUE(peers->observers.empty());
  EXPECT_TRUE(peers->purges.empty());
}

}  // namespace
}  // namespace hvx::status_test
