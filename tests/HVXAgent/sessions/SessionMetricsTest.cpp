// The session metrics: the GMT sampling rule, what each submit method hands the collector, and
// the game-services error values of the ended report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/runtime/Clock.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace {

using MetricsSession = hvx::sessions::HVXDSession;

// Turns a GMT calendar date into the clock's own date value. timegm reads the fields as GMT
// whatever TZ holds, where mktime would shift them by the local zone; the sampling test changes TZ
// while it runs and relies on this. tm_year counts from 1900 and tm_mon from 0, so 2017, 3, 7 is
// stored as 117, 2, 7.
double metricsGMTDate(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return platform::Clock::dateFromUnixTime(static_cast<double>(timegm(&fields)));
}

// One collector call: its operation and the arguments that matter here.
struct MetricsCall {
  // The short name pushed by the recording method below; the tests compare it as text, so the two
  // spellings must agree.
  std::string operation;
  std::string guid;
  // Kept in the order in which the recording method lists them. The tests compare the whole array
  // or pick a fixed index, so a reordering there has to be carried into the expectations.
  hvx::Value::Array arguments;
};

// Records the session operations; the others are not called by sessions.
class MetricsRecordingCollector final : public ::HVXQMTLogging {
 public:
  // Calls in the order they arrive. Creating a session on a sampled day already adds a "started"
  // entry, so a test that looks at a later report clears this first.
  std::vector<MetricsCall> calls;

  // This collector turns nothing down, so when calls stays empty it is the session that chose not
  // to report.
  bool shouldSubmit() const override { return true; }
  // From here to the first session operation the bodies are empty: such a call would leave no
  // trace in calls, and a count of 1 in a test speaks for the session operations alone.
  void messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(const std::string&, bool, uint64_t,
                                                                               uint64_t, uint64_t) override {}
  void messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
      const std::string&, bool, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) override {}
  void messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(const std::string&, bool, uint64_t,
                                                                             uint64_t) override {}
  void clientProcessReceivedMessageMessageSizeDeltaTimePriority(const std::string&, uint64_t, uint64_t,
                                                                uint64_t) override {}
  void socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError(const std::string&, bool, uint64_t,
                                                                         uint64_t) override {}
  void socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
      const std::string&, bool, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) override {}
  void wifiSetupAttemptTypeDurationResultClient(uint64_t, uint64_t, uint64_t,
                                                const std::optional<std::string>&) override {}
  void OTRSessionNegotiationPriorityDurationResult(const std::string&, uint64_t, uint64_t, uint32_t) override {}
  void RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(uint64_t, uint32_t, uint32_t, uint32_t,
                                                                        const std::string&,
                                                                        const std::string&) override {}
  void HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
      const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&,
      const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&,
      const std::optional<std::string>&, const std::optional<std::string>&) override {}

  void sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType(const std::string& guid,
                                                                           const hvx::Value& version,
                                                                           const std::string& serviceName,
                                                                           int64_t clientType) override {
    // The arguments are protocol version, service name and client type, at indexes 0, 1 and 2; the
    // creation test reads the first two.
    calls.push_back({"started", guid, {version, hvx::Value(serviceName), hvx::Value(clientType)}});
  }
  void sessionInvitationSentWithQMTGUIDNumberOfRecipients(const std::string& guid, const hvx::Value& count) override {
    calls.push_back({"invitationSent", guid, {count}});
  }
  void sessionInvitationReceivedWithQMTGUID(const std::string& guid) override { calls.push_back({"invitationReceived", guid, {}}); }
  // The count comes before the reason here, while the submit method takes the reason first. A
  // submit with reason 29 and count 2 is therefore recorded as {2, 29}.
  void sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason(const std::string& guid,
                                                                            const hvx::Value& count,
                                                                            uint32_t reason) override {
    calls.push_back({"cancelSent", guid, {count, hvx::Value(reason)}});
  }
  void sessionCancelReceivedWithQMTGUID(const std::string& guid) override { calls.push_back({"cancelReceived", guid, {}}); }
  void sessionDeclineSentWithQMTGUID(const std::string& guid) override { calls.push_back({"declineSent", guid, {}}); }
  void sessionDeclineReceivedWithQMTGUID(const std::string& guid) override { calls.push_back({"declineReceived", guid, {}}); }
  void sessionAcceptSentWithQMTGUID(const std::string& guid) override { calls.push_back({"acceptSent", guid, {}}); }
  void sessionAcceptReceivedWithQMTGUID(const std::string& guid) override { calls.push_back({"acceptReceived", guid, {}}); }
  void sessionConnectedWithQMTGUID(const std::string& guid) override { calls.push_back({"connected", guid, {}}); }
  void sessionReinitiateRequestedWithQMTGUID(const std::string& guid) override {
    calls.push_back({"reinitiateRequested", guid, {}});
  }
  void sessionReinitiateStartedWithQMTGUID(const std::string& guid) override {
    calls.push_back({"reinitiateStarted", guid, {}});
  }
  void sessionReinitiateConnectedWithQMTGUID(const std::string& guid) override {
    calls.push_back({"reinitiateConnected", guid, {}});
  }
  // Keeps thirteen values and drops five: the two durations and the three network states, which
  // are left unnamed in the signature. The expected array of the completed test follows the order
  // of the push below, not the positions in this signature.
  void sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
      const std::string& guid, const hvx::Value& version, const std::string& serviceName, int64_t clientType,
      bool isTXEnabled, bool isUsingTXDirectly, bool isInitiator, bool isLegacy, bool isWithDefaultPairedDevice,
      int64_t transportType, int64_t linkProtocol, uint32_t endedReason, const hvx::Value&, const hvx::Value&,
      bool, bool, bool, bool isWifiDisallowed, bool isCellularDisallowed) override {
    calls.push_back({"completed",
                     guid,
                     {version, hvx::Value(serviceName), hvx::Value(clientType), hvx::Value(isTXEnabled),
                      hvx::Value(isUsingTXDirectly), hvx::Value(isInitiator), hvx::Value(isLegacy),
                      hvx::Value(isWithDefaultPairedDevice), hvx::Value(transportType), hvx::Value(linkProtocol),
                      hvx::Value(endedReason), hvx::Value(isWifiDisallowed), hvx::Value(isCellularDisallowed)}});
  }
  // Keeps ten values, numbered from 0: ended reason, generic error, ludrix error, detailed error,
  // remote and local network connection, relay use, initiator, link quality and return code. The
  // detailed error lands at index 3 and the return code at index 9, which the caching test reads
  // by number.
  void sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
      const std::string& guid, uint32_t endedReason, uint32_t genericError, uint32_t ludrixError, uint32_t, const hvx::Value&,
      bool, bool, bool, uint32_t, const hvx::Value&, const hvx::Value& ldxError, const hvx::Value&,
      uint32_t remoteNetworkConnection, uint32_t localNetworkConnection, uint32_t, bool usesRelay, const hvx::Value&,
      const hvx::Value&, const hvx::Value&, bool isInitiator, const hvx::Value& linkQuality,
      const hvx::Value& ldxReturnCode) override {
    calls.push_back({"ended",
                     guid,
                     {hvx::Value(endedReason), hvx::Value(genericError), hvx::Value(ludrixError), ldxError,
                      hvx::Value(remoteNetworkConnection), hvx::Value(localNetworkConnection), hvx::Value(usesRelay),
                      hvx::Value(isInitiator), linkQuality, ldxReturnCode}});
  }
};

// Stands in for a weakly linked symbol. The session calls it to learn under which key of the
// error's dictionary the value lies: with "ldx-detailed" it finds the 41 of the ended test. The
// literal has static storage, so the returned pointer stays valid after the call.
const char* metricsDetailedErrorKeyText() { return "ldx-detailed"; }
const char* metricsReturnCodeKeyText() { return "ldx-return"; }

// Swaps in the recording collector and clears the resolved keys around each test. The keys are
// held by the session class rather than by one session, so without the reset a key resolved in one
// test would still be resolved in the next, and the "keys unresolved" row would depend on the test
// order.
class SessionMetricsTest : public hvx::sessions::testing::SessionsFixture {
 protected:
  // The base fixture is set up first, since the collector is installed into the instances
  // afterwards. The installation must come before the first makeAt, because a session reports its
  // start while it is being created.
  void SetUp() override {
    SessionsFixture::SetUp();
    MetricsSession::resetMetricsKeysForTesting();
    // Installed under the interface type, the type the session side asks for; the fixture keeps
    // its own pointer to read the calls.
    hvx::Instances::installForTesting<::HVXQMTLogging>(collector_);
  }
  // Undoes the key cache before the base fixture goes down, the reverse of the order in SetUp.
  void TearDown() override {
    MetricsSession::resetMetricsKeysForTesting();
    SessionsFixture::TearDown();
  }
  // A session created at `date` (GMT) on the given side.
  std::shared_ptr<MetricsSession> makeAt(double date, bool initiator = true,
                                         const std::string& serviceID = hvx::sessions::testing::kSessionsTopic) {
    // The clock must be set before the session is made: the session's creation date decides on
    // which side its reports are sampled, and moving the clock later does not change that.
    engine_.setWallClock(date);
    std::string accountID = hvx::sessions::testing::kSessionsAccountID;
    // A service other than the default one needs an account of its own, named "ACC-" plus the
    // service. The lookup lets a test call makeAt several times with one service, as the ended
    // test does for each row, without adding the account twice.
    if (serviceID != hvx::sessions::testing::kSessionsTopic) {
      accountID = "ACC-" + serviceID;
      if (!accounts_->accountWithUniqueID(accountID)) addAccount(accountID, services_->add(serviceID), {});
    }
    // Starts from the options of an outgoing session and then overwrites the initiator flag, so
    // passing false yields a receiver although the other options are those of an outgoing session.
    hvx::ValueDictionary options = outgoingOptions("S-M", {"mailto:c@example.com"}, accountID);
    options.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(initiator));
    return MetricsSession::initWithAccountDestinationsOptions(accountID, {"mailto:c@example.com"}, options);
  }
  // Makes both key symbols resolvable. The library name has to equal the one given to
  // unregisterLibrary in the caching test. The casts bring the functions to the registry's common
  // pointer type, so whoever resolves a symbol must cast it back to a function returning const
  // char* before calling it.
  void registerGameServicesKeys() {
    std::shared_ptr<hvx::WeakLinkRegistry> registry = hvx::WeakLinkRegistry::shared();
    registry->registerSymbol("LudrixServices", "LDXErrorDetailedError",
                             reinterpret_cast<hvx::WeakLinkedFunction>(&metricsDetailedErrorKeyText));
    registry->registerSymbol("LudrixServices", "LDXErrorReturnCode",
                             reinterpret_cast<hvx::WeakLinkedFunction>(&metricsReturnCodeKeyText));
  }

  // Created with the fixture object, thus before SetUp hands it to the instances. Each test gets a
  // new fixture object and so starts with an empty call list.
  std::shared_ptr<MetricsRecordingCollector> collector_ = std::make_shared<MetricsRecordingCollector>();
};

// Sets TZ for the scope and puts the earlier value back.
class MetricsScopedTimeZone {
 public:
  explicit MetricsScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; a changed variable alone need not reach every local time
    // function.
    tzset();
  }
  ~MetricsScopedTimeZone() {
    // An unset variable and an empty one are different states, so a TZ that was not there is
    // removed instead of being set to an empty text.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // No value means that TZ was not set when the scope began.
  std::optional<std::string> old_;
};

}  // namespace

// Checks the sampling rule at its edges: the initiator reports on an odd day, the receiver on an
// even one, and neither does from 23:55:00 up to 00:06:00. Thus 23:54:59 on the 8th still counts
// for the receiver and one second later counts for nobody, while on the 9th 00:05:59 is still
// silent and 00:06:00 belongs to the initiator.
TEST_F(SessionMetricsTest, SamplingByTheGMTDayAndTime) {
  struct Row {
    const char* name;
    double date;
    // The two answers are listed apart because they are not opposites: near midnight both are
    // false.
    bool initiatorReports;
    bool receiverReports;
  };
  // The dates are worked out before any zone is set, and as they come from timegm they are the
  // same moments in each pass of the zone loop.
  const Row rows[] = {
      {"odd day at noon", metricsGMTDate(2017, 3, 7, 12, 0), true, false},
      {"even day 23:54:59", metricsGMTDate(2017, 3, 8, 23, 54, 59), false, true},
      {"even day 23:55:00", metricsGMTDate(2017, 3, 8, 23, 55, 0), false, false},
      {"odd day 00:05:59", metricsGMTDate(2017, 3, 9, 0, 5, 59), false, false},
      {"odd day 00:06:00", metricsGMTDate(2017, 3, 9, 0, 6, 0), true, false},
      {"even day 00:06:00", metricsGMTDate(2017, 3, 10, 0, 6, 0), false, true},
  };
  // In this TZ form a minus sign means east of Greenwich, so "XST-9:30" is 9:30 ahead of GMT and
  // "YST+11" is 11 hours behind. At 23:54:59 GMT on the 8th the first zone already shows 09:24:59
  // on the 9th, and at 00:06:00 GMT on the 9th the second still shows 13:06 on the 8th. A rule
  // that used local time would pick the wrong side in those rows.
  for (const char* zone : {"UTC0", "XST-9:30", "YST+11"}) {
    // Lives for one pass of the loop, so the former zone is back before the next one is set, even
    // if an expectation fails.
    MetricsScopedTimeZone timeZone(zone);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + row.name);
      EXPECT_EQ(MetricsSession::_shouldSubmitMetricsBasedOnDateIsInitiator(row.date, true), row.initiatorReports);
      EXPECT_EQ(MetricsSession::_shouldSubmitMetricsBasedOnDateIsInitiator(row.date, false), row.receiverReports);
    }
  }
}

TEST_F(SessionMetricsTest, CreationReportsOnlyOnTheSampledSide) {
  // The 7th at noon is an odd day outside the midnight gap, so the initiator's "started" report is
  // sent from within the creation, with no submit call in the test.
  std::shared_ptr<MetricsSession> reported = makeAt(metricsGMTDate(2017, 3, 7, 12, 0), true);
  // An ASSERT, since the lines below index the first call and would read past an empty vector.
  ASSERT_EQ(collector_->calls.size(), 1u);
  EXPECT_EQ(collector_->calls[0].operation, "started");
  EXPECT_EQ(collector_->calls[0].guid, reported->qmtUniqueId());
  EXPECT_EQ(collector_->calls[0].arguments[0].uint64Value(), HVXSessionProtocolVersionNumber());
  EXPECT_EQ(*collector_->calls[0].arguments[1].stringValue(), reported->serviceName());

  collector_->calls.clear();
  std::shared_ptr<MetricsSession> receiver = makeAt(metricsGMTDate(2017, 3, 7, 12, 0), false);
  // Later reports follow the creation date, not the time they are made.
  engine_.setWallClock(metricsGMTDate(2017, 3, 8, 12, 0));
  // At this moment the clock shows the 8th, an even day, on which a receiver would report. Silence
  // shows that the creation date, the 7th, is what counts.
  receiver->submitQMTMetricsForHVXSessionConnected();
  // The list was not cleared after the receiver was made, so this covers its missing "started"
  // report as well as the missing "connected" one.
  EXPECT_TRUE(collector_->calls.empty());
}

// Runs each submit method on one session and checks that it leads to one collector call with the
// session's GUID and the given arguments. The session is an initiator created at noon on an odd
// day, so sampling lets the reports through.
TEST_F(SessionMetricsTest, EachSubmitMethodCallsItsOperation) {
  std::shared_ptr<MetricsSession> session = makeAt(metricsGMTDate(2017, 3, 7, 12, 0));
  collector_->calls.clear();
  struct Row {
    // The lambdas hold the session by reference, which is enough because the table does not
    // outlive the test body.
    std::function<void()> submit;
    const char* operation;
    hvx::Value::Array arguments;
  };
  const std::vector<Row> rows = {
      {[&] { session->submitQMTMetricsForHVXSessionInvitationSentWithNumberOfRecipients(hvx::Value(int64_t{3})); },
       "invitationSent", {hvx::Value(int64_t{3})}},
      {[&] { session->submitQMTMetricsForHVXSessionInvitationReceived(); }, "invitationReceived", {}},
      {[&] {
         // Reason first, count second; the expected array below lists them the other way round, in
         // the collector's order. The reason is expected as a uint32_t value because the collector
         // receives it in that type.
         session->submitQMTMetricsForHVXSessionCancelSentWithRemoteEndReasonNumberOfRecipients(29, hvx::Value(int64_t{2}));
       },
       "cancelSent", {hvx::Value(int64_t{2}), hvx::Value(uint32_t{29})}},
      {[&] { session->submitQMTMetricsForHVXSessionCancelReceived(); }, "cancelReceived", {}},
      {[&] { session->submitQMTMetricsForHVXSessionDeclineSent(); }, "declineSent", {}},
      {[&] { session->submitQMTMetricsForHVXSessionDeclineReceived(); }, "declineReceived", {}},
      {[&] { session->submitQMTMetricsForHVXSessionAcceptSent(); }, "acceptSent", {}},
      {[&] { session->submitQMTMetricsForHVXSessionAcceptReceived(); }, "acceptReceived", {}},
      {[&] { session->submitQMTMetricsForHVXSessionConnected(); }, "connected", {}},
      {[&] { session->submitQMTMetricsForHVXSessionReinitiateRequested(); }, "reinitiateRequested", {}},
      {[&] { session->submitQMTMetricsForHVXSessionReinitiateStarted(); }, "reinitiateStarted", {}},
      {[&] { session->submitQMTMetricsForHVXSessionReinitiateConnected(); }, "reinitiateConnected", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // Cleared for each row, so the size of 1 below shows both that the method reported and that it
    // did so once.
    collector_->calls.clear();
    row.submit();
    ASSERT_EQ(collector_->calls.size(), 1u);
    EXPECT_EQ(collector_->calls[0].operation, row.operation);
    EXPECT_EQ(collector_->calls[0].guid, session->qmtUniqueId());
    EXPECT_EQ(collector_->calls[0].arguments, row.arguments);
  }
}

// Checks the completed report against the session's own getters where there is one and against
// fixed values elsewhere. The session has not been ended, so the ended reason is 0.
TEST_F(SessionMetricsTest, CompletedReportCarriesTheSessionsFields) {
  std::shared_ptr<MetricsSession> session = makeAt(metricsGMTDate(2017, 3, 7, 12, 0));
  collector_->calls.clear();
  session->submitQMTMetricsForHVXSessionCompleted();
  ASSERT_EQ(collector_->calls.size(), 1u);
  // The order is that of the recording method: the two values after the paired-device flag are
  // transport type and link protocol, then come the ended reason and the Wi-Fi and cellular bans.
  const hvx::Value::Array expected = {hvx::Value(HVXSessionProtocolVersionNumber()),
                                      hvx::Value(session->serviceName()),
                                      hvx::Value(session->clientType()),
                                      hvx::Value(true),   // relay enabled on this service
                                      hvx::Value(false),  // relay not used directly
                                      hvx::Value(true),   // initiator
                                      hvx::Value(false),  // not legacy
                                      hvx::Value(false),  // not with the default paired device
                                      hvx::Value(int64_t{1}),
                                      hvx::Value(int64_t{2}),
                                      hvx::Value(uint32_t{0}),
                                      hvx::Value(false),
                                      hvx::Value(false)};
  EXPECT_EQ(collector_->calls[0].arguments, expected);
}

TEST_F(SessionMetricsTest, EndedReportOnlyForLegacySessionsWithTheGameServicesValues) {
  std::shared_ptr<MetricsSession> modern = makeAt(metricsGMTDate(2017, 3, 7, 12, 0));
  collector_->calls.clear();
  // Sampling would allow this report, as the session is an initiator of an odd day; it stays out
  // because the session is not a legacy one.
  modern->submitQMTMetricsForHVXSessionWithEndReason(2);
  EXPECT_TRUE(collector_->calls.empty()) << "only legacy sessions send the ended report";

  struct Row {
    const char* name;
    // The rows must keep this order. Registration happens inside the loop and is not undone
    // between rows, so a row with unresolved keys has to come before the first row that registers
    // them.
    bool keysRegistered;
    std::optional<HVXError> error;
    uint32_t genericError;
    // The value tells two cases apart: -1 when the key itself could not be resolved, 0 when it was
    // resolved but there is no error to read from. With the error of the last row it is the 41
    // stored under "ldx-detailed".
    int64_t detailed;
    // Follows the same rule as the detailed value; the last row uses -3 to show that a negative
    // code keeps its sign.
    int64_t returnCode;
  };
  const Row rows[] = {
      {"keys unresolved", false, std::nullopt, 0, -1, -1},
      {"keys resolved, no error", true, std::nullopt, 0, 0, 0},
      {"keys resolved, the error's values", true,
       HVXError("LDX", 7, hvx::ValueDictionary{{"ldx-detailed", hvx::Value(int64_t{41})}, {"ldx-return", hvx::Value(int64_t{-3})}}),
       7, 41, -3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.keysRegistered) registerGameServicesKeys();
    // The screen sharing service makes the session a legacy one. A new session is made for each
    // row, so no error is carried over from the row before.
    std::shared_ptr<MetricsSession> legacy = makeAt(metricsGMTDate(2017, 3, 7, 12, 0), true,
                                                    "com.vexlo.private.ferrix.screensharing");
    // Set before the submit, because the report takes its error values from the session: code 7
    // becomes the generic error, and the dictionary supplies the other two.
    legacy->setError(row.error);
    // Removes the "started" report that the creation has just made.
    collector_->calls.clear();
    legacy->submitQMTMetricsForHVXSessionWithEndReason(17);
    ASSERT_EQ(collector_->calls.size(), 1u);
    const MetricsCall& call = collector_->calls[0];
    EXPECT_EQ(call.operation, "ended");
    EXPECT_EQ(call.guid, "") << "the ended report carries no GUID";
    // Reason 17 is passed through unchanged. In all three rows the ludrix error is 0, both network
    // connections are 2 and the link quality is 100; the error touches just the generic, detailed
    // and return code places.
    const hvx::Value::Array expected = {hvx::Value(uint32_t{17}), hvx::Value(row.genericError), hvx::Value(uint32_t{0}),
                                        hvx::Value(row.detailed), hvx::Value(uint32_t{2}), hvx::Value(uint32_t{2}),
                                        hvx::Value(false), hvx::Value(true), hvx::Value(int64_t{100}),
                                        hvx::Value(row.returnCode)};
    EXPECT_EQ(call.arguments, expected);
  }
}

// Shows that a resolved key survives the loss of its library. Without the cache the second report
// would look the symbols up again, fail and send -1 for both values.
TEST_F(SessionMetricsTest, AResolvedKeyStaysCached) {
  registerGameServicesKeys();
  std::shared_ptr<MetricsSession> legacy =
      makeAt(metricsGMTDate(2017, 3, 7, 12, 0), true, "com.vexlo.private.ferrix.screensharing");
  // This first report resolves the keys; it has to run while the library is still registered.
  legacy->submitQMTMetricsForHVXSessionWithEndReason(1);
  hvx::WeakLinkRegistry::shared()->unregisterLibrary("LudrixServices");
  collector_->calls.clear();
  legacy->submitQMTMetricsForHVXSessionWithEndReason(1);
  ASSERT_EQ(collector_->calls.size(), 1u);
  // 0 means resolved key and no error, as in the second row of the ended test; -1 would mean that
  // the key was looked up anew and not found.
  EXPECT_EQ(collector_->calls[0].arguments[3], hvx::Value(int64_t{0}));
  EXPECT_EQ(collector_->calls[0].arguments[9], hvx::Value(int64_t{0}));
}
