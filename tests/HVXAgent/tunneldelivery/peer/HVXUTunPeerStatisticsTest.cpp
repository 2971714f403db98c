// A tunnel peer's statistics copies and its power-log reports with their 60 s timers.

#include <gtest/gtest.h>

#include "tests/HVXAgent/tunneldelivery/peer/UTunPeerFixture.h"

namespace {

// Checks the counters a peer copies from its connections and the network reports that the default
// device's peer writes to the power log. Tests place per-topic dictionaries under these keys in
// the connections or in tunnel_, then call a statistics method or move the clock until the report
// timers fire. Reports come in four categories, three for the local priorities and one for
// sockets, and a category without data writes none. Data therefore has to be in place before the
// firing that should report it.
constexpr const char* kUTunStatsCount = "localDeliveryQueueStatMessageCount";
constexpr const char* kUTunStatsBytes = "localDeliveryQueueStatBytes";
constexpr const char* kUTunStatsDelivered = "localDeliveryQueueStatDeliveredMessageCount";
constexpr const char* kUTunStatsDeliveredBytes = "localDeliveryQueueStatDeliveredBytes";
// Spelled with Stats where the other four keys have Stat, so it cannot be built from the same
// prefix.
constexpr const char* kUTunStatsTime = "localDeliveryQueueStatsLastDeliveredTime";

// The lookup helpers give a recognisable value instead of failing on a missing key, so a test
// shows a wrong number and does not dereference nothing.
class UTunPeerStatisticsTest : public hvx::test::UTunPeerFixture {
 protected:
  // Filters by record name first and category second, because Wi-Fi records share this log. The
  // size of the result is the number of times that category was reported.
  std::vector<hvx::ValueDictionary> reports(const std::string& category) const {
    std::vector<hvx::ValueDictionary> out;
    for (const auto& e : hvx::test::utunPeerPowerLog()) {
      if (e.name != "HVX Local Network Stats") continue;
      const hvx::Value* c = e.payload.find("HVXLocalStatisticsCategory");
      if (c && c->stringValue() && *c->stringValue() == category) out.push_back(e.payload);
    }
    return out;
  }
  // A missing key and a value that is no dictionary both give an empty dictionary, on which
  // counter then returns its marker.
  static hvx::ValueDictionary entry(const hvx::ValueDictionary& d, const std::string& key) {
    const hvx::Value* v = d.find(key);
    return v && v->dictionaryValue() ? *v->dictionaryValue() : hvx::ValueDictionary{};
  }
  static uint64_t counter(const hvx::ValueDictionary& d, const std::string& key) {
    const hvx::Value* v = d.find(key);
    // Zero is a real expectation in these tests, so a missing or differently typed counter must
    // not read as 0; 999999 matches none of the expected numbers.
    return v && v->uint64Value() ? *v->uint64Value() : 999999;
  }
};

TEST_F(UTunPeerStatisticsTest, PriorityCopiesHoldAllFiveCountersAsUnsignedNumbers) {
  makePeer(false);
  hvx::ValueDictionary raw;
  // Given as a signed integer, and the time below as a floating-point number, to show that the
  // copy turns both into unsigned numbers: 3 stays 3 and 812.75 becomes 812.
  raw.set(kUTunStatsCount, int64_t{3});
  raw.set(kUTunStatsTime, 812.75);
  hvx::ValueDictionary input;
  input.set("topic", hvx::Value(raw));
  c("default").queueStats = input;
  const hvx::ValueDictionary copy = entry(peer_->defaultPriorityMessageStatistics(), "topic");
  EXPECT_EQ(counter(copy, kUTunStatsCount), 3u);
  EXPECT_EQ(counter(copy, kUTunStatsBytes), 0u) << "a missing counter gives 0";
  EXPECT_EQ(counter(copy, kUTunStatsDelivered), 0u);
  EXPECT_EQ(counter(copy, kUTunStatsDeliveredBytes), 0u);
  EXPECT_EQ(counter(copy, kUTunStatsTime), 812u) << "a fractional time loses its fraction";
  // Each operation reads its own connection.
  c("sync").queueStats = stats({{"s", {{kUTunStatsCount, 1}}}});
  c("urgent").queueStats = stats({{"u", {{kUTunStatsCount, 1}}}});
  c("urgentCloud").queueStats = stats({{"uc", {{kUTunStatsCount, 1}}}});
  c("defaultCloud").queueStats = stats({{"dc", {{kUTunStatsCount, 1}}}});
  EXPECT_TRUE(peer_->syncPriorityMessageStatistics().contains("s"));
  EXPECT_TRUE(peer_->urgentPriorityMessageStatistics().contains("u"));
  EXPECT_TRUE(peer_->urgentCloudPriorityMessageStatistics().contains("uc"));
  EXPECT_TRUE(peer_->defaultCloudPriorityMessageStatistics().contains("dc"));
  EXPECT_TRUE(peer_->syncCloudPriorityMessageStatistics().empty()) << "there is no sync cloud connection";
}

// Local connections decide which topics appear, but the sums for those topics include the cloud
// connections. Topics are listed in the order default, urgent, sync, each one where it is first
// met.
TEST_F(UTunPeerStatisticsTest, SendingStatisticsSumCountAndBytesOverTheLocalTopics) {
  makePeer(false);
  // Delivered count and time are filled in as well, so that their absence from the result shows
  // they were dropped and not merely missing.
  const std::vector<std::pair<std::string, uint64_t>> full = {
      {kUTunStatsCount, 1}, {kUTunStatsBytes, 100}, {kUTunStatsDelivered, 7}, {kUTunStatsTime, 5}};
  c("default").sendingStats = stats({{"shared", full}});
  c("defaultCloud").sendingStats = stats({{"shared", full}, {"cloudOnly", full}});
  c("urgent").sendingStats = stats({{"shared", full}, {"urgentTopic", full}});
  c("urgentCloud").sendingStats = stats({{"shared", full}, {"cloudOnly2", full}});
  c("sync").sendingStats = stats({{"syncTopic", full}});
  const hvx::ValueDictionary sending = peer_->sendingMessageStatistics();
  std::vector<std::string> topics;
  for (const auto& [topic, value] : sending) topics.push_back(topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"shared", "urgentTopic", "syncTopic"}))
      << "topics only on a cloud connection are not reported";
  const hvx::ValueDictionary shared = entry(sending, "shared");
  // The topic sits on four connections, two local and two cloud, each with count 1 and 100 bytes,
  // which gives 4 and 400.
  EXPECT_EQ(counter(shared, kUTunStatsCount), 4u);
  EXPECT_EQ(counter(shared, kUTunStatsBytes), 400u);
  EXPECT_EQ(shared.size(), 2u) << "only count and bytes are aggregated";
  EXPECT_EQ(counter(entry(sending, "syncTopic"), kUTunStatsCount), 1u);
}

TEST_F(UTunPeerStatisticsTest, PriorityAndSocketReports) {
  makePeer(true);  // reports at creation: nothing anywhere yet
  EXPECT_TRUE(hvx::test::utunPeerPowerLog().empty()) << "no topics, no services: nothing reported";
  c("urgent").outgoingStats = stats({{"both", {{kUTunStatsCount, 2}, {kUTunStatsBytes, 20}}}});
  c("urgent").incomingStats = stats({{"both", {{kUTunStatsCount, 1}, {kUTunStatsBytes, 10}}},
                                     {"incomingOnly", {{kUTunStatsCount, 3}, {kUTunStatsBytes, 30}}}});
  c("urgentCloud").outgoingStats = stats({{"cloud", {{kUTunStatsCount, 9}}}});
  tunnel_->sentStatistics["svc"] = hvx::ValueDictionary{{kUTunStatsCount, hvx::Value(uint64_t{4})},
                                              {kUTunStatsBytes, hvx::Value(uint64_t{40})}};
  tunnel_->receivedStatistics["svc2"] = hvx::ValueDictionary{{kUTunStatsCount, hvx::Value(uint64_t{5})}};
  engine_.advance(60);
  const auto urgent = reports("URGENT");
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_FALSE(urgent[0].contains("cloud")) << "cloud connections are never reported";
  const hvx::ValueDictionary both = entry(urgent[0], "both");
  EXPECT_EQ(counter(both, "HVXLocalOutgoingMessages"), 2u);
  EXPECT_EQ(counter(both, "HVXLocalOutgoingMessageBytes"), 20u);
  EXPECT_EQ(counter(both, "HVXLocalIncomingMessages"), 1u);
  EXPECT_EQ(counter(both, "HVXLocalIncomingMessageBytes"), 10u);
  const hvx::ValueDictionary incomingOnly = entry(urgent[0], "incomingOnly");
  EXPECT_EQ(counter(incomingOnly, "HVXLocalOutgoingMessages"), 0u);
  EXPECT_EQ(counter(incomingOnly, "HVXLocalOutgoingMessageBytes"), 0u);
  EXPECT_EQ(counter(incomingOnly, "HVXLocalIncomingMessages"), 3u);
  EXPECT_TRUE(reports("Default").empty());
  EXPECT_TRUE(reports("Sync").empty());
  const auto sockets = reports("Sockets");
  ASSERT_EQ(sockets.size(), 1u);
  const hvx::ValueDictionary svc = entry(sockets[0], "svc");
  EXPECT_EQ(counter(svc, "HVXLocalOutgoingSocketPackets"), 4u);
  EXPECT_EQ(counter(svc, "HVXLocalOutgoingSocketBytes"), 40u);
  EXPECT_EQ(counter(svc, "HVXLocalIncomingSocketPackets"), 0u);
  EXPECT_EQ(counter(entry(sockets[0], "svc2"), "HVXLocalIncomingSocketPackets"), 5u);
}

TEST_F(UTunPeerStatisticsTest, ReportTimersFireAtOnceAndEverySixtySeconds) {
  peer_ = hvx::tunneldelivery::HVXUTunPeer::initWithIdentifierBtUUIDUniqueID(
      "UTunDelivery-Default", std::nullopt, std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  ASSERT_NE(peer_, nullptr);
  for (const char* name : {"urgent", "default", "sync"}) {
    c(name).outgoingStats = stats({{"t", {{kUTunStatsCount, 1}}}});
  }
  tunnel_->sentStatistics["svc"] = hvx::ValueDictionary{{kUTunStatsCount, hvx::Value(uint64_t{1})}};
  engine_.runReady();
  for (const char* category : {"URGENT", "Default", "Sync", "Sockets"}) EXPECT_EQ(reports(category).size(), 1u) << category;
  engine_.advance(59.9);
  EXPECT_EQ(reports("URGENT").size(), 1u);
  engine_.advance(0.1);
  for (const char* category : {"URGENT", "Default", "Sync", "Sockets"}) EXPECT_EQ(reports(category).size(), 2u) << category;
  engine_.advance(60);
  for (const char* category : {"URGENT", "Default", "Sync", "Sockets"}) EXPECT_EQ(reports(category).size(), 3u) << category;
  // The timers reach the peer weakly: once it is gone they report nothing.
  peer_.reset();
  engine_.advance(60);
  EXPECT_EQ(reports("URGENT").size(), 3u);
}

// The clock covers two full periods with data present, so the empty log comes from the kind of
// peer and not from missing statistics.
TEST_F(UTunPeerStatisticsTest, OnlyTheDefaultDevicesPeerReports) {
  makePeer(false);
  c("urgent").outgoingStats = stats({{"t", {{kUTunStatsCount, 1}}}});
  engine_.advance(120);
  EXPECT_TRUE(hvx::test::utunPeerPowerLog().empty());
}

}  // namespace
