/*
 * Checks LinkTraffic, the sent and received counters that a link turns into its report text and
 * statistics. Traffic goes in through record, and reportLine then closes an interval: it prints
 * the counts since the previous report, a bit rate over the elapsed time and the running totals.
 * The order of calls and the times passed in therefore decide every expected number. The tests
 * pass times in directly, so no clock is involved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "HVXAgent/links/api/LinkTraffic.h"
#include "platform/foundation/HVXByteCountFormat.h"

namespace {

using Direction = LinkTraffic::Direction;

// The report lines of every link kind as they read before the counters were shared: 3 packets of
// 300 bytes out and 1 of 50 in over 2 s, then 1 more packet out over no time.
struct LinkReportRow {
  const char* kind;
  std::string label;
};

// Builds the half line for one direction: interval packets and bytes, bit rate, then totals. The
// byte and rate texts come from the shared format helpers, so the test fixes the layout and the
// numbers but not how a count is abbreviated.
std::string direction(const char* name, uint64_t packets, uint64_t bytes, uint64_t bitRate, uint64_t totalPackets,
                      uint64_t totalBytes) {
  char counts[64];
  std::snprintf(counts, sizeof counts, "%s %6llu pkts ", name, static_cast<unsigned long long>(packets));
  char totals[32];
  std::snprintf(totals, sizeof totals, "%6llu pkts ", static_cast<unsigned long long>(totalPackets));
  return counts + HVXFormatByteCountBinary(bytes) + "B " + HVXFormatByteCountDecimal(bitRate) + "bps     " + totals +
         HVXFormatByteCountBinary(totalBytes) + "B";
}

}  // namespace

TEST(LinkTrafficTest, EveryLinkKindsReportLinesReadAsBefore) {
  const LinkReportRow rows[] = {
      {"local UDP", "InfraWiFi (Connected) "}, {"local UDP, host down", "InfraWiFi ( HostDown) "},
      {"TCP", ""},                             {"classic Bluetooth", "Fluxar    (Connected) "},
      {"LE", "BTLE      (Connected) "},        {"Trexa relay", "TXLink    (Connected) "},
      {"UDP relay", "UDPRelay  (Not Ready) "}, {"UDP global", "Global    (Connected) "},
      {"global link", "GlobalLink(Connected) "}, {"global link, odd state", "GlobalLink(UnexpectedState) "},
  };
  for (const LinkReportRow& row : rows) {
    SCOPED_TRACE(row.kind);
    LinkTraffic traffic(10);
    for (int i = 0; i < 3; ++i) traffic.record(Direction::Sent, 100);
    traffic.record(Direction::Received, 50);
    // The interval runs from 10 to 12, so 300 bytes give 300 * 8 / 2 = 1200 bps and 50 bytes give
    // 200 bps.
    const std::optional<std::string> first = traffic.reportLine(12, true, row.label);
    ASSERT_TRUE(first);
    // The 24 blanks put Rx under Tx: a two-character mark plus a 22-character label. The indent is
    // fixed, so it stays 24 for the empty label and for the longer odd-state one.
    EXPECT_EQ(*first, "* " + row.label + direction("Tx", 3, 300, 1200, 3, 300) + "\n" + std::string(24, ' ') +
                          direction("Rx", 1, 50, 200, 1, 50) + "\n");
    traffic.record(Direction::Sent, 50);
    // Same time as the previous report: the rate must come out as 0 instead of dividing by zero,
    // while the totals go on to 4 packets and 350 bytes.
    const std::optional<std::string> second = traffic.reportLine(12, false, row.label);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "  " + row.label + direction("Tx", 1, 50, 0, 4, 350) + "\n" + std::string(24, ' ') +
                           direction("Rx", 0, 0, 0, 1, 50) + "\n");
  }
}

TEST(LinkTrafficTest, StatisticsHoldTheFourTotalsUnderTheirKeys) {
  LinkTraffic traffic;
  traffic.record(Direction::Sent, 7);
  traffic.record(Direction::Sent, 5);
  traffic.record(Direction::Received, 11);
  // A stream counts bytes as they arrive and frames as they complete.
  traffic.record(Direction::Received, 4, 0);
  // Totals are 11 + 4 + 0 = 15 bytes but 1 + 0 + 1 = 2 packets.
  traffic.record(Direction::Received, 0, 1);
  const hvx::ValueDictionary expected{{"bytesReceived", hvx::Value(uint64_t{15})},
                                      {"bytesSent", hvx::Value(uint64_t{12})},
                                      {"packetsReceived", hvx::Value(uint64_t{2})},
                                      {"packetsSent", hvx::Value(uint64_t{2})}};
  EXPECT_EQ(hvx::Value(traffic.statsDictionary()), hvx::Value(expected));
}

// A link made while the clock read 0 has no interval: its first report only starts one, and one
// made at time 0 starts none.
TEST(LinkTrafficTest, WithoutAStartTheFirstReportOnlyRecords) {
  LinkTraffic traffic;
  EXPECT_FALSE(traffic.hasReportStart());
  traffic.record(Direction::Sent, 100);
  EXPECT_FALSE(traffic.reportLine(0, false, ""));
  EXPECT_FALSE(traffic.reportLine(5, false, "")) << "a report at 0 starts no interval";
  traffic.record(Direction::Sent, 10);
  // The 100 bytes from before the interval started at 5 appear only in the totals: 10 * 8 / 2 = 40
  // bps, 2 packets and 110 bytes overall.
  const std::optional<std::string> report = traffic.reportLine(7, false, "");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->rfind("  " + direction("Tx", 1, 10, 40, 2, 110) + "\n", 0), 0u) << *report;

  LinkTraffic started;
  started.beginReportAt(3);
  EXPECT_TRUE(started.hasReportStart());
  EXPECT_TRUE(started.reportLine(4, false, ""));
}
