// The link report's delivery-queue and service-usage texts, and the statistics dictionary.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "HVXAgent/links/manager/HVXLinkManagerReportTexts.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using namespace hvx::test::linkmanager;

namespace {

using hvx::links::HVXLinkManagerDeliveryQueueReport;
using hvx::links::HVXLinkManagerServiceUsageReporter;

// `last` is on the same clock as the report's second argument, and 0 stands for a queue with no
// known delivery time, which is printed without an age.
hvx::Value reportQueue(int64_t messages, int64_t bytes, int64_t delivered, int64_t deliveredBytes, double last) {
  hvx::ValueDictionary statistics;
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatMessageCountKey, hvx::Value(messages));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatBytesKey, hvx::Value(bytes));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatDeliveredMessageCountKey, hvx::Value(delivered));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatDeliveredBytesKey, hvx::Value(deliveredBytes));
  statistics.set(hvx::links::kHVXLocalDeliveryQueueStatsLastDeliveredTimeKey, hvx::Value(last));
  return hvx::Value(std::move(statistics));
}

// A short name gets all six tabs, which puts the counts of queues with short names in one column.
const std::string kReportSixTabs(6, '\t');

TEST(LinkManagerReportTextsTest, QueueTextPrintsAgesUnlessUnknownAndTheTotal) {
  hvx::ValueDictionary queues;
  // "sync" has a last time of 0, so spaces stand where its age would be. "urgent" was last served
  // at 89.6, and with the report made at 100 its age of 10.4 s prints as 10.
  queues.set("sync", reportQueue(2, 300, 5, 1000, 0));
  queues.set("urgent", reportQueue(1, 200, 0, 0, 89.6));
  // The total adds up both queues: 2 + 1 messages and 300 + 200 bytes pending, 5 + 0 messages and
  // 1000 + 0 bytes processed.
  const std::string total = "\n\tTotal\t\t\t\t\t\t\t  3 msgs   500 B pending,     5 msgs  1000 B processed\n";
  EXPECT_EQ(HVXLinkManagerDeliveryQueueReport(queues, 100),
            "        sync\t" + kReportSixTabs + "  2 msgs   300 B pending,     5 msgs  1000 B processed\n" +
                "     10 urgent\t" + kReportSixTabs + "  1 msgs   200 B pending,     0 msgs     0 B processed\n" + total);
  // Messages being sent are printed without ages.
  EXPECT_EQ(HVXLinkManagerDeliveryQueueReport(queues, 0),
            "        sync\t" + kReportSixTabs + "  2 msgs   300 B pending,     5 msgs  1000 B processed\n" +
                "        urgent\t" + kReportSixTabs + "  1 msgs   200 B pending,     0 msgs     0 B processed\n" + total);
  // An empty dictionary gives the one word and no total line.
  EXPECT_EQ(HVXLinkManagerDeliveryQueueReport({}, 100), "\tNone\n");
}

TEST(LinkManagerReportTextsTest, PaddingFillsTheNameColumnOnlyWhileThereIsRoom) {
  EXPECT_EQ(hvx::links::HVXLinkManagerReportPadding("a"), kReportSixTabs);
  // With tab stops eight columns apart, the name column is 48 wide. A name of 47 characters still
  // needs one tab to reach its end; from 48 on there is no room, and the padding must stay empty
  // rather than go negative.
  EXPECT_EQ(hvx::links::HVXLinkManagerReportPadding(std::string(47, 'x')), "\t");
  EXPECT_EQ(hvx::links::HVXLinkManagerReportPadding(std::string(48, 'x')), "");
  EXPECT_EQ(hvx::links::HVXLinkManagerReportPadding(std::string(70, 'x')), "");
}

TEST(LinkManagerReportTextsTest, UsageTextGivesDeltasAndKeepsAServiceThatWentAway) {
  // The reporter keeps the last counters of each service between calls, so the three reports below
  // depend on their order.
  HVXLinkManagerServiceUsageReporter reporter;
  const std::string eightTabs(8, '\t');
  // The counters are packets sent, packets received, bytes sent and bytes received. With nothing
  // reported before, the delta columns equal the totals: 4096 bytes show as 4 KB in both.
  EXPECT_EQ(reporter.report({{"a", {10, 4, 4096, 2048}}}),
            "\ta\t" + kReportSixTabs + "\tTx\t   10 pkts     4 KB     10 pkts     4 KB\n" + eightTabs +
                "\tRx\t    4 pkts     2 KB      4 pkts     2 KB\n");
  // "a" is absent from this answer, yet its line stays with zero deltas and its old totals, ahead
  // of the new "b".
  EXPECT_EQ(reporter.report({{"b", {1, 0, 1024, 0}}}),
            "\ta\t" + kReportSixTabs + "\tTx\t    0 pkts     0 KB     10 pkts     4 KB\n" + eightTabs +
                "\tRx\t    0 pkts     0 KB      4 pkts     2 KB\n" + "\tb\t" + kReportSixTabs +
                "\tTx\t    1 pkts     1 KB      1 pkts     1 KB\n" + eightTabs +
                "\tRx\t    0 pkts     0 KB      0 pkts     0 KB\n");
  // The baseline of "a" outlived its absence: 15 - 10 gives 5 packets and 8192 - 4096 gives 4 KB.
  // Had it been dropped, the delta would read 15. Searching backwards from position 0 makes this a
  // prefix check.
  const std::string third = reporter.report({{"a", {15, 4, 8192, 2048}}});
  EXPECT_EQ(third.rfind("\ta\t" + kReportSixTabs + "\tTx\t    5 pkts     4 KB     15 pkts     8 KB\n", 0), 0u) << third;
}

class LinkManagerStatsLink final : public ScriptedLinkOf<HVXLink> {
 public:
  using ScriptedLinkOf<HVXLink>::ScriptedLinkOf;
  // The count of 3 differs from the one packet the test sends, so the link's own figure can't be
  // mistaken for the manager's total.
  hvx::ValueDictionary copyLinkStatsDict() override { return {{"packetsSent", hvx::Value(int64_t{3})}}; }
};

class LinkManagerStatsDictTest : public LinkManagerFixture {};

TEST_F(LinkManagerStatsDictTest, DictionaryHoldsTheDefaultDeviceLinksWithStatisticsAndTheTotals) {
  auto withStats = std::make_shared<LinkManagerStatsLink>("StatsLink", HVXLinkStateConnected, 10);
  withStats->setCbuuid(kLinkManagerDefaultKey);
  manager_->fileLinkForDeviceIDLinkKey(withStats, kLinkManagerDefaultKey, "HVXLinkStatsKey");
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(withStats, std::nullopt, kLinkManagerDefaultKey);
  addLink(kLinkManagerDefaultKey, "HVXLinkPlainKey", 20);
  addLink(kLinkManagerPeerA, "HVXLinkPeerKey", 10);
  manager_->sendPacketBufferToDeviceUniqueIDCbuuid(packet(0x01, 100), std::nullopt, kLinkManagerDefaultKey);

  hvx::ValueDictionary stats = manager_->copyLinkStatsDict();
  // The two entries are "StatsLink" and "total". Neither the plain link of the default device nor
  // the peer's link gets one.
  EXPECT_EQ(stats.size(), 2u);
  ASSERT_TRUE(stats.find("StatsLink"));
  const hvx::Value* total = stats.find("total");
  ASSERT_TRUE(total && total->dictionaryValue());
  // The total comes from the manager's own counters, one packet of 100 bytes, and does not add the
  // 3 that the link claims for itself.
  EXPECT_EQ(total->dictionaryValue()->find("packetsSent")->int64Value(), 1);
  EXPECT_EQ(total->dictionaryValue()->find("bytesSent")->int64Value(), 100);
  EXPECT_EQ(total->dictionaryValue()->find("packetsDropped")->int64Value(), 0);
  EXPECT_EQ(total->dictionaryValue()->size(), 5u);
}

}  // namespace
