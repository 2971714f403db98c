// The dual-mode delivery on the test engine over two recording deliveries: the decision's gates
// in order with seeded draws, the back-off in the daemon's preferences (also across a process
// that is killed), the table of tunnel answers, the one HTTP fall-back per request, the
// wrapped request itself and invalidation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/RequestSignature.h"
#include "platform/gzip/Gzip.h"
#include "platform/messages/fake/FakePushIdentity.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/delivery/DualModeFixture.h"
#include "tests/support/ForkedChild.h"

namespace hvx::dualmode_test {
namespace {

class DualModeTest : public DualModeFixture {};

// The defaults describe a request that passes each gate up to the percentage, so a row names only
// what it changes. With no percentage set the expected route is HTTP.
struct GateCase {
  const char* name;
  std::string service = "com.vexlo.torvik";
  bool forcePreference = false;
  bool forcedCellular = false;
  std::optional<int64_t> minimumVersion = std::nullopt;
  int64_t importance = 2;
  bool inBackOff = false;
  // Left empty, the key is missing from the bag altogether; both that and an explicit 0 are
  // expected to log the zero quota.
  std::optional<int64_t> percentage = std::nullopt;
  bool allowDual = true;
  bool tunnel = false;
  const char* log = nullptr;  // the line that tells why
};

// Each row sets up the bag, the preferences and the request afresh, sends once, and checks the
// route, the attempt flag and the logged reason.
TEST_F(DualModeTest, TheGatesDecideInTheirOrder) {
  // Rows that set several conditions pin the order. The service rows are refused even at
  // percentage 100, one of them with the preference forced, while the forced preference alone
  // overrides version 99, importance 1, a back-off and percentage 0. Minimum version 2 passes and
  // 3 does not, so ours is 2. Percentage 250 is above the highest draw of 100, and -1 is below the
  // lowest draw of 0, so that row fails at the draw and not at the zero quota.
  const GateCase cases[] = {
      {.name = "the qvt service never", .service = "com.vexlo.QVT", .forcePreference = true, .percentage = 100,
       .log = "Non NUVO services (Pellux and Pellux Audio) are not supported, denying web tunnel"},
      {.name = "the kq service never", .service = "com.vexlo.private.kq", .percentage = 100,
       .log = "Non NUVO services (Pellux and Pellux Audio) are not supported, denying web tunnel"},
      {.name = "the preference beats cellular, version, importance, back-off and the percentage",
       .forcePreference = true, .forcedCellular = true, .minimumVersion = 99, .importance = 1, .inBackOff = true,
       .percentage = 0, .tunnel = true},
      {.name = "forced cellular", .forcedCellular = true, .percentage = 100,
       .log = "Device can not use WiFI for delivery, Forcing HTTP to allow Forced Celluar"},
      {.name = "a minimum version above ours", .minimumVersion = 3, .percentage = 100,
       .log = "We do not meet the version requirements for web tunnel ID queries"},
      {.name = "our version is the minimum", .minimumVersion = 2, .percentage = 100, .tunnel = true},
      {.name = "not important", .importance = 1, .percentage = 100,
       .log = "This query is not important enough to perform a web tunnel ID query"},
      {.name = "in back-off", .inBackOff = true, .percentage = 100, .log = "We are in backoff mode "},
      {.name = "percentage 0", .percentage = 0, .log = "Server gave us 0 quota to use this feature"},
      {.name = "no percentage in the bag", .log = "Server gave us 0 quota to use this feature"},
      {.name = "percentage 100", .percentage = 100, .tunnel = true, .log = "Glazro Sucesss, dual query will be performed"},
      {.name = "a percentage above 100", .percentage = 250, .tunnel = true},
      {.name = "a negative percentage", .percentage = -1, .log = "Glazro failed"},
      {.name = "the request allows no dual delivery", .forcePreference = true, .percentage = 100, .allowDual = false,
       .log = "Not allowed to use VPS delivery, using HTTP"},
  };
  for (const GateCase& row : cases) {
    SCOPED_TRACE(row.name);
    ValueDictionary bag;
    if (row.minimumVersion) bag.set("vpns-hvx-query-min-version", Value(*row.minimumVersion));
    if (row.percentage) bag.set("vpns-hvx-query-percentage", Value(*row.percentage));
    setBag(bag);
    // Written for false as well, so that a true from an earlier row does not carry over.
    ASSERT_TRUE(QLSetDomainBoolForKey("com.vexlo.registration", "forceReversePushIDQuery", row.forcePreference));
    if (row.inBackOff) {
      storeBackOff(platform::Clock::now() + 60);
    } else {
      // The date left by the back-off row would otherwise hold the later rows on HTTP.
      ASSERT_TRUE(QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(DualMode::kBackOffDateKey)));
    }
    // Several rows expect the same line; without clearing, a line logged by an earlier row would
    // satisfy a later one.
    log_->clear();
    std::shared_ptr<TestRequest> message = request();
    message->setUnderlyingService(row.service);
    message->setAlwaysForceCellular(row.forcedCellular);
    message->setImportanceLevel(row.importance);
    message->allowDual = row.allowDual;

    EXPECT_EQ(send(message), row.tunnel);
    // The two recorders together show exactly one route: a tunnelled request must not also go out
    // over HTTP.
    EXPECT_EQ(httpSends(message), row.tunnel ? 0u : 1u);
    EXPECT_EQ(message->attemptedPushChannel(), row.tunnel);
    if (row.log) {
      EXPECT_TRUE(log_->containsText(row.log)) << row.log;
    }
  }
}

TEST_F(DualModeTest, PercentageZeroDrawsNothing) {
  setPercentage(0);
  platform::Random::seed(7);
  send(request());
  const uint64_t next = platform::Random::next();
  platform::Random::seed(7);
  EXPECT_EQ(next, platform::Random::next()) << "no random number was drawn";
  EXPECT_FALSE(log_->containsText("Glazro Was"));
}

// Tests the edge of the comparison, which is draw <= percentage. With a draw of 40, percentage 40
// uses the tunnel and percentage 39 goes over HTTP.
TEST_F(DualModeTest, ADrawEqualToThePercentageUsesTheTunnelAndOneAboveDoesNot) {
  uint64_t seed = 1;
  while (drawAfterSeed(seed) < 1 || drawAfterSeed(seed) > 99) ++seed;
  const int64_t draw = drawAfterSeed(seed);

  setPercentage(draw);
  // Called only to set the seed; the result is already known. The send uses up the draw, so the
  // seed must be set again before the second send.
  drawAfterSeed(seed);
  EXPECT_TRUE(send(request())) << "draw " << draw << " at percentage " << draw;
  EXPECT_TRUE(log_->containsText("Glazro Was " + std::to_string(draw)));

  setPercentage(draw - 1);
  drawAfterSeed(seed);
  std::shared_ptr<TestRequest> refused = request();
  EXPECT_FALSE(send(refused)) << "draw " << draw << " at percentage " << draw - 1;
  EXPECT_EQ(httpSends(refused), 1u);
  EXPECT_TRUE(log_->containsText("Glazro failed"));
}

// What each answer of the tunnel does: the back-off codes also store the hour.
TEST_F(DualModeTest, EveryTunnelFailureResendsOverHTTPAndFourCodesBackOff) {
  struct Row {
    int64_t code;
    bool backOff;
  };
  // The first four codes store a back-off; the others, including 7000 from outside the 52xx range,
  // only cause the resend.
  const Row rows[] = {{5200, true},  {5201, true},  {5202, true},  {5207, true}, {5203, false},
                      {5204, false}, {5205, false}, {5206, false}, {7000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // Without this, the back-off stored by one row would keep the next row's request out of the
    // tunnel, and the send below would fail.
    ASSERT_TRUE(QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(DualMode::kBackOffDateKey)));
    setPercentage(100);
    std::shared_ptr<TestRequest> message = request();
    ASSERT_TRUE(send(message));
    EXPECT_EQ(httpSends(message), 0u);
    answerTunnel(row.code);
    EXPECT_EQ(httpSends(message), 1u) << "resent over HTTP at once";
    EXPECT_EQ(storedBackOff().has_value(), row.backOff);
    if (row.backOff) {
      // The exact comparison of doubles works because the engine's clock does not move between the
      // answer and this line.
      EXPECT_EQ(storedBackOff(), Value(platform::Clock::now() + 3600));
    }
    EXPECT_EQ(message->deliveryMechanism(), 0);
  }
  EXPECT_TRUE(log_->containsText("Unknown Error, Falling back to HTTP"));
  // The recording HTTP delivery is never told to answer here, so a completion at this point could
  // only come from the dual-mode delivery itself.
  EXPECT_TRUE(completions_.empty()) << "the HTTP delivery completes them";
}

// Follows one back-off over time: entered at 0 with its end at 3600, still holding at 3599, and
// over at 3601.
TEST_F(DualModeTest, ABackOffKeepsEveryRequestOnHTTPForAnHourThenEnds) {
  setPercentage(100);
  std::shared_ptr<TestRequest> first = request();
  ASSERT_TRUE(send(first));
  answerTunnel(5201);
  const double end = platform::Clock::now() + 3600;

  engine_.advance(3599);
  std::shared_ptr<TestRequest> during = request();
  EXPECT_FALSE(send(during));
  EXPECT_EQ(httpSends(during), 1u);
  EXPECT_TRUE(log_->containsText("Back off Interval is in the future, we are in backoff"));
  // A request refused during the back-off must not push the end further out.
  EXPECT_EQ(storedBackOff(), Value(end));

  engine_.advance(2);
  EXPECT_TRUE(send(request()));
  EXPECT_TRUE(log_->containsText("Back off Interval is in the past, we are good to go"));
  EXPECT_FALSE(storedBackOff()) << "erased by the decision that found it over";
}

TEST_F(DualModeTest, AnEndOneSecondPastIsErasedAtTheNextDecision) {
  setPercentage(100);
  // Rounding down first puts the end at least one whole second in the past: a clock at 1000.7
  // gives 999.
  storeBackOff(std::floor(platform::Clock::now()) - 1);
  EXPECT_TRUE(send(request()));
  EXPECT_FALSE(storedBackOff());

  // An end is read as whole seconds (a fraction, an integer); one of another kind reads as none.
  storeBackOff(0.5);
  EXPECT_TRUE(send(request())) << "below 1 is no back-off";
  ASSERT_TRUE(QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(DualMode::kBackOffDateKey),
                                     Value("soon")));
  EXPECT_TRUE(send(request()));
  // An end stored as an integer counts just like a double, so 100 seconds ahead still keeps the
  // request on HTTP.
  ASSERT_TRUE(QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(DualMode::kBackOffDateKey),
                                     Value(static_cast<int64_t>(platform::Clock::now()) + 100)));
  EXPECT_FALSE(send(request()));
}

// The back-off outlives the process that entered it: a daemon killed right after the answer,
// and the next one reads the end from the preference file.
TEST_F(DualModeTest, TheBackOffSurvivesARestartOfTheDaemon) {
  setPercentage(100);
  // Taken before the fork, so that the parent can later compare it with what the child stored from
  // the same clock reading.
  const double end = platform::Clock::now() + 3600;
  // The child is killed and does not exit normally, so the back-off must already be in the file
  // when the answer has been handled. Its exit codes 1 and 2 tell which step failed, and either
  // one makes the check for SIGKILL below fail.
  const int status = test::runInChildThenKill([&] {
    std::shared_ptr<TestRequest> message = request();
    if (!send(message)) ::_exit(1);
    answerTunnel(5201);
    if (httpSends(message) != 1) ::_exit(2);
  });
  ASSERT_TRUE(test::killedBySigkill(status)) << status;

  // The next daemon: a fresh preference store and delivery on the same root.
  delivery_.reset();
  // Drops the preference store held in memory, which never saw the child's write, so the next read
  // has to come from the file. The old delivery is released before it.
  hvx::Instances::resetForTesting();
  // Loads the bag into the fresh instances; percentage 100 leaves the back-off as the only reason
  // to refuse the tunnel.
  setPercentage(100);
  EXPECT_EQ(storedBackOff(), Value(end));
  // The same two recorders are used again; what the child sent is not in them, because it happened
  // in the child's own memory.
  delivery_ = DualMode::createWithDeliveries(http_, vps_);
  std::shared_ptr<TestRequest> after = request();
  EXPECT_FALSE(send(after));
  EXPECT_EQ(httpSends(after), 1u);
  EXPECT_TRUE(log_->containsText("We are in backoff mode "));
  // One second past the stored end, so the back-off read from the file also expires as usual.
  engine_.advance(3601);
  EXPECT_TRUE(send(request()));
}

// Follows the success path: the dictionary under "b" is handed to the request and then to its
// completion, without the wrapper around it, and HTTP is not used.
TEST_F(DualModeTest, ATunnelAnswerCompletesTheRequestOnceWithMechanismOne) {
  setPercentage(100);
  std::shared_ptr<TestRequest> message = request();
  ASSERT_TRUE(send(message));
  const ValueDictionary answer{{"status", Value(int64_t{0})}, {"results", Value(ValueDictionary{})}};
  answerTunnel(0, answer);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_FALSE(completions_[0].error);
  EXPECT_EQ(completions_[0].resultCode, 0);
  EXPECT_EQ(completions_[0].response, answer);
  EXPECT_EQ(message->answers, std::vector<ValueDictionary>{answer}) << "read before the completion";
  EXPECT_EQ(message->deliveryMechanism(), 1);
  EXPECT_EQ(httpSends(message), 0u);
  EXPECT_TRUE(log_->containsText("Web Tunnel Query was sucessfully, passing along the completion information"));

  // The server's own result travels as over HTTP.
  std::shared_ptr<TestRequest> refused = request();
  ASSERT_TRUE(send(refused));
  // The tunnel's own code is 0, so this is a delivered answer whose status 5032 becomes the result
  // code, not a tunnel failure that would be resent.
  answerTunnel(0, ValueDictionary{{"status", Value(int64_t{5032})}});
  ASSERT_EQ(completions_.size(), 2u);
  EXPECT_EQ(completions_[1].resultCode, 5032);
}

TEST_F(DualModeTest, AnAnswerWithoutAPropertyListIsAFailureOfTheTunnel) {
  setPercentage(100);
  std::shared_ptr<TestRequest> message = request();
  ASSERT_TRUE(send(message));
  // The code is 0 but there is no "b" entry. The request is resent over HTTP, and no back-off is
  // stored.
  ASSERT_TRUE(vps_->respondToMessage(lastTunnel(), ValueDictionary{{"hs", Value(int64_t{500})}, {"s", Value(int64_t{0})}}, 0));
  engine_.runReady();
  EXPECT_EQ(httpSends(message), 1u);
  EXPECT_TRUE(completions_.empty());
  EXPECT_FALSE(storedBackOff());
}

// A request falls back to HTTP once: after the tunnel's failure the queue's time-out does
// nothing, and after the queue's time-out a late answer of the tunnel is dropped.
TEST_F(DualModeTest, ARequestFallsBackToHTTPAtMostOnce) {
  setPercentage(100);
  std::shared_ptr<TestRequest> failedFirst = request();
  ASSERT_TRUE(send(failedFirst));
  answerTunnel(5204);
  // Goes to 21 seconds, past the request's own time-out of 20, to show that the queue does not
  // send it a second time.
  engine_.advance(failedFirst->timeout() + 1);
  EXPECT_EQ(httpSends(failedFirst), 1u);

  // A wait time of 60 outlasts the request's 20 seconds, so here the queue's time-out comes before
  // the tunnel's. Both keys go in one call because setBag replaces the bag.
  setBag({{"vpns-hvx-query-percentage", Value(int64_t{100})}, {"vpns-hvx-query-wait-time", Value(60.0)}});
  std::shared_ptr<TestRequest> slowTunnel = request();
  ASSERT_TRUE(send(slowTunnel));
  std::shared_ptr<HVXWebTunnelRequestMessage> tunnel = lastTunnel();
  EXPECT_EQ(tunnel->timeout(), 60.0);
  engine_.advance(slowTunnel->timeout());
  EXPECT_EQ(httpSends(slowTunnel), 1u) << "the queue's time-out sent it over HTTP";
  ASSERT_TRUE(vps_->respondToMessage(tunnel, ValueDictionary{}, 5201));
  engine_.runReady();
  EXPECT_EQ(httpSends(slowTunnel), 1u) << "the late answer is dropped";
  ASSERT_TRUE(http_->respondToMessage(slowTunnel, ValueDictionary{{"status", Value(int64_t{0})}}));
  engine_.runReady();
  // Only the second request was answered by the HTTP recorder; the first was resent but never
  // answered, so it adds no completion.
  EXPECT_EQ(completions_.size(), 1u);

  // A request that never went into the tunnel is left to the queue.
  setPercentage(0);
  // At percentage 0 the request goes straight to HTTP, and its time-out must not add a second
  // send.
  std::shared_ptr<TestRequest> plain = request();
  send(plain);
  engine_.advance(plain->timeout() + 1);
  EXPECT_EQ(httpSends(plain), 1u);
}

// The bag's wait time is the tunnel request's time-out only from 1 s to 300 s: outside, the
// request would time out at once or wait for ever, and the default of 10 s applies.
TEST_F(DualModeTest, TheTunnelWaitTimeIsTakenOnlyWithinItsBounds) {
  const struct {
    Value waitTime;
    double timeout;
  } rows[] = {{Value(60.0), 60},          {Value(int64_t{1}), 1},    {Value(int64_t{300}), 300},
              {Value(0.5), 10},           {Value(int64_t{0}), 10},   {Value(int64_t{-30}), 10},
              {Value(300.5), 10},         {Value(uint64_t{18446744073709551615ull}), 10},
              {Value(std::numeric_limits<double>::quiet_NaN()), 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.waitTime.description());
    setBag({{"vpns-hvx-query-percentage", Value(int64_t{100})}, {"vpns-hvx-query-wait-time", row.waitTime}});
    ASSERT_TRUE(send(request()));
    ASSERT_TRUE(lastTunnel());
    EXPECT_EQ(lastTunnel()->timeout(), row.timeout);
  }
}

// Unpacks the tunnel request to check that URL, body, headers and signature match what HTTP would
// carry.
TEST_F(DualModeTest, TheTunnelRequestWrapsTheRequestAndIsSignedAsOverHTTP) {
  setBag({{"vpns-hvx-query-percentage", Value(int64_t{100})}});
  std::shared_ptr<const FakePushIdentity> identity = FakePushIdentity::generate();
  ASSERT_TRUE(identity);
  std::shared_ptr<TestRequest> message = request();
  message->setPushToken(hvx::Data(32, 7));
  message->setPushCertificate(identity->certificate());
  message->setPushPrivateKey(identity->privateKey());
  // The space and the ampersand show the escaping: "a b" becomes a%20b and "c&d" becomes c%26d. A
  // bare ampersand would split the value into two parameters.
  message->parameters = HVXQueryStringParameters{{"weight", "light"}, {"a b", "c&d"}};
  ASSERT_TRUE(send(message));
  std::shared_ptr<HVXWebTunnelRequestMessage> tunnel = lastTunnel();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->topic(), std::string("com.vexlo.torvik"));
  EXPECT_EQ(tunnel->timeout(), 10.0) << "the default wait time";
  EXPECT_EQ(tunnel->messageURL(), std::string("http://127.0.0.1:9/id-query?weight=light&a%20b=c%26d"));

  ASSERT_TRUE(tunnel->messageRequestBodyData());
  hvx::gzip::InflateResult xml = hvx::gzip::decompress(*tunnel->messageRequestBodyData(), 1 << 20);
  ASSERT_EQ(xml.status, hvx::gzip::InflateStatus::ok);
  const std::string text(xml.bytes.begin(), xml.bytes.end());
  EXPECT_NE(text.find("<?xml"), std::string::npos);
  // Comparing decoded values keeps the check independent of how the XML is laid out.
  EXPECT_EQ(XmlPlistReader::decode(xml.bytes).value, Value(*message->messageBody()));

  const ValueDictionary headers = tunnel->messageHeaders().value_or(ValueDictionary{});
  EXPECT_EQ(Value(headers).get<std::string>("x-id-service"), std::string("com.vexlo.torvik"));
  delivery::RequestHeaders asSent;
  for (const auto& [name, value] : headers) asSent[name] = *value.stringValue();
  // The signature is checked against the bag key, the query string in its escaped form and the
  // body as it is sent, still compressed. Passing the plain parameters or the inflated XML would
  // check other bytes.
  const delivery::RequestSignatureCheck check =
      delivery::checkRequestSignature(asSent, {"id-query", "weight=light&a%20b=c%26d", *tunnel->messageRequestBodyData()});
  EXPECT_TRUE(check.valid) << check.reason;
  EXPECT_TRUE(check.push);
  EXPECT_EQ(tunnel->additionalMessageHeadersForOutgoingPush(), tunnel->messageHeaders());
}

// The request is still waiting in the tunnel when the delivery is invalidated. Closing the inner
// deliveries must not be taken for a tunnel failure, which would resend it over HTTP or complete
// it twice.
TEST_F(DualModeTest, InvalidateCompletesTheRequestsInTheTunnelOnce) {
  setPercentage(100);
  std::shared_ptr<TestRequest> message = request();
  ASSERT_TRUE(send(message));
  EXPECT_EQ(delivery_->queuedMessages(), std::vector<std::shared_ptr<HVXBaseMessage>>{message});
  delivery_->invalidate();
  // Runs what the invalidation left ready, so that a second completion or a late resend would show
  // in the counts below.
  engine_.runReady();
  ASSERT_EQ(completions_.size(), 1u);
  ASSERT_TRUE(completions_[0].error);
  EXPECT_EQ(completions_[0].error->code(), PXMessageDeliveryErrorInvalidated);
  EXPECT_EQ(httpSends(message), 0u) << "the tunnel's own invalidation sends nothing over HTTP";
  EXPECT_EQ(vps_->invalidationCount(), 1u);
  EXPECT_EQ(http_->invalidationCount(), 1u);
  EXPECT_TRUE(delivery_->queuedMessages().empty());
}

TEST_F(DualModeTest, SettingsReachTheInnerDeliveriesBeforeTheNextSend) {
  // Protocol version 1 and the limit of 8 are already on the tunnel side before any setter or
  // send.
  EXPECT_EQ(vps_->protocolVersion(), std::optional<int64_t>(1));
  EXPECT_EQ(vps_->maxConcurrentMessages(), 8);
  delivery_->setUserAgent("com.vexlo.torvik-lookup");
  delivery_->setProtocolVersion(5);
  delivery_->setMaxConcurrentMessages(6);
  // The bag is empty, so this request goes over HTTP, yet the tunnel side must receive the user
  // agent and protocol version too.
  send(request());
  EXPECT_EQ(http_->userAgent(), "com.vexlo.torvik-lookup");
  EXPECT_EQ(vps_->userAgent(), "com.vexlo.torvik-lookup");
  EXPECT_EQ(vps_->protocolVersion(), std::optional<int64_t>(5));
  EXPECT_EQ(http_->maxConcurrentMessages(), 6);
  // The new limit of 6 applies to HTTP only; the tunnel keeps its own 8.
  EXPECT_EQ(vps_->maxConcurrentMessages(), 8);
}

}  // namespace
}  // namespace hvx::dualmode_test
