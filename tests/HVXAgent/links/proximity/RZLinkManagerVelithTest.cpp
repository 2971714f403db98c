// The proximity link manager's client half on a scripted radio and the test engine: the Velith
// requests with their type mapping and records, the stops when Velith clients leave, the
// radio's answers relayed to every Velith client, a new client's state and the reset.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "tests/HVXAgent/links/proximity/ProximityTestSupport.h"

namespace {

using hvx::test::proximity::kProximityPeerA;
using hvx::test::proximity::kProximityPeerB;

// Runs a table of scripted steps against the proximity manager, one test per row. The parameter is
// an index into the table. The test body passes the fixture to the row's function, which calls the
// manager or plays answers from the scripted radio, and then compares the collected log and the
// two records of active types with what the row expects. The log comparison is exact, so a row
// that needs setup clears what the setup logged before the calls it is about.
class RZVelithClientsTest : public hvx::test::proximity::ProximityManagerFixture,
                            public ::testing::WithParamInterface<size_t> {};

struct RZVelithClientsCase {
  const char* name;
  std::function<void(RZVelithClientsTest&)> act;
  // Client events come after the radio and observer lines whenever they happened, so a row does
  // not check the order between the two groups.
  std::vector<std::string> log;  // radio and observers, then client events
  // nullopt means that the manager holds no set at all. An empty set would not compare equal to
  // it, so a row ending in nullopt also checks that the set is dropped with its last type.
  std::optional<std::set<int64_t>> advertising;
  std::optional<std::set<int64_t>> scanning;
};

const hvx::Data kRZVelithData{0x01, 0x02};

// Across the rows, types 0, 1 and 2 pass unchanged between client and radio, and the others used
// (4, 5, 7, 9, 12) come out as 3. The manager's own records keep the number the client gave.
const RZVelithClientsCase kRZVelithClientsCases[] = {
    {"type 5 is logged as UnexpectedType, asked of the radio as 3 and recorded as 5; leaving clients stop it as 3",
     [](RZVelithClientsTest& t) {
       t.manager->startAdvertisingOfTypeWithDataWithOptions(5, kRZVelithData, std::nullopt);
       EXPECT_TRUE(t.logSink->containsText("startAdvertisingOfType:UnexpectedType"));
       EXPECT_EQ(t.manager->advertisingTypes(), (std::set<int64_t>{5}));
       // The record holds 5, so the stop has to be mapped again to reach the radio as 3, the type
       // it was started with.
       t.manager->clientInstancesRemoved();
       EXPECT_TRUE(t.logSink->containsText("  => Stopping advertisement for type: UnexpectedType"));
     },
     {"radio advertise 3", "radio stopAdvertise 3"},
     std::nullopt,
     std::nullopt},
    {"two scans of type 1 and one stop leave no scanning type and drop the set",
     [](RZVelithClientsTest& t) {
       t.manager->startScanningForTypeWithDataMask(1, kRZVelithData, hvx::Data{0xFF});
       t.manager->startScanningForTypeWithDataMaskPeers(1, kRZVelithData, std::nullopt, std::nullopt);
       // Types are kept as a set, not counted: the second start of type 1 adds nothing, and this
       // single stop ends both.
       t.manager->stopScanningForType(1);
     },
     {"radio scan 1 mask", "radio scan 1 nomask", "radio stopScan 1"},
     std::nullopt,
     std::nullopt},
    {"a stop for a type never started still reaches the radio and changes no record",
     [](RZVelithClientsTest& t) {
       // Gives the record one entry, so that the unmatched stop of type 2 has something it could
       // wrongly remove.
       t.manager->startAdvertisingOfTypeWithDataWithOptions(0, kRZVelithData, std::nullopt);
       t.manager->stopAdvertisingOfType(2);
       t.manager->stopScanningForType(9);
     },
     {"radio advertise 0", "radio stopAdvertise 2", "radio stopScan 3"},
     std::set<int64_t>{0},
     std::nullopt},
    {"a start while PoweredOff is logged, still reaches the radio and is recorded",
     [](RZVelithClientsTest& t) {
       t.velith()->setState(RZVelithStatePoweredOff);
       // Lets the state change run its course before the logs are cleared; otherwise its entries
       // could land in the row's exact log.
       t.engine.runReady();
       t.log->clear();
       t.daemon->clear();
       // The text log is cleared too, so the lines looked for below can only come from the scan
       // request.
       t.logSink->clear();
       t.manager->startScanningForTypeWithDataMaskBoostedScanDuplicates(2, kRZVelithData, std::nullopt, true, false);
       EXPECT_TRUE(t.logSink->containsText("  => Device not powered on"));
       EXPECT_TRUE(t.logSink->containsText("boostedScan:YES duplicates:NO"));
     },
     {"radio scanBoosted 2 nomask boosted"},
     std::nullopt,
     std::set<int64_t>{2}},
    {"peer strings go to the radio as identifiers in order; one that is not a UUID is left out",
     [](RZVelithClientsTest& t) {
       // B stands before A, so the expected "B2,A1" shows that the caller's order is kept and not
       // sorted, and that dropping the bad string does not lose the peer after it.
       const hvx::Value::Array peers{hvx::Value(kProximityPeerB), hvx::Value("not-a-peer"), hvx::Value(kProximityPeerA)};
       t.manager->startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(0, kRZVelithData, hvx::Data{0x0F}, peers,
                                                                            false, true);
       t.manager->startScanningForTypeWithDataMaskPeers(1, kRZVelithData, hvx::Data{0x0F}, peers);
       // Either way of printing the string is accepted, with or without quotes.
       EXPECT_TRUE(t.logSink->containsText("peer \"not-a-peer\" is not a Bluetooth identifier") ||
                   t.logSink->containsText("peer not-a-peer is not a Bluetooth identifier"));
     },
     {"radio scanBoosted 0 mask peers=B2,A1, duplicates", "radio scan 1 mask peers=B2,A1,"},
     std::nullopt,
     std::set<int64_t>{0, 1}},
    {"removing Velith clients stops every recorded type, whoever started it, and leaves the links",
     [](RZVelithClientsTest& t) {
       t.connectResult(kProximityPeerA);
       t.log->clear();
       t.manager->startAdvertisingOfTypeWithDataWithOptions(0, kRZVelithData, std::nullopt);
       t.manager->startAdvertisingOfTypeWithDataWithOptions(1, kRZVelithData, std::nullopt);
       t.manager->startScanningForTypeWithDataMask(2, kRZVelithData, std::nullopt);
       // Checked before the removal so that the false result afterwards is a real change. The link
       // to peer A is still there by then, so a link alone does not count as scanning or
       // advertising.
       EXPECT_TRUE(t.manager->isScanningOrAdvertising());
       t.manager->clientInstancesRemoved();
       EXPECT_TRUE(t.logSink->containsText("all client instances removed, currently scanning: (2)"));
       EXPECT_TRUE(t.manager->linkForPeer(kProximityPeerA));
       EXPECT_FALSE(t.manager->isScanningOrAdvertising());
     },
     {"radio advertise 0", "radio advertise 1", "radio scan 2 nomask", "radio stopAdvertise 0",
      "radio stopAdvertise 1", "radio stopScan 2"},
     std::nullopt,
     std::nullopt},
    {"a discovery an observer claims stops the asking there and still goes to every Velith client",
     [](RZVelithClientsTest& t) {
       // With the first observer claiming, the second must be missing from the log, while the
       // client event is still sent, with type 7 mapped to 3.
       t.observers[0]->claims = true;
       t.velith()->play([](RZVelithDelegate& d, RZVelith& v) {
         d.velithDidDiscoverTypeWithDataFromPeer(v, 7, kRZVelithData, hvx::test::proximity::proximityUUID(kProximityPeerB));
       });
     },
     {"observer0 discover " + kProximityPeerB, "client velithDidDiscoverType:withData:fromPeer: 3"},
     std::nullopt,
     std::nullopt},
    {"an unclaimed discovery is offered to every observer",
     [](RZVelithClientsTest& t) {
       t.velith()->play([](RZVelithDelegate& d, RZVelith& v) {
         d.velithDidDiscoverTypeWithDataFromPeer(v, 1, kRZVelithData, hvx::test::proximity::proximityUUID(kProximityPeerB));
       });
     },
     {"observer0 discover " + kProximityPeerB, "observer1 discover " + kProximityPeerB,
      "client velithDidDiscoverType:withData:fromPeer: 1"},
     std::nullopt,
     std::nullopt},
    {"the radio's advertising and scanning answers reach the clients with the type mapped and the error unchanged",
     [](RZVelithClientsTest& t) {
       const HVXError refused(RZVelithErrorDomain, RZVelithErrorRefused, {});
       t.velith()->play([&](RZVelithDelegate& d, RZVelith& v) {
         d.velithDidStartAdvertisingOfTypeAdvertisingType(v, 0);
         d.velithDidStopAdvertisingOfTypeAdvertisingType(v, 4);
         d.velithDidFailToStartAdvertisingOfTypeWithError(v, 1, refused);
         d.velithDidStartScanningForTypeScanningType(v, 2);
         d.velithDidStopScanningForTypeScanningType(v, 2);
         d.velithDidFailToStartScanningForTypeWithError(v, 12, refused);
       });
       const auto events = t.daemon->events();
       // Fatal, because the lines below index into the events. It leaves only this function; the
       // comparisons in the test body still run.
       ASSERT_EQ(events.size(), 6u);
       // The third event is the failed advertising start. It is addressed by entitlement and
       // without a message context, which is how an answer goes to every Velith client instead of
       // one.
       EXPECT_EQ(events[2].audience.entitlement, std::string(kHVXVelithEntitlement));
       EXPECT_FALSE(events[2].audience.hasMessageContext);
       const hvx::Value* arguments = events[2].message.find(hvx::kCallArgumentsKey);
       ASSERT_TRUE(arguments && arguments->arrayValue() && arguments->arrayValue()->size() == 2);
       // The arguments are the type and then the error, so index 1 holds the error, whose code
       // must be the one the radio gave.
       EXPECT_EQ((*arguments->arrayValue())[1].get<int64_t>("code"), RZVelithErrorRefused);
     },
     {"client velithDidStartAdvertisingOfType: 0", "client velithDidStopAdvertisingOfType: 3",
      "client velithDidFailToStartAdvertisingOfType:withError: 1", "client velithDidStartScanningForType: 2",
      "client velithDidStopScanningForType: 2", "client velithDidFailToStartScanningForType:withError: 3"},
     std::nullopt,
     std::nullopt},
    {"sendReset sends Resetting, then the current state, and changes nothing of its own",
     [](RZVelithClientsTest& t) {
       t.manager->startAdvertisingOfTypeWithDataWithOptions(1, kRZVelithData, std::nullopt);
       t.log->clear();
       t.manager->sendReset();
       // Resetting is only sent to the clients, never stored: the events read 1 and then 3, and
       // the state is still PoweredOn.
       EXPECT_EQ(t.manager->state(), RZVelithStatePoweredOn);
     },
     {"client velithDidUpdateState: 1", "client velithDidUpdateState: 3"},
     std::set<int64_t>{1},
     std::nullopt},
    {"a new client is told the current state through its own message context",
     [](RZVelithClientsTest& t) {
       t.manager->clientInstanceCreatedWithMessageContext(std::make_shared<QLMessageContext>());
       ASSERT_EQ(t.daemon->events().size(), 1u);
       // Unlike the relayed radio answers, this event carries a message context, so it goes to the
       // new client alone.
       EXPECT_TRUE(t.daemon->events()[0].audience.hasMessageContext);
       EXPECT_TRUE(t.logSink->containsText("client instance created"));
     },
     {"client velithDidUpdateState: 3"},
     std::nullopt,
     std::nullopt},
    {"tracking requests do nothing",
     [](RZVelithClientsTest& t) {
       t.manager->velithStartTrackingPeerForType(kProximityPeerA, 1);
       t.manager->velithStopTrackingPeerForType(kProximityPeerA, 1);
     },
     {},
     std::nullopt,
     std::nullopt},
};

}  // namespace

TEST_P(RZVelithClientsTest, EdgeCase) {
  const RZVelithClientsCase& c = kRZVelithClientsCases[GetParam()];
  // Test names carry only the index, so the trace tells which row failed.
  SCOPED_TRACE(c.name);
  c.act(*this);
  EXPECT_EQ(logWithClientEvents(), c.log);
  EXPECT_EQ(manager->advertisingTypes(), c.advertising);
  EXPECT_EQ(manager->scanningTypes(), c.scanning);
}

// The end of the range is exclusive and taken from the table's size, so a new row is run without a
// change here.
INSTANTIATE_TEST_SUITE_P(Table, RZVelithClientsTest, ::testing::Range<size_t>(0, std::size(kRZVelithClientsCases)));
