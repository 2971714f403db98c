// What the metrics service receives for each operation, and how a missing or failing library is
// handled.
#include <gtest/gtest.h>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "tests/HVXAgent/metrics/MetricOperationCases.h"
#include "tests/HVXAgent/metrics/QMTLoggingFixture.h"

namespace hvxtest {
namespace {

using platform::RecordedMetric;

// Each entry of metricOperationCases() becomes one test instance, so a new operation is covered by
// adding a case there: the call to make and the record it must produce.
class QMTLoggingRecordTest : public QMTLoggingFixture, public ::testing::WithParamInterface<MetricOperationCase> {};

TEST_P(QMTLoggingRecordTest, SubmitsTheRecordOnTheMetricsQueue) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  const MetricOperationCase& operation = GetParam();

  HVXQMTLogging& api = *logging_;
  operation.call(api);
  EXPECT_TRUE(library_->submitted().empty()) << "built and submitted later, on the metrics queue";

  const std::vector<RecordedMetric> submitted = drain();
  // An ASSERT, because the next check reads submitted[0] and must not run on an empty list.
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0], operation.expected);
  char line[64];
  // The id is printed as lower-case hex without padding. The text takes at most 43 characters with
  // eight hex digits, plus the terminator, so 64 bytes hold it.
  std::snprintf(line, sizeof line, "Submitted metric: 0x%x succeeded? YES", operation.expected.metricId);
  EXPECT_TRUE(sink->containsText(line)) << line;
}

// The lambda turns the case's own name into the test name, so every name must be unique and made
// of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryOperation, QMTLoggingRecordTest, ::testing::ValuesIn(metricOperationCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

class QMTLoggingTest : public QMTLoggingFixture {};

TEST_F(QMTLoggingTest, ConnectsAsComponent39WaitingForConfigurationOnce) {
  EXPECT_TRUE(logging_->hasConnection());
  // Comparing the whole list checks the number of requests as well as their content: a second
  // connection attempt would add another pair and fail here.
  EXPECT_EQ(library_->connectionRequests(),
            (std::vector<platform::RecordingMetricsLibrary::ConnectionRequest>{{39, true}}));
  EXPECT_TRUE(logging_->shouldSubmit());
}

TEST_F(QMTLoggingTest, WorkRunsOnTheBackgroundSerialMetricsQueue) {
  // Notes the queue that is current at the moment of submission, then forwards to the base class
  // so the recording and its result stay as usual.
  class QueueNotingLibrary : public platform::RecordingMetricsLibrary {
   public:
    bool submitMetric(const std::shared_ptr<QMTMetricContainer>& container) override {
      queueName = platform::Queue::current().name();
      return RecordingMetricsLibrary::submitMetric(container);
    }
    // Stays empty if submitMetric never runs, so the name comparison also fails when nothing was
    // submitted.
    std::string queueName;
  };
  auto library = std::make_shared<QueueNotingLibrary>();
  auto logging = makeLogging(library);
  logging->sessionConnectedWithQMTGUID("session-1");
  engine_.runReady();
  EXPECT_EQ(library->queueName, "com.vexlo.HVX.QMTLogging");
  EXPECT_TRUE(logging->queue().isSerial());
  EXPECT_EQ(logging->queue().qualityOfService(), platform::QualityOfService::Background);
}

// The three ids are neither ascending nor descending, so the expected list can only come from
// keeping the order of the calls.
TEST_F(QMTLoggingTest, SubmissionsFollowCallOrder) {
  logging_->sessionInvitationReceivedWithQMTGUID("a");
  logging_->RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(1, 2, 3, 4);
  logging_->sessionConnectedWithQMTGUID("b");
  std::vector<uint32_t> ids;
  for (const RecordedMetric& metric : drain()) ids.push_back(metric.metricId);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x27000d, 0x278008, 0x270012}));
}

TEST_F(QMTLoggingTest, WithoutTheMetricsLibraryEveryOperationDoesNothing) {
  auto logging = makeLogging(nullptr);
  EXPECT_FALSE(logging->hasConnection());
  for (const MetricOperationCase& operation : metricOperationCases()) operation.call(*logging);
  engine_.runReady();
  // A count of zero after runReady also rules out work that was queued for later and left waiting.
  EXPECT_EQ(engine_.pendingTaskCount(), 0u);
}

TEST_F(QMTLoggingTest, WithoutTheConnectionClassEveryOperationDoesNothing) {
  auto library = std::make_shared<platform::RecordingMetricsLibrary>();
  // Here the library object exists but lacks the class. The flag is set before makeLogging,
  // because the connection is made while the logging object is being set up.
  library->setHasConnectionClass(false);
  auto logging = makeLogging(library);
  EXPECT_FALSE(logging->hasConnection());
  for (const MetricOperationCase& operation : metricOperationCases()) operation.call(*logging);
  engine_.runReady();
  // The operations must stop before asking for a container, not just before submitting one.
  EXPECT_TRUE(library->containerRequests().empty());
  EXPECT_TRUE(library->submitted().empty());
}

TEST_F(QMTLoggingTest, AMissingRecordClassOrContainerDropsOnlyThatMetric) {
  // Two different failures are set up: the first call loses its record class, the second is
  // refused its container. The third call comes last, so its 0x270010 record also shows that
  // earlier failures do not stop later metrics.
  library_->removeRecordClass("QMTHVXSessionConnected");
  library_->refuseContainersForIdentifier(0x27000d);
  logging_->sessionConnectedWithQMTGUID("a");
  logging_->sessionInvitationReceivedWithQMTGUID("b");
  logging_->sessionAcceptSentWithQMTGUID("c");
  const std::vector<RecordedMetric> submitted = drain();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].metricId, 0x270010u);
}

TEST_F(QMTLoggingTest, ARefusedSubmissionIsLoggedAsNo) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  // The submission still reaches the library, which answers false, and that answer decides between
  // YES and NO in the log line. The sink has to be in place during drain(), when the queued work
  // writes the line.
  library_->setSubmitResult(false);
  logging_->sessionConnectedWithQMTGUID("a");
  drain();
  EXPECT_TRUE(sink->containsText("Submitted metric: 0x270012 succeeded? NO"));
}

TEST_F(QMTLoggingTest, ARelayEventWithoutEventTypeIsDroppedAfterTheContainerIsObtained) {
  // The first argument, the event type, is empty. The initiator flag is empty too, which keeps the
  // day and time sampling from dropping the event first. The one container request for 0x15000d
  // shows how far the work got.
  logging_
      ->HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
          {}, 2, 10, 3, 4, 5, 0, {}, 6, 7, "com.example.relay", std::nullopt);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(library_->containerRequests(), std::vector<uint32_t>{0x15000d});
}

TEST_F(QMTLoggingTest, MetricsStillQueuedWhenTheObjectGoesAreDropped) {
  logging_->sessionConnectedWithQMTGUID("a");
  // The object goes while its work is still queued. If the queued work owned the object, the
  // metric would still arrive in drain().
  logging_.reset();
  EXPECT_TRUE(drain().empty());
}

TEST_F(QMTLoggingTest, TheSharedInstanceComesFromTheInstanceTable) {
  // The factory builds the shared object around library_, so what it submits shows up in drain().
  // Asking twice must give the same pointer, which means the table keeps the object it made.
  hvx::Instances::installFactoryForTesting<HVXQMTLogging>([this] { return makeLogging(library_); });
  std::shared_ptr<HVXQMTLogging> shared = HVXQMTLogging::sharedInstance();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared, HVXQMTLogging::sharedInstance());
  shared->sessionConnectedWithQMTGUID("a");
  EXPECT_EQ(drain().size(), 1u);
}

}  // namespace
}  // namespace hvxtest
