/*
 * Checks how the ID status cache outlives the controller that fills it. The tests drive statuses
 * through the controller on the fixture's simulated clock, then compare three views: the
 * controller's answers, its loaded state and the preference domain on disk. Some of them destroy
 * the controller and create another, so that an answer can come only from the stored domain. The
 * decoder is also called directly, without a controller, on hand-built dictionaries with bad
 * versions, records and services.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "HVXAgent/encryption/status/IDStatusCacheDomain.h"
#include "platform/process/Process.h"
#include "tests/HVXAgent/encryption/status/IDStatusFixture.h"

namespace hvx::status_test {
namespace {

using hvx::encryption::decodeIDStatusCache;
using hvx::encryption::IDStatusRecord;
using hvx::encryption::kIDStatusCacheDomain;

using CacheTest = IDStatusFixture;

// Reads the stored domain and not the controller's memory, so a status that is set but not yet
// flushed does not show up here.
ValueDictionary domainOnDisk() { return QLCopyDomainValues(kIDStatusCacheDomain); }

// A field given as nullopt is left out altogether, so record(1, nan) stores both keys while
// record(1, std::nullopt) stores the status alone.
Value record(std::optional<int64_t> status, std::optional<double> date) {
  ValueDictionary fields;
  if (status) fields.set("IDStatus", Value(*status));
  if (date) fields.set("LookupDate", Value(*date));
  return Value(std::move(fields));
}

TEST_F(CacheTest, FlushesTheDomain120SecondsAfterTheLastUseAndReadsItBack) {
  controller->setCachedIDStatusForIDFromURIFromService(1, kPeer, kMe, kMessaging);
  controller->setCachedIDStatusForIDFromURIFromService(2, kPhone, kMe, kOther);
  // The read at 100 s restarts the 120 s wait. At 219 s only 119 s have passed since that use, so
  // nothing is written yet; at 221 s it is 121 s, and the cache is written and unloaded.
  engine.advance(100);
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 1);  // a use
  engine.advance(119);
  EXPECT_TRUE(domainOnDisk().empty());
  EXPECT_TRUE(controller->isLoaded());
  engine.advance(2);
  EXPECT_FALSE(controller->isLoaded());

  const ValueDictionary disk = domainOnDisk();
  EXPECT_EQ(Value(disk).get<int64_t>("CacheVersion"), 1);
  const Value* messaging = disk.find(kMessaging);
  ASSERT_TRUE(messaging && messaging->dictionaryValue());
  const Value* peer = messaging->dictionaryValue()->find(kPeer);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->get<int64_t>("IDStatus"), 1);
  // This is the wall clock the fixture starts with, when the status was set; the read 100 s later
  // did not restamp the record.
  EXPECT_EQ(peer->get<double>("LookupDate"), 800000000.0);

  // A new controller (a restart) reads it back.
  controller.reset();
  // The old controller is released first. A plain assignment would destroy it after the new one
  // was built, and its cleanup removes the peer observer kept under a token that both share.
  controller = Controller::create();
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 1);
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPhone, kMe, kOther), 2);
  // The snapshot holds bare status numbers by service and URI, without the dates or the
  // CacheVersion entry found on disk.
  EXPECT_EQ(controller->currentCache(), Value(ValueDictionary{{kMessaging, Value(ValueDictionary{{kPeer, Value(int64_t{1})}})},
                                                              {kOther, Value(ValueDictionary{{kPhone, Value(int64_t{2})}})}}));
}

TEST_F(CacheTest, AnExitRightAfterAChangeKeepsIt) {
  int exitStatus = -1;
  // With the hook in place exit() returns to the test. The hook refers to a local variable, so it
  // has to be removed before the test ends.
  platform::Process::setExitHookForTesting([&exitStatus](int status) { exitStatus = status; });
  controller->setCachedIDStatusForIDFromURIFromService(1, kPeer, kMe, kMessaging);
  // The clock has not moved since the change, so the delayed flush cannot be what wrote the
  // domain; the exit itself has to.
  platform::Process::exit(0);
  platform::Process::setExitHookForTesting(nullptr);
  EXPECT_EQ(exitStatus, 0);
  const ValueDictionary disk = domainOnDisk();
  const Value* messaging = disk.find(kMessaging);
  ASSERT_TRUE(messaging);
  EXPECT_EQ(messaging->dictionaryValue()->find(kPeer)->get<int64_t>("IDStatus"), 1);
}

TEST_F(CacheTest, ClearCacheLeavesEveryServiceEmpty) {
  controller->setCachedIDStatusForIDFromURIFromService(1, kPeer, kMe, kMessaging);
  controller->setCachedIDStatusForIDFromURIFromService(2, kPhone, kMe, kOther);
  // At 121 s without use the cache is both written and unloaded, so clearCache has to empty
  // services that are no longer in memory.
  engine.advance(121);  // on disk
  controller->clearCache();
  engine.runReady();
  const ValueDictionary disk = domainOnDisk();
  // The service keys stay, each with an empty dictionary, and the version stays 1.
  EXPECT_EQ(disk, (ValueDictionary{{"CacheVersion", Value(int64_t{1})},
                                   {kMessaging, Value(ValueDictionary{})},
                                   {kOther, Value(ValueDictionary{})}}));
  EXPECT_FALSE(controller->hasPurgeTimer());
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 0);
}

TEST_F(CacheTest, CurrentCacheLeavesOutURIsWithoutAStatus) {
  // The query is never answered, so kPeer keeps a record with a date and no status, the kind the
  // snapshot must skip.
  request({kPeer});  // stamped unknown, no status yet
  controller->setCachedIDStatusForIDFromURIFromService(2, kPhone, kMe, kMessaging);
  EXPECT_EQ(controller->currentCacheForService(kMessaging), statusMap(kMessaging, {{kPhone, 2}}));
  // A service with no records still gives a map with an empty entry, whereas an empty service name
  // gives no value at all.
  EXPECT_EQ(controller->currentCacheForService(kOther), statusMap(kOther, {}));
  EXPECT_FALSE(controller->currentCacheForService(""));
}

TEST(IDStatusCacheDomain, ReadsOnlyWhatItCanTrust) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct VersionCase {
    const char* name;
    std::optional<Value> version;
    bool read;
  };
  // Any positive integer version is accepted, 7 as well as 1. The type counts too: the real 1.0
  // and the text "1" are refused, although both look like 1.
  for (const VersionCase& c : {VersionCase{"1", Value(int64_t{1}), true}, VersionCase{"7", Value(int64_t{7}), true},
                               VersionCase{"missing", std::nullopt, false}, VersionCase{"0", Value(int64_t{0}), false},
                               VersionCase{"-1", Value(int64_t{-1}), false}, VersionCase{"text", Value("1"), false},
                               VersionCase{"real", Value(1.0), false}}) {
    SCOPED_TRACE(c.name);
    ValueDictionary domain;
    if (c.version) domain.set("CacheVersion", *c.version);
    domain.set(kMessaging, Value(ValueDictionary{{kPeer, record(1, 5.0)}}));
    EXPECT_EQ(decodeIDStatusCache(domain).size(), c.read ? 1u : 0u);
  }

  struct RecordCase {
    const char* name;
    Value stored;
    IDStatusRecord read;
  };
  // Status and date are judged separately. Status 3 with date 5.0 loses only the status, status 1
  // with a NaN date loses only the date, and an integer date of 12 is read as 12.0.
  for (const RecordCase& c : {
           RecordCase{"valid", record(1, 5.0), {1, 5.0}},
           RecordCase{"invalid", record(2, 5.0), {2, 5.0}},
           RecordCase{"status 0", record(0, 5.0), {std::nullopt, 5.0}},
           RecordCase{"status 3", record(3, 5.0), {std::nullopt, 5.0}},
           RecordCase{"status text", Value(ValueDictionary{{"IDStatus", Value("1")}}), {std::nullopt, std::nullopt}},
           RecordCase{"NaN date", record(1, nan), {1, std::nullopt}},
           RecordCase{"infinite date", record(2, inf), {2, std::nullopt}},
           RecordCase{"integer date", Value(ValueDictionary{{"LookupDate", Value(int64_t{12})}}), {std::nullopt, 12.0}},
           RecordCase{"text date", Value(ValueDictionary{{"LookupDate", Value("now")}}), {std::nullopt, std::nullopt}},
       }) {
    SCOPED_TRACE(c.name);
    ValueDictionary domain{{"CacheVersion", Value(int64_t{1})}, {kMessaging, Value(ValueDictionary{{kPeer, c.stored}})}};
    const auto cache = decodeIDStatusCache(domain);
    ASSERT_EQ(cache.count(kMessaging), 1u);
    // A record with neither field usable, such as the "status text" row, still keeps its entry.
    ASSERT_EQ(cache.at(kMessaging).count(kPeer), 1u);
    EXPECT_EQ(cache.at(kMessaging).at(kPeer), c.read);
  }

  // A service or a record of the wrong kind is skipped.
  ValueDictionary domain{{"CacheVersion", Value(int64_t{1})},
                         {kMessaging, Value("not records")},
                         {kOther, Value(ValueDictionary{{kPeer, Value(int64_t{1})}, {kPhone, record(1, 1.0)}})}};
  const auto cache = decodeIDStatusCache(domain);
  EXPECT_EQ(cache.count(kMessaging), 0u);
  ASSERT_EQ(cache.count(kOther), 1u);
  // Of the two entries under kOther, the bare integer for kPeer is dropped and the proper record
  // for kPhone stays.
  EXPECT_EQ(cache.at(kOther).size(), 1u);
}

TEST_F(CacheTest, AMalformedDomainReadsAsEmpty) {
  ASSERT_TRUE(QLSetDomainValues(kIDStatusCacheDomain,
                                ValueDictionary{{"CacheVersion", Value("one")},
                                                {kMessaging, Value(ValueDictionary{{kPeer, record(1, 5.0)}})}},
                                {}));
  // The stored record holds status 1, so the 0 read below shows that the text version made the new
  // controller ignore the whole domain.
  controller.reset();
  controller = Controller::create();
  EXPECT_EQ(controller->cachedIDStatusForIDFromURIFromService(kPeer, kMe, kMessaging), 0);
}

}  // namespace
}  // namespace hvx::status_test
