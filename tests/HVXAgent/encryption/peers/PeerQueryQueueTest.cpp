// The query queue of the peer-ID manager on the test engine over a recording delivery: one
// query per URI set, the bounds of 61 waiting and 6 in flight, the URI filters, requests left
// with nothing to query, the message each query becomes, and requests that cannot start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/device/QLMobileNetworkManager.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/encryption/peers/PeerQueryFixture.h"

namespace hvx::peers_test {
namespace {

constexpr const char* kOther = "mailto:other@example.com";
constexpr const char* kPhone = "tel:+15550109999";

// Each test takes the same path. start() hands the manager a URI set under a label,
// engine_.runReady() lets queued work go out, sent() and lastSent() show the recorded messages,
// answer() replies to one of them, and answerOf() reads what the labelled request was told. Run
// the engine before looking at sent().
class PeerQueryQueueTest : public PeerQueryFixture {};

// Reads the code of one URI's error from a request's error map, whose values are errors in
// dictionary form. nullopt means no map, no entry for the URI or an entry that cannot be decoded,
// so comparing with nullopt does not tell these three apart.
std::optional<int64_t> errorCodeFor(const std::optional<Value>& errors, const std::string& uri) {
  if (!errors) return std::nullopt;
  const Value* error = errors->find(uri);
  if (!error) return std::nullopt;
  std::optional<HVXError> decoded = HVXError::fromDictionaryRepresentation(*error);
  return decoded ? std::optional<int64_t>(decoded->code()) : std::nullopt;
}

TEST_F(PeerQueryQueueTest, OneQueryPerURISetWhateverTheOrderAndTokenForm) {
  int observed = 0;
  // This observer is registered on the manager under its own token, apart from the callbacks of
  // the three requests below, so it counts finished queries and not requests.
  manager_->addCompletionBlockForToken(
      [&observed](const std::string&, const Value&, const std::string&, bool, const std::optional<Value>&, bool) {
        ++observed;
      },
      std::string("observer"));
  // The same peer, wrapped with a push token. The results further down are keyed by plain kPeer
  // for this request too, so the token must be stripped before URI sets are compared and reported.
  const std::string tokenForm = *HVXCopyIDForTokenWithURI(bytes("push-1"), kPeer);
  ASSERT_TRUE(start({kPeer, kOther}, "first"));
  // start() returns true here as well, although this request sends nothing of its own: it joins
  // the open query for the same two URIs.
  ASSERT_TRUE(start({kOther, kPeer}, "reordered"));
  ASSERT_TRUE(start({kOther, tokenForm}, "token form"));
  engine_.runReady();
  ASSERT_EQ(sent().size(), 1u);
  const std::shared_ptr<HVXIDQueryMessage> query = lastSent();
  // The message lists the URIs in the order of the first request; the ones that joined later do
  // not change it.
  EXPECT_EQ(query->uris(), (std::vector<std::string>{kPeer, kOther}));

  answer(query, {{kPeer, {DeviceRecord::numbered(1)}}, {kOther, {DeviceRecord::numbered(2)}}});
  for (const char* name : {"first", "reordered", "token form"}) {
    const Answer& got = answerOf(name);
    EXPECT_TRUE(got.success) << name;
    EXPECT_EQ(got.results, Value(ValueDictionary{{kPeer, Value(true)}, {kOther, Value(true)}})) << name;
    EXPECT_FALSE(got.errors) << name;
    EXPECT_FALSE(got.entirelyOffline) << name;
  }
  EXPECT_EQ(observed, 1) << "observers hear each finished query once";
  // The answer also reached the peer cache: record 2 was given for kOther, and its push token can
  // now be read back.
  EXPECT_EQ(pushTokensOf(kOther), std::vector<Data>{bytes("push-2")});
  // Both registrations must be gone once the query is answered. A leftover one would make a later
  // request for this set wait on a query that has already finished.
  EXPECT_FALSE(manager_->hasCompletionGroupsForTesting());
  EXPECT_EQ(manager_->openQuerySetCountForTesting(), 0u);
}

TEST_F(PeerQueryQueueTest, SixInFlightAndTheSeventhStartsWhenOneCompletes) {
  // Seven different URIs, so no request joins another and each needs a place of its own.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(start({"mailto:p" + std::to_string(i) + "@example.com"}, "q" + std::to_string(i)));
  engine_.runReady();
  ASSERT_EQ(sent().size(), 6u);
  EXPECT_EQ(manager_->waitingQueryCountForTesting(), 1u);
  // At least one line, not exactly one, so the test does not fix how often the full delivery is
  // reported.
  EXPECT_GE(logLinesContaining("currently have 6 in-flight queries"), 1u);
  const std::shared_ptr<HVXIDQueryMessage> first = sent()[0];
  answer(first, {{"mailto:p0@example.com", {DeviceRecord::numbered(1)}}});
  engine_.runReady();
  // sent() keeps answered messages too: seven have gone out by now, but with the first one
  // answered only six are in flight.
  ASSERT_EQ(sent().size(), 7u);
  EXPECT_EQ(lastSent()->uris(), std::vector<std::string>{"mailto:p6@example.com"}) << "oldest waiting first";
  EXPECT_EQ(manager_->waitingQueryCountForTesting(), 0u);
  EXPECT_TRUE(answerOf("q0").success);
}

// Refused above 61 waiting: the request's callbacks are answered at once, so a later request for
// the same URIs starts afresh instead of waiting for ever on a query that never runs.
TEST_F(PeerQueryQueueTest, SixtyOneWaitAndTheNextIsAnsweredAndCanStartAgain) {
  // 67 different URIs: six go out and 61 wait, which fills the queue exactly. They share one label
  // because their answers are not read.
  for (int i = 0; i < 6 + 61; ++i) ASSERT_TRUE(start({"mailto:p" + std::to_string(i) + "@example.com"}, "fill"));
  engine_.runReady();
  ASSERT_EQ(sent().size(), 6u);
  ASSERT_EQ(manager_->waitingQueryCountForTesting(), 61u);
  // start() returns true even for a request the queue turns away. The refusal is reported through
  // the callback, so the return value does not say that a query will be sent.
  ASSERT_TRUE(start({kPeer}, "refused"));
  EXPECT_EQ(manager_->waitingQueryCountForTesting(), 61u);
  EXPECT_EQ(logLinesContaining("uh-oh! Our queue is too long 61"), 1u);
  const Answer& refused = answerOf("refused");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.results, Value(ValueDictionary{{kPeer, Value(false)}}));
  // Code 2 goes with a query that was never started, as for the requests without a sender, service
  // or identity below. Queries whose answer is unusable give 3 instead.
  EXPECT_EQ(errorCodeFor(refused.errors, kPeer), 2);

  answer(sent()[0], {{"mailto:p0@example.com", {DeviceRecord::numbered(1)}}});
  // The answer frees a place in flight and the oldest waiting query takes it, leaving 60. This
  // request is then accepted as number 61.
  ASSERT_TRUE(start({kPeer}, "again"));
  EXPECT_EQ(manager_->waitingQueryCountForTesting(), 61u) << "queued behind the others, not lost";
  // No answer yet shows that the request is really waiting; a refused one would have been answered
  // by now.
  EXPECT_EQ(answerCount("again"), 0u);
}

TEST_F(PeerQueryQueueTest, RequestsThatCannotStartAreAnsweredOnce) {
  // `returns` is what start() itself gives back. It is false only for the empty URI set; the other
  // rows return true and fail through their callback.
  struct Row {
    const char* name;
    std::vector<std::string> uris;
    std::string from;
    std::string service;
    Value identity;
    bool returns;
  };
  const std::vector<Row> rows = {
      {"no URIs", {}, kMe, kMessaging, Value(certificate()), false},
      {"no sender", {kPeer}, "", kMessaging, Value(certificate()), true},
      {"no service", {kPeer}, kMe, "", Value(certificate()), true},
      {"no identity", {kPeer}, kMe, kMessaging, Value(), true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(start(row.uris, row.name, row.from, row.service, false, false, row.identity), row.returns) << row.name;
    const Answer& got = answerOf(row.name);
    EXPECT_FALSE(got.success) << row.name;
    EXPECT_FALSE(got.entirelyOffline) << row.name;
    // Without URIs there is nothing to key results or errors by, so that row is checked only for
    // its failed answer.
    if (!row.uris.empty()) {
      EXPECT_EQ(got.results, Value(ValueDictionary{{kPeer, Value(false)}})) << row.name;
      EXPECT_EQ(errorCodeFor(got.errors, kPeer), 2) << row.name;
    }
  }
  // Running the engine afterwards shows that nothing was merely put off: no message appears later.
  engine_.runReady();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(manager_->hasCompletionGroupsForTesting()) << "no URI set stays registered";
  // Three lines for four rows, because the row without URIs does not log this failure.
  EXPECT_EQ(logLinesContaining("*** failing query for URIs"), 3u);
}

// Each dropped URI leaves its line and is never sent, while the rest of its request goes out.
TEST_F(PeerQueryQueueTest, DroppedURIsAreLoggedAndNeverSent) {
  // `line` is a part of the log text the dropped URI must leave, and `overBudget` marks the row
  // where the monitor, not the form of the URI, causes the drop.
  struct Row {
    const char* name;
    std::string uri;
    std::string line;
    bool overBudget;
  };
  const std::string sentinel = "mailto:" + std::string(kHVXServiceDefaultsSentinelAlias) + "@example.com";
  const std::vector<Row> rows = {
      {"sentinel", sentinel, "Found sentinel alias in query set", false},
      {"malformed e-mail", "mailto:nobody", "Found malformed email in query set", false},
      {"unknown kind", "token:zz/mailto:x@example.com", "Found bad URI type in query set", false},
      {"emergency number", "tel:911", "is an emergency number, not performing query", false},
      {"formatted emergency number", "tel:(1 1 2)", "is an emergency number, not performing query", false},
      {"spent budget", "mailto:budget@example.com", "service is over budget, not performing query", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is emptied for each row, so the count of one below belongs to this row's URI and not
    // to an earlier row with the same text, such as the two emergency numbers.
    log_->clear();
    // A new delivery makes sent() start from zero, and the new manager does not know the tokens
    // stored for kPhone in the row before. With those, kPhone would count as covered and no
    // message would go out.
    queries_ = std::make_shared<delivery::RecordingMessageDelivery>();
    manager_ = Manager::initWithMessageDeliveryDualMessageDelivery(delivery_, queries_);
    // The budget is spent for the row's URI only: the monitor is asked per URI, in order.
    monitor_->withinBudget = true;
    std::vector<std::string> uris = {row.uri, kPhone};
    if (row.overBudget) {
      // The flag is one switch for whatever the monitor is asked about, so kPhone would be dropped
      // along with the row's URI. This row therefore requests its own URI alone and expects no
      // message.
      monitor_->withinBudget = false;
      uris = {row.uri};
    }
    ASSERT_TRUE(start(uris, row.name));
    engine_.runReady();
    EXPECT_EQ(logLinesContaining(row.line), 1u);
    if (row.overBudget) {
      EXPECT_TRUE(sent().empty());
      // When the filters leave nothing to query, the request ends as a success, not as a failure.
      EXPECT_TRUE(answerOf(row.name).success);
      continue;
    }
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(lastSent()->uris(), std::vector<std::string>{kPhone});
    answer(lastSent(), {{kPhone, {DeviceRecord::numbered(1)}}});
    const Answer& got = answerOf(row.name);
    EXPECT_TRUE(got.success);
    // Reports are keyed by URIs without their token part, so the row's URI is stripped the same
    // way before it is used as a key. This matters for the row that starts with "token:".
    const std::string plain = _stripPotentialTokenURIWithToken(row.uri, nullptr);
    // A dropped URI is reported as false while the request as a whole succeeds, so callers have to
    // look at the entry for each URI.
    EXPECT_EQ(got.results, Value(ValueDictionary{{plain, Value(false)}, {kPhone, Value(true)}}))
        << "the final report names every requested URI";
    EXPECT_EQ(errorCodeFor(got.errors, plain), std::nullopt) << "a dropped URI gets no error entry";
  }
  // The loop neither replaces the monitor nor clears its notes, so front() is the earliest note of
  // the whole test.
  EXPECT_EQ(monitor_->notes.front(), std::string(kMessaging) + " unknown");
}

TEST_F(PeerQueryQueueTest, ASentinelSenderDropsEveryURIAndAnswersSuccessWithoutAMessage) {
  // Here the alias stands alone after "mailto:", while the drop table above uses it with a domain.
  // Both forms are recognised.
  const std::string sender = "mailto:" + std::string(kHVXServiceDefaultsSentinelAlias);
  int observed = 0;
  manager_->addCompletionBlockForToken(
      [&observed](const std::string&, const Value&, const std::string&, bool, const std::optional<Value>&, bool) {
        ++observed;
      },
      std::string("observer"));
  ASSERT_TRUE(start({kPeer, kOther}, "sentinel sender", sender));
  engine_.runReady();
  EXPECT_TRUE(sent().empty());
  const Answer& got = answerOf("sentinel sender");
  EXPECT_TRUE(got.success);
  // The map is empty, not filled with false entries as in the report of a query that was sent with
  // some of its URIs dropped.
  EXPECT_EQ(got.results, Value(ValueDictionary{}));
  // The sender is checked for each requested URI, so two URIs leave two lines.
  EXPECT_EQ(logLinesContaining("Found sentinel alias as from URI"), 2u);
  EXPECT_EQ(observed, 0) << "observers hear only of queries that were sent";
}

TEST_F(PeerQueryQueueTest, CachedURIsAreCoveredUnlessForRefresh) {
  // The tokens are put into the cache directly, without a query, so sent() is still empty when the
  // first request starts.
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1)}));
  ASSERT_TRUE(start({kPeer}, "cached"));
  engine_.runReady();
  EXPECT_TRUE(sent().empty());
  const Answer& cached = answerOf("cached");
  EXPECT_TRUE(cached.success);
  EXPECT_EQ(cached.results, Value(ValueDictionary{{kPeer, Value(true)}}));
  EXPECT_EQ(logLinesContaining("=> already have tokens"), 1u);

  // Only the URI without tokens is sent, but the report below covers both: kPeer from the cache
  // and kOther from the answer.
  ASSERT_TRUE(start({kPeer, kOther}, "mixed"));
  engine_.runReady();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(lastSent()->uris(), std::vector<std::string>{kOther});
  answer(lastSent(), {{kOther, {DeviceRecord::numbered(2)}}});
  EXPECT_EQ(answerOf("mixed").results, Value(ValueDictionary{{kPeer, Value(true)}, {kOther, Value(true)}}));

  // The last argument asks for a refresh, which queries kPeer although its tokens are cached. It
  // is the second message of the test, after the one for kOther.
  ASSERT_TRUE(start({kPeer}, "refresh", kMe, kMessaging, false, true));
  engine_.runReady();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(lastSent()->uris(), std::vector<std::string>{kPeer});
}

// What the manager puts on each query, per service and device state.
TEST_F(PeerQueryQueueTest, TheQueryMessage) {
  // `facts` is the device state set before the request, and the fields after it are what the
  // message must then carry. Importance 2 still allows the push channel and 1 means plain HTTP, as
  // the retry tests show.
  struct Row {
    const char* name;
    std::string service;
    ValueDictionary facts;
    double timeout;
    std::optional<std::string> subService;
    int64_t importance;
    bool forceCellular;
    bool alwaysForceCellular;
  };
  // Poor Wi-Fi sets only forceCellular. A device that wants cellular queries and has a working
  // cellular link sets alwaysForceCellular instead, and that alone turns off dual delivery.
  const std::vector<Row> rows = {
      {"messaging", kMessaging, {}, 20, std::nullopt, 2, false, false},
      {"messaging in any case", "COM.VEXLO.TORVIK", {}, 20, std::nullopt, 2, false, false},
      {"ad hoc", kAdHoc, {}, 60, std::string(kAdHoc), 2, false, false},
      {"ad hoc type 5", kAdHocFive, {}, 60, std::nullopt, 2, false, false},
      {"unknown service", "com.vexlo.unknown", {}, 60, std::string("com.vexlo.unknown"), 2, false, false},
      {"HTTP only", kHTTPOnly, {}, 60, std::nullopt, 1, false, false},
      {"poor Wi-Fi", kMessaging, {{"wiFiLinkQuality", Value(int64_t{1})}}, 20, std::nullopt, 2, true, false},
      {"forced cellular", kMessaging,
       {{"wantsForcedCelluarQueries", Value(true)}, {"cellularLinkQuality", Value(int64_t{2})}}, 20, std::nullopt, 2,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set on every row, even when empty, and before start(), so that a row's message is not built
    // from the facts of the row before.
    setDeviceFacts(row.facts);
    const size_t before = sent().size();
    // The number of messages sent so far makes the URI new on each row (x0, x1 and so on), so no
    // row is covered by the cache or joins an earlier query.
    ASSERT_TRUE(start({"mailto:x" + std::to_string(before) + "@example.com"}, row.name, kMe, row.service));
    engine_.runReady();
    ASSERT_EQ(sent().size(), before + 1);
    const HVXIDQueryMessage& query = *lastSent();
    EXPECT_EQ(query.selfURI(), std::optional<std::string>(kMe));
    EXPECT_EQ(query.IDCertificate(), std::optional<Data>(certificate()));
    EXPECT_EQ(query.pushToken(), std::optional<Data>(myToken()));
    EXPECT_EQ(query.topic(), std::optional<std::string>("com.vexlo.hvx.query"));
    EXPECT_EQ(query.underlyingService(), std::optional<std::string>(row.service));
    EXPECT_FALSE(query.service()) << "the service field is not set";
    EXPECT_EQ(query.timeout(), row.timeout);
    EXPECT_EQ(query.subService(), row.subService);
    EXPECT_EQ(query.importanceLevel(), row.importance);
    EXPECT_EQ(query.forceCellular(), row.forceCellular);
    EXPECT_EQ(query.alwaysForceCellular(), row.alwaysForceCellular);
    EXPECT_EQ(query.allowDualDelivery(), !row.alwaysForceCellular);
    // Ends the query without a retry. The table has eight rows, so leaving them open would fill
    // the six places in flight and the seventh message would never go out.
    answerStatus(lastSent(), 0);
  }
}

TEST_F(PeerQueryQueueTest, AnOpenQueryHoldsOffFastDormancyAndReportsItsMetric) {
  // One e-mail address and one phone number, so the metric below must count one URI of each kind.
  ASSERT_TRUE(start({kPeer, kPhone}, "query"));
  engine_.runReady();
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  // The hold lasts from sending to the answer: fast dormancy is off and the power assertion taken
  // while the query is open, and both are undone once it is answered.
  EXPECT_TRUE(network->isFastDormancyDisabled());
  EXPECT_EQ(logLinesContaining("Taking power assertion HVXPeerIDLookup"), 1u);
  answer(lastSent(), {{kPeer, {DeviceRecord::numbered(1)}}, {kPhone, {DeviceRecord::numbered(2)}}}, 1);
  EXPECT_TRUE(answerOf("query").success) << "result code 1 with identities is a success";
  EXPECT_FALSE(network->isFastDormancyDisabled());
  EXPECT_EQ(logLinesContaining("Releasing power assertion HVXPeerIDLookup"), 1u);
  const std::vector<PXQMTRegistrationSubmission> metrics = metrics_->submitted();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].function, "PXQMTLogQalmoQueryFinished");
  // The arguments are known only by position, so the count is asserted before any is indexed.
  // Index 3, the duration in seconds, is left unchecked, as are 8 and 9.
  ASSERT_EQ(metrics[0].arguments.size(), 11u);
  // 0, success, Wi-Fi, seconds, non-e-mail, e-mail, response code 1, no error slots, no push channel.
  EXPECT_EQ(metrics[0].arguments[0], Value(int64_t{0}));
  EXPECT_EQ(metrics[0].arguments[1], Value(int64_t{1}));
  EXPECT_EQ(metrics[0].arguments[2], Value(int64_t{2}));
  EXPECT_EQ(metrics[0].arguments[4], Value(int64_t{1}));
  EXPECT_EQ(metrics[0].arguments[5], Value(int64_t{1}));
  EXPECT_EQ(metrics[0].arguments[6], Value(int64_t{1}));
  EXPECT_TRUE(metrics[0].arguments[7].isNull());
  EXPECT_EQ(metrics[0].arguments[10], Value(int64_t{0}));
}

TEST_F(PeerQueryQueueTest, UnusableAnswersFail) {
  ASSERT_TRUE(start({kPeer}, "empty identities"));
  engine_.runReady();
  answer(lastSent(), {});
  const Answer& empty = answerOf("empty identities");
  EXPECT_FALSE(empty.success) << "result code 0 with no identities";
  EXPECT_EQ(sent().size(), 1u) << "and no retry: the answer asked for none";

  // Each part of this test asks for another URI, so it gets a query of its own whatever the
  // earlier parts left behind.
  ASSERT_TRUE(start({kOther}, "refused by the cache"));
  engine_.runReady();
  DeviceRecord noSession = DeviceRecord::numbered(3);
  // Without a session token the cache does not take the record, so the request fails with code 3
  // although the answer itself had status 0.
  noSession.sessionToken.reset();
  answer(lastSent(), {{kOther, {noSession}}});
  const Answer& refused = answerOf("refused by the cache");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(errorCodeFor(refused.errors, kOther), 3);
  EXPECT_EQ(refused.results, Value(ValueDictionary{{kOther, Value(false)}}));

  ASSERT_TRUE(start({"mailto:third@example.com"}, "not a dictionary"));
  engine_.runReady();
  // The reply goes straight to the delivery because answer() takes a map of identities and cannot
  // express results of the wrong type. The engine then has to be run here by hand.
  ASSERT_TRUE(queries_->respondToMessage(lastSent(), ValueDictionary{{"status", Value(int64_t{0})},
                                                                     {"results", Value("nonsense")}}));
  engine_.runReady();
  EXPECT_FALSE(answerOf("not a dictionary").success);
  EXPECT_EQ(logLinesContaining("Response identities is not what we expected"), 1u);
}

}  // namespace
}  // namespace hvx::peers_test
