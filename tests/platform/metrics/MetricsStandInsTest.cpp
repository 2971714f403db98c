#include <gtest/gtest.h>

#include <memory>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/metrics/LoggingMetricsLibrary.h"
#include "platform/metrics/LoggingRQMExchange.h"
#include "platform/metrics/fake/RecordingMetricsLibrary.h"

namespace {

using platform::RecordedMetric;

TEST(QMTMetricTest, FieldsKeepTheOrderFirstSetAndASecondSetReplacesInPlace) {
  QMTMetric record("QMTHVXTrexa");
  record.setField("eventType", 3);
  record.setField("duration", 40);
  // The second set overwrites the value in slot 0. Appending would give three fields, and moving
  // the field to the end would put "duration" first.
  record.setField("eventType", 4);
  ASSERT_EQ(record.fields().size(), 2u);
  EXPECT_EQ(record.fields()[0].first, "eventType");
  EXPECT_EQ(record.fields()[0].second, hvx::Value(4));
  EXPECT_EQ(record.fields()[1].first, "duration");
  EXPECT_EQ(record.field("missing"), nullptr);
  EXPECT_EQ(record.description(), "QMTHVXTrexa {eventType = 4, duration = 40}");
}

// Holds a fresh recording library for each test, and a helper that takes one record along the
// whole path from connection to submission.
class RecordingMetricsLibraryTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::RecordingMetricsLibrary> library_ = std::make_shared<platform::RecordingMetricsLibrary>();

  // Returns false if the container or the record is refused or the submission fails, so a test has
  // to look at the library to tell which. Every record carries the single field "service".
  bool submit(uint32_t metricId, const char* className) {
    auto connection = library_->connectionWithComponentIdAndBlockOnConfiguration(39, true);
    auto container = connection->newMetricContainerWithIdentifier(metricId);
    if (!container) return false;
    auto record = library_->newMetricOfClass(className);
    if (!record) return false;
    record->setField("service", "com.example.chat");
    container->setMetric(record);
    return connection->submitMetric(container);
  }
};

TEST_F(RecordingMetricsLibraryTest, KeepsACopyOfEachSubmissionWithItsIdentifierClassAndFields) {
  EXPECT_TRUE(submit(0x270004, "QMTHVXLocalDeliveryMessageSent"));
  const RecordedMetric expected{0x270004, "QMTHVXLocalDeliveryMessageSent", {{"service", "com.example.chat"}}};
  ASSERT_EQ(library_->submitted().size(), 1u);
  EXPECT_EQ(library_->submitted()[0], expected);
  // Requests for containers and connections are recorded apart from the submissions, so they can
  // be checked even when nothing is submitted.
  EXPECT_EQ(library_->containerRequests(), std::vector<uint32_t>{0x270004});
  EXPECT_EQ(library_->connectionRequests(),
            (std::vector<platform::RecordingMetricsLibrary::ConnectionRequest>{{39, true}}));
}

TEST_F(RecordingMetricsLibraryTest, MissingClassesRefusedIdentifiersAndRefusedSubmissions) {
  library_->removeRecordClass("QMTHVXTrexa");
  EXPECT_EQ(library_->newMetricOfClass("QMTHVXTrexa"), nullptr);
  EXPECT_NE(library_->newMetricOfClass("QMTHVXTXAllocation"), nullptr);

  // This identifier differs from the 0x270004 submitted below, so that call still gets its
  // container and fails only at the submission itself.
  library_->refuseContainersForIdentifier(0x27000a);
  EXPECT_EQ(library_->newMetricContainerWithIdentifier(0x27000a), nullptr);

  library_->setSubmitResult(false);
  EXPECT_FALSE(submit(0x270004, "QMTHVXLocalDeliveryMessageSent"));
  EXPECT_EQ(library_->submitted().size(), 1u) << "a refused submission is still seen";

  // A container without a record is turned away before it is recorded, so the count stays at 1,
  // unlike the refused submission above.
  EXPECT_FALSE(library_->submitMetric(std::make_shared<QMTMetricContainer>(0x270004))) << "no record";
  EXPECT_EQ(library_->submitted().size(), 1u);

  // This comes last because no connection is handed out from here on, and submit() needs one.
  library_->setHasConnectionClass(false);
  EXPECT_EQ(library_->connectionWithComponentIdAndBlockOnConfiguration(39, true), nullptr);
}

TEST(LoggingMetricsLibraryTest, WritesOneLinePerSubmittedRecord) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  auto library = std::make_shared<platform::LoggingMetricsLibrary>();
  auto connection = library->connectionWithComponentIdAndBlockOnConfiguration(39, true);
  ASSERT_NE(connection, nullptr);
  auto container = connection->newMetricContainerWithIdentifier(0x278008);
  auto record = library->newMetricOfClass("QMTHVXRQMLinkRecommendation");
  record->setField("recommendedLinkType", 2);
  record->setField("primaryLinkType", 1);
  record->setField("service", "com.example.chat");
  container->setMetric(record);
  EXPECT_TRUE(connection->submitMetric(container));
  // The line holds the identifier in hex, the class name and the fields in the order they were
  // set; strings are quoted and numbers are not.
  EXPECT_TRUE(sink->containsText("Metric 0x278008 QMTHVXRQMLinkRecommendation {recommendedLinkType = 2, "
                                 "primaryLinkType = 1, service = \"com.example.chat\"}"));

  // Clears the line from the first submission, so that an empty sink proves the second one wrote
  // nothing.
  sink->clear();
  EXPECT_FALSE(connection->submitMetric(connection->newMetricContainerWithIdentifier(1))) << "no record";
  EXPECT_TRUE(sink->records().empty());
}

TEST(LoggingRQMExchangeTest, WritesTheFieldsThatAreSet) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  HVXRQMMetricContainer metric;
  metric.messageDeliveredSize = 10;
  metric.messageDeliveredRTT = 7;
  platform::LoggingRQMExchange().submitMetric(metric);
  // The closing brace right after the second value shows that fields left unset add nothing to the
  // line.
  EXPECT_TRUE(sink->containsText("RQM metric {messageDeliveredSize = 10, messageDeliveredRTT = 7}"));
}

}  // namespace
