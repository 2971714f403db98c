#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/SocketRequestOptions.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace {

using account_requests_fakes::IgnoringListener;
using account_requests_fakes::RecordingRequestFrame;

// The one service the fixture entitles the client for, and the one options() puts in a request, so
// a request with another service name is refused.
constexpr const char* kSocketReqService = "com.vexlo.socket-test";

// The client's side: each "device-socket" object and statistics answer it hears.
class SocketReqListener final : public IgnoringListener {
 public:
  // One answer as the client got it. The object owns its descriptor, so removing it from the list
  // closes the client's end of the socket.
  struct Object {
    hvx::UniqueFd descriptor;
    hvx::ValueDictionary context;
  };
  std::vector<Object> objects;
  std::vector<hvx::ValueDictionary> stats;

  // Takes over the descriptor from the caller. A missing context is stored as an empty dictionary,
  // so lookups in it simply find nothing.
  void braskObjectObjectContext(hvx::UniqueFd descriptor, const std::optional<hvx::ValueDictionary>& context) override {
    objects.push_back({std::move(descriptor), context.value_or(hvx::ValueDictionary{})});
  }
  // Adds an entry for each answer, even one without a dictionary, so the size of the list tells
  // how often the client was answered.
  void deliveryStats(const std::optional<hvx::ValueDictionary>& dictionary) override {
    stats.push_back(dictionary.value_or(hvx::ValueDictionary{}));
  }
};

// The tunnel controller: the options of each open and close, answered with what the test set.
std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> answeringTunnel() {
  auto tunnel = std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  tunnel->openAnswer = hvx::tunnel::testing::RecordingUTunController::OpenAnswer{};
  return tunnel;
}

// The metrics collector: the socket records, as their arguments.
class SocketReqMetrics final : public ::HVXQMTLogging {
 public:
  // The arguments of one open record, in the order the metrics call passes them.
  struct Opened {
    std::string service;
    bool toDefault;
    uint64_t openError;
    uint64_t socketError;
  };
  std::vector<Opened> opens;
  std::vector<std::vector<uint64_t>> closes;  // closeError, socketError, bytesSent, packetsSent, bytesReceived, packetsReceived
  // Runs parallel to closes: the entries at the same index come from the same call.
  std::vector<bool> closesToDefault;

  void socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError(const std::string& service, bool toDefault,
                                                                         uint64_t openError,
                                                                         uint64_t socketError) override {
    opens.push_back({service, toDefault, openError, socketError});
  }
  // Keeps the arguments in the order they arrive, where bytes come before packets; this differs
  // from the order of the tunnel's counters. The service name is dropped.
  void socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
      const std::string&, bool toDefault, uint64_t closeError, uint64_t socketError, uint64_t bytesSent,
      uint64_t packetsSent, uint64_t bytesReceived, uint64_t packetsReceived) override {
    closes.push_back({closeError, socketError, bytesSent, packetsSent, bytesReceived, packetsReceived});
    closesToDefault.push_back(toDefault);
  }
  // Answers yes, so that a caller that asks first goes on to record.
  bool shouldSubmit() const override { return true; }
  // From here on the overrides only make the class complete. They keep nothing, so a test would
  // not notice a call to them.
  void messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(const std::string&, bool, uint64_t, uint64_t, uint64_t) override {}
  void messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(const std::string&, bool, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) override {}
  void messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(const std::string&, bool, uint64_t, uint64_t) override {}
  void clientProcessReceivedMessageMessageSizeDeltaTimePriority(const std::string&, uint64_t, uint64_t, uint64_t) override {}
  void wifiSetupAttemptTypeDurationResultClient(uint64_t, uint64_t, uint64_t, const std::optional<std::string>&) override {}
  void OTRSessionNegotiationPriorityDurationResult(const std::string&, uint64_t, uint64_t, uint32_t) override {}
  void RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(uint64_t, uint32_t, uint32_t, uint32_t, const std::string&, const std::string&) override {}
  void HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const hvx::Value&, const std::optional<std::string>&, const std::optional<std::string>&) override {}
  void sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType(const std::string&, const hvx::Value&, const std::string&, int64_t) override {}
  void sessionInvitationSentWithQMTGUIDNumberOfRecipients(const std::string&, const hvx::Value&) override {}
  void sessionInvitationReceivedWithQMTGUID(const std::string&) override {}
  void sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason(const std::string&, const hvx::Value&, uint32_t) override {}
  void sessionCancelReceivedWithQMTGUID(const std::string&) override {}
  void sessionDeclineSentWithQMTGUID(const std::string&) override {}
  void sessionDeclineReceivedWithQMTGUID(const std::string&) override {}
  void sessionAcceptSentWithQMTGUID(const std::string&) override {}
  void sessionAcceptReceivedWithQMTGUID(const std::string&) override {}
  void sessionConnectedWithQMTGUID(const std::string&) override {}
  void sessionReinitiateRequestedWithQMTGUID(const std::string&) override {}
  void sessionReinitiateStartedWithQMTGUID(const std::string&) override {}
  void sessionReinitiateConnectedWithQMTGUID(const std::string&) override {}
  void sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(const std::string&, const hvx::Value&, const std::string&, int64_t, bool, bool, bool, bool, bool, int64_t, int64_t, uint32_t, const hvx::Value&, const hvx::Value&, bool, bool, bool, bool, bool) override {}
  void sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(const std::string&, uint32_t, uint32_t, uint32_t, uint32_t, const hvx::Value&, bool, bool, bool, uint32_t, const hvx::Value&, const hvx::Value&, const hvx::Value&, uint32_t, uint32_t, uint32_t, bool, const hvx::Value&, const hvx::Value&, const hvx::Value&, bool, const hvx::Value&, const hvx::Value&) override {}
};

// The companion delivery: the figures of its statistics sources.
class SocketReqDelivery final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  // Both dictionaries start with a figure, because a source without figures is left out of the
  // statistics answer and its key could not be checked.
  hvx::ValueDictionary sync{{"sent", hvx::Value(int64_t{3})}};
  hvx::ValueDictionary queued{{kSocketReqService, hvx::Value(int64_t{2})}};
  hvx::ValueDictionary syncPriorityMessageStatistics() const override { return sync; }
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override { return queued; }
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override {}
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string&) override {}
  void localAccountSetupCompleted() override {}
  // The companion counts as neither connected nor nearby nor reachable through the cloud in these
  // tests.
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
};

// Gives no value both for a missing key and for a value that is not a string, so a comparison with
// the expected text fails instead of reading through null. The text is copied and outlives the
// dictionary.
std::optional<std::string> socketReqText(const hvx::ValueDictionary& dictionary, const char* key) {
  const hvx::Value* value = dictionary.find(key);
  return value && value->stringValue() ? std::optional<std::string>(*value->stringValue()) : std::nullopt;
}

// Gives no value when the context has no "error" key and also when the entry cannot be decoded to
// an error.
std::optional<int64_t> socketReqErrorCode(const hvx::ValueDictionary& context) {
  const hvx::Value* error = context.find("error");
  if (!error) return std::nullopt;
  std::optional<HVXError> decoded = HVXError::fromDictionaryRepresentation(*error);
  return decoded ? std::optional<int64_t>(decoded->code()) : std::nullopt;
}

// True when the other end of a socket pair sees end of file: no descriptor of this end is open.
bool socketReqPeerSeesEnd(int peer) {
  char byte = 0;
  // A result of 0 is end of file. While the other end is open and idle, MSG_DONTWAIT makes recv
  // return -1 instead of blocking, which gives false. A byte still waiting would be taken and give
  // 1, also false, so a test must read pending data first.
  return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

class SocketRequestHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entitlement's value is an array of service names; the handlers compare the service of a
    // request with it.
    frame_->entitlements = hvx::ValueDictionary{
        {std::string(kHVXSelfSessionEntitlement), hvx::Value(hvx::Value::Array{hvx::Value(std::string(kSocketReqService))})}};
    frame_->eventListener = listener_;
    // The handlers object already exists when SetUp runs, so it has to look these instances up
    // when a request comes, not in its constructor. The tests rely on this when they replace an
    // instance later.
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    hvx::Instances::installForTesting<HVXUTunController>(tunnel_);
    hvx::Instances::installForTesting<::HVXQMTLogging>(metrics_);
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
  }
  // Takes the fakes out of the registry, so that they do not carry over into the next test.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Builds a request that is accepted as it stands. The extra entries are set last, so they win
  // over the defaults when a key is in both.
  hvx::ValueDictionary options(hvx::ValueDictionary extra = {}) {
    hvx::ValueDictionary result{{"service", hvx::Value(std::string(kSocketReqService))},
                                {"completionHandlerID", hvx::Value(std::string("H1"))}};
    for (const auto& [key, value] : extra) result.set(key, value);
    return result;
  }
  // Sends the request and then runs the queued work, so the tunnel's answer has reached the
  // listener and the metrics when this returns.
  void open(const hvx::ValueDictionary& request) {
    handlers_.openSocketWithOptionsMessageContext(request, context_);
    engine_.runReady();
  }

  platform::TestEngine engine_;
  QLMessageContext context_;
  std::shared_ptr<RecordingRequestFrame> frame_ = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<SocketReqListener> listener_ = std::make_shared<SocketReqListener>();
  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> tunnel_ = answeringTunnel();
  std::shared_ptr<SocketReqMetrics> metrics_ = std::make_shared<SocketReqMetrics>();
  std::shared_ptr<SocketReqDelivery> delivery_ = std::make_shared<SocketReqDelivery>();
  hvx::requests::HVXDaemonCompanionRequests handlers_;
};

}  // namespace

// The target device the tunnel controller is asked for and what the open metric records.
TEST_F(SocketRequestHandlersTest, OpenNamesTheTargetDeviceAndRecordsTheOpenMetric) {
  const std::string defaultID(kHVXDefaultPairedDeviceID);
  const std::string flag(HVXDevicePropertyDefaultPairedDevice);
  const std::string btuuid(HVXDevicePropertyBTUUID);
  struct Case {
    const char* name;
    hvx::ValueDictionary extra;
    int socket;  // -2: a fresh socket-pair end
    std::optional<int64_t> error;
    std::string cbuuid;
    bool toDefault;
    uint64_t openError;
    uint64_t socketError;
  };
  const std::vector<Case> cases{
      {"default flag wins over a BTUUID", {{flag, hvx::Value(true)}, {btuuid, hvx::Value(std::string("B1"))}}, -2,
       std::nullopt, defaultID, true, 0, 0},
      {"non-default with a BTUUID", {{flag, hvx::Value(false)}, {btuuid, hvx::Value(std::string("B1"))}}, -2,
       std::nullopt, "B1", false, 0, 0},
      {"non-default without a BTUUID goes to the default companion", {}, -2, std::nullopt, defaultID, false, 0, 0},
      {"an error is the socket error", {{flag, hvx::Value(true)}}, -1, 5201, defaultID, true, 201, 5201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->opens.clear();
    metrics_->opens.clear();
    int pair[2] = {-1, -1};
    if (c.socket == -2) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    hvx::UniqueFd peer(pair[1]);
    tunnel_->openAnswer->socket = c.socket == -2 ? pair[0] : c.socket;
    const int handed = tunnel_->openAnswer->socket;
    tunnel_->openAnswer->error = c.error ? std::optional<HVXError>(HVXError("HVXUTun", *c.error)) : std::nullopt;
    const hvx::ValueDictionary request = options(c.extra);
    open(request);
    ASSERT_EQ(tunnel_->opens.size(), 1u);
    EXPECT_EQ(socketReqText(tunnel_->opens[0].options, "cbuuid"), c.cbuuid);
    EXPECT_FALSE(request.contains(std::string(HVXOpenSocketOptionCBUUIDKey)));
    ASSERT_EQ(metrics_->opens.size(), 1u);
    EXPECT_EQ(metrics_->opens[0].service, kSocketReqService);
    EXPECT_EQ(metrics_->opens[0].toDefault, c.toDefault);
    EXPECT_EQ(metrics_->opens[0].openError, c.openError);
    EXPECT_EQ(metrics_->opens[0].socketError, c.socketError);
    ASSERT_FALSE(listener_->objects.empty());
    SocketReqListener::Object& answer = listener_->objects.back();
    EXPECT_EQ(socketReqText(answer.context, "object-type"), "device-socket");
    EXPECT_EQ(socketReqText(answer.context, "completionHandlerID"), "H1");
    EXPECT_EQ(socketReqErrorCode(answer.context), c.error);
    if (!c.error && handed >= 0) EXPECT_EQ(answer.descriptor.get(), handed);
    listener_->objects.clear();
  }
}

// Descriptor 0 is a real descriptor and is handed on, but the open metric counts only a
// positive one as opened.
TEST_F(SocketRequestHandlersTest, OpenMetricCountsDescriptorZeroAsFailed) {
  tunnel_->openAnswer->socket = 0;
  open(options({{std::string(HVXDevicePropertyDefaultPairedDevice), hvx::Value(true)}}));
  ASSERT_EQ(listener_->objects.size(), 1u);
  // The test's standard input stays open: the listener's handle lets go of it.
  EXPECT_EQ(listener_->objects[0].descriptor.release(), 0);
  ASSERT_EQ(metrics_->opens.size(), 1u);
  EXPECT_EQ(metrics_->opens[0].openError, hvx::requests::kHVXSocketOpenFailedMetricError);
  EXPECT_EQ(metrics_->opens[0].socketError, 0u);
}

// The client gets the only descriptor of its end: once it closes it the peer sees the end.
TEST_F(SocketRequestHandlersTest, OpenHandsTheOnlyDescriptorToTheClient) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  hvx::UniqueFd peer(pair[1]);
  tunnel_->openAnswer->socket = pair[0];
  open(options());
  ASSERT_EQ(listener_->objects.size(), 1u);
  ASSERT_EQ(listener_->objects[0].descriptor.get(), pair[0]);
  ASSERT_EQ(write(listener_->objects[0].descriptor.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(peer.get(), &byte, 1), 1);
  listener_->objects.clear();
  EXPECT_TRUE(socketReqPeerSeesEnd(peer.get()));
}

// A descriptor that comes with an error is closed, and the client learns of the error only.
TEST_F(SocketRequestHandlersTest, OpenClosesADescriptorThatComesWithAnError) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  hvx::UniqueFd peer(pair[1]);
  tunnel_->openAnswer->socket = pair[0];
  tunnel_->openAnswer->error = HVXError("HVXUTun", 5202);
  open(options());
  ASSERT_EQ(listener_->objects.size(), 1u);
  EXPECT_EQ(listener_->objects[0].descriptor.get(), -1);
  EXPECT_EQ(socketReqErrorCode(listener_->objects[0].context), 5202);
  EXPECT_TRUE(socketReqPeerSeesEnd(peer.get()));
  ASSERT_EQ(metrics_->opens.size(), 1u);
  EXPECT_EQ(metrics_->opens[0].openError, 0u);  // positive descriptor: the metric's rule
  EXPECT_EQ(metrics_->opens[0].socketError, 5202u);
}

// A client not entitled for the service gets the not-entitled error and no descriptor; the
// tunnel controller is not asked and nothing is recorded.
TEST_F(SocketRequestHandlersTest, RefusedOpenIsAnsweredWithNotEntitled) {
  hvx::ValueDictionary request = options();
  request.set("service", hvx::Value(std::string("com.vexlo.other")));
  open(request);
  EXPECT_TRUE(tunnel_->opens.empty());
  EXPECT_TRUE(metrics_->opens.empty());
  ASSERT_EQ(listener_->objects.size(), 1u);
  EXPECT_EQ(listener_->objects[0].descriptor.get(), -1);
  EXPECT_EQ(socketReqErrorCode(listener_->objects[0].context), hvx::requests::kHVXSocketRequestNotEntitled);
  EXPECT_EQ(socketReqText(listener_->objects[0].context, "completionHandlerID"), "H1");
}

// A close records the counters in the metric's order; a refused close does nothing.
TEST_F(SocketRequestHandlersTest, CloseRecordsTheCountersInTheMetricsOrder) {
  tunnel_->closeCounters = {1, 20, 3, 40};  // packets sent, bytes sent, packets received, bytes received
  handlers_.closeSocketWithOptionsMessageContext(options({{std::string(HVXDevicePropertyBTUUID), hvx::Value(std::string("B7"))}}),
                                                 context_);
  engine_.runReady();
  ASSERT_EQ(tunnel_->closedWithCompletion.size(), 1u);
  EXPECT_EQ(socketReqText(tunnel_->closedWithCompletion[0], "cbuuid"), "B7");
  ASSERT_EQ(metrics_->closes.size(), 1u);
  EXPECT_EQ(metrics_->closes[0], (std::vector<uint64_t>{0, 0, 20, 1, 40, 3}));
  EXPECT_FALSE(metrics_->closesToDefault[0]);

  frame_->entitlements = hvx::ValueDictionary();
  handlers_.closeSocketWithOptionsMessageContext(options(), context_);
  engine_.runReady();
  EXPECT_EQ(tunnel_->closedWithCompletion.size(), 1u);
  EXPECT_EQ(metrics_->closes.size(), 1u);
  EXPECT_TRUE(listener_->objects.empty());
}

// The statistics carry each source that has figures and the link statistics when they come in
// time; a stalled transport thread delays the answer only up to the bound, once.
TEST_F(SocketRequestHandlersTest, DeliveryStatsWaitForTheLinksOnlyUpToTheBound) {
  // This fetch calls done before it returns, so the answer is complete within the request and can
  // be checked without running the engine.
  handlers_.setLinkStatsFetch([](hvx::requests::HVXDaemonCompanionRequests::LinkStatsDone done) {
    done(hvx::ValueDictionary{{"links", hvx::Value(int64_t{1})}});
  });
  handlers_.getDeliveryStatsWithMessageContext(context_);
  ASSERT_EQ(listener_->stats.size(), 1u);
  const hvx::ValueDictionary& stats = listener_->stats[0];
  EXPECT_TRUE(stats.contains("syncMessagesStats"));
  EXPECT_TRUE(stats.contains("queuedIncomingMessages"));
  EXPECT_TRUE(stats.contains("linkStats"));
  EXPECT_FALSE(stats.contains("defaultMessagesStats"));  // no figures: left out
  // Moves past the time at which the wait would end; the count of 1 shows that the bound does not
  // cause a second answer.
  engine_.advance(hvx::requests::kHVXDeliveryStatsLinkStatsWait);
  EXPECT_EQ(listener_->stats.size(), 1u);

  listener_->stats.clear();
  // Keeps the callback so the test can deliver the link statistics late. The fetch below captures
  // it by reference, so it must live as long as that fetch can be called.
  hvx::requests::HVXDaemonCompanionRequests::LinkStatsDone stalled;
  handlers_.setLinkStatsFetch(
      [&stalled](hvx::requests::HVXDaemonCompanionRequests::LinkStatsDone done) { stalled = std::move(done); });
  handlers_.getDeliveryStatsWithMessageContext(context_);
  // Half the bound has passed and nothing is sent yet; the second half reaches the bound and
  // brings the answer without the link statistics.
  engine_.advance(hvx::requests::kHVXDeliveryStatsLinkStatsWait / 2);
  EXPECT_TRUE(listener_->stats.empty());
  engine_.advance(hvx::requests::kHVXDeliveryStatsLinkStatsWait / 2);
  ASSERT_EQ(listener_->stats.size(), 1u);
  EXPECT_FALSE(listener_->stats[0].contains("linkStats"));
  EXPECT_TRUE(listener_->stats[0].contains("syncMessagesStats"));
  // The links answer after the bound. The client has its answer by then, so the late figures are
  // dropped and no second answer follows.
  stalled(hvx::ValueDictionary{{"links", hvx::Value(int64_t{1})}});
  EXPECT_EQ(listener_->stats.size(), 1u);
}

// Without a companion delivery every message key is missing; the answer still comes.
TEST_F(SocketRequestHandlersTest, DeliveryStatsWithoutSourcesAnswerAnEmptyDictionary) {
  // Replaces the delivery fake installed by SetUp, so the handlers find no controller when they
  // look it up.
  hvx::Instances::installForTesting<HVXUTunDeliveryController>(nullptr);
  handlers_.setLinkStatsFetch([](hvx::requests::HVXDaemonCompanionRequests::LinkStatsDone done) { done({}); });
  handlers_.getDeliveryStatsWithMessageContext(context_);
  ASSERT_EQ(listener_->stats.size(), 1u);
  // The links answered with no figures, and their key is left out as well instead of being set to
  // an empty dictionary.
  EXPECT_TRUE(listener_->stats[0].empty());
}
