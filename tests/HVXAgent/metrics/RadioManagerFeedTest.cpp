// The records four paired-device operations hand to the radio-manager exchange on the caller's
// thread, before they return.
#include <gtest/gtest.h>

#include <functional>

#include "tests/HVXAgent/metrics/QMTLoggingFixture.h"

namespace hvxtest {
namespace {

// Pairs one operation with the record it must feed to the exchange, so the tests below can run the
// same list under different conditions.
struct FeedCase {
  const char* what;
  // All arguments are fixed except the paired-device flag, which lets one case serve both the
  // feeding and the non-feeding test.
  std::function<void(HVXQMTLogging&, bool toDefaultPairedDevice)> call;
  HVXRQMMetricContainer fed;  // what the exchange gets when the paired-device flag is set
};

// Each expected container sets just the values its operation passes on. Service name, link type,
// priority and the socket's two close errors appear in none of them.
std::vector<FeedCase> feedCases() {
  HVXRQMMetricContainer sent;
  sent.messageSentSize = 1200;
  HVXRQMMetricContainer delivered;
  delivered.messageDeliveredSize = 512;
  delivered.messageDeliveredDeliveryError = 7;
  delivered.messageDeliveredRTT = 45;
  HVXRQMMetricContainer received;
  received.messageReceivedSize = 64;
  HVXRQMMetricContainer closed;
  closed.streamBytesSent = 1000;
  closed.streamPacketsSent = 10;
  closed.streamBytesReceived = 2000;
  closed.streamPacketsReceived = 20;
  return {
      {"message sent",
       [](HVXQMTLogging& m, bool flag) {
         m.messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority("svc", flag, 1200, 2, 300);
       },
       sent},
      {"message delivered",
       [](HVXQMTLogging& m, bool flag) {
         // Of these numbers 512, 7 and 45 reach the exchange as size, delivery error and RTT,
         // while link type 3 and priority 200 do not. All differ, so swapped arguments would show.
         m.messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
             "svc", flag, 512, 3, 7, 45, 200);
       },
       delivered},
      {"message received",
       [](HVXQMTLogging& m, bool flag) {
         m.messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType("svc", flag, 64, 1);
       },
       received},
      {"socket closed",
       [](HVXQMTLogging& m, bool flag) {
         m.socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
             "svc", flag, 1, 2, 1000, 10, 2000, 20);
       },
       closed},
  };
}

class RadioManagerFeedTest : public QMTLoggingFixture {};

TEST_F(RadioManagerFeedTest, TheDefaultPairedDeviceFeedsTheExchangeBeforeTheOperationReturns) {
  for (const FeedCase& feed : feedCases()) {
    // Both recorders keep what earlier cases left, so without clearing them the one-record
    // comparisons would fail from the second case on.
    exchange_->clear();
    library_->clear();
    feed.call(*logging_, true);
    // Checked before drain(), so a feed that was queued instead of made during the call would fail
    // here.
    EXPECT_EQ(exchange_->submitted(), std::vector<HVXRQMMetricContainer>{feed.fed}) << feed.what;
    EXPECT_TRUE(library_->submitted().empty()) << feed.what << ": the metric itself is still queued";
    // Besides checking the metric, this empties the queue, so the next case starts with nothing
    // pending.
    EXPECT_EQ(drain().size(), 1u) << feed.what;
  }
}

TEST_F(RadioManagerFeedTest, AnotherDeviceFeedsNothingButTheMetricIsReported) {
  for (const FeedCase& feed : feedCases()) {
    exchange_->clear();
    library_->clear();
    feed.call(*logging_, false);
    EXPECT_TRUE(exchange_->submitted().empty()) << feed.what;
    EXPECT_EQ(drain().size(), 1u) << feed.what;
  }
}

TEST_F(RadioManagerFeedTest, OtherOperationsFeedNothing) {
  // The paired-device flag is true here, so the empty exchange comes from the operation itself and
  // not from the flag.
  logging_->socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError("svc", true, 0, 0);
  logging_->clientProcessReceivedMessageMessageSizeDeltaTimePriority("svc", 10, 1, 300);
  logging_->sessionConnectedWithQMTGUID("s");
  drain();
  EXPECT_TRUE(exchange_->submitted().empty());
}

TEST_F(RadioManagerFeedTest, TheFeedRunsEvenWithoutTheMetricsLibrary) {
  // With no library there is no metric to report, yet the feed must still happen: it may not
  // depend on the connection.
  auto logging = makeLogging(nullptr);
  for (const FeedCase& feed : feedCases()) {
    exchange_->clear();
    feed.call(*logging, true);
    EXPECT_EQ(exchange_->submitted(), std::vector<HVXRQMMetricContainer>{feed.fed}) << feed.what;
  }
  // Runs whatever the calls may have queued while the logging object still exists.
  engine_.runReady();
}

TEST_F(RadioManagerFeedTest, WithoutAnExchangeTheMetricIsStillReported) {
  hvx::Instances::resetForTesting();  // no exchange installed now
  for (const FeedCase& feed : feedCases()) feed.call(*logging_, true);
  // Nothing is drained between the calls, so the records add up to one for each case.
  EXPECT_EQ(drain().size(), feedCases().size());
}

}  // namespace
}  // namespace hvxtest
