// The retries of one ID query on the test engine's clock: the schedule online and offline, the
// force-cellular alternation and plain HTTP from the second retry, the directory bag reloads
// after network failures, the bad-signature recovery, the clock-off answers, the back-off
// overrides and the debugging override of the result code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/error/HVXError.h"
#include "tests/HVXAgent/encryption/peers/PeerQueryFixture.h"

namespace hvx::peers_test {
namespace {

// The tests repeat one cycle: startOne() sends the query, fail() or answerStatus() ends an
// attempt, and retriedAfter() moves the engine's clock to the due time and checks the resend. A
// retry sends the same message object again with some fields changed, so a test keeps one pointer
// and reads those fields after each resend. The request's callback is answered only when the query
// succeeds or no retry is left, which answerOf() then shows.
class PeerQueryRetryTest : public PeerQueryFixture {
 protected:
  // Starts one query for kPeer and gives back its message.
  std::shared_ptr<HVXIDQueryMessage> startOne(bool forSending = false) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(start({kPeer}, "query", kMe, kMessaging, forSending));
    engine_.runReady();
    return lastSent();
  }
  // Moves the clock to just before the retry due in `seconds`, checks nothing was resent, then
  // onto it; true when the message went out again.
  bool retriedAfter(double seconds) {
    const size_t before = sent().size();
    // For a retry due after 6 seconds the clock first moves 5.99, where a resend would be too
    // early and gives false, and then the last 0.01.
    engine_.advance(seconds - 0.01);
    if (sent().size() != before) return false;
    engine_.advance(0.01);
    // Exactly one more message: a retry that went out twice fails the check just as a missing one
    // does.
    return sent().size() == before + 1;
  }
  static std::optional<int64_t> errorCode(const Answer& answer) {
    // nullopt covers a missing map, a missing entry for kPeer and an entry that cannot be decoded.
    if (!answer.errors) return std::nullopt;
    const Value* error = answer.errors->find(kPeer);
    std::optional<HVXError> decoded = error ? HVXError::fromDictionaryRepresentation(*error) : std::nullopt;
    return decoded ? std::optional<int64_t>(decoded->code()) : std::nullopt;
  }
};

TEST_F(PeerQueryRetryTest, NetworkFailuresOnlineRetryFifteenTimesFromSixToTwentySeconds) {
  const std::shared_ptr<HVXIDQueryMessage> query = startOne();
  std::vector<bool> forceCellular;
  std::vector<int64_t> importance;
  for (int retry = 1; retry <= 15; ++retry) {
    fail(query, HVXURLLoadingErrorCannotConnectToHost);
    // Retry n waits 5 + n seconds, so the first comes after 6 and the fifteenth after 20.
    ASSERT_TRUE(retriedAfter(5 + retry)) << "retry " << retry;
    EXPECT_EQ(sent().back(), query) << "the same message is sent again";
    // Read after the resend, so the values belong to the attempt that has just gone out.
    forceCellular.push_back(query->forceCellular());
    importance.push_back(query->importanceLevel());
    EXPECT_EQ(answerCount("query"), 0u);
  }
  // The sixteenth failure: the first attempt and 15 retries are used up, so this one ends the
  // query.
  fail(query, HVXURLLoadingErrorCannotConnectToHost);
  // An hour is far beyond the longest interval, so a further retry would show up in the count
  // below.
  engine_.advance(3600);
  EXPECT_EQ(sent().size(), 16u);
  const Answer& got = answerOf("query");
  EXPECT_FALSE(got.success);
  EXPECT_FALSE(got.entirelyOffline);
  EXPECT_EQ(got.results, Value(ValueDictionary{{kPeer, Value(false)}}));
  EXPECT_EQ(errorCode(got), HVXURLLoadingErrorCannotConnectToHost);
  // Odd retries force the cellular link and even ones do not, so the attempts change between the
  // two paths.
  EXPECT_EQ(forceCellular, (std::vector<bool>{true, false, true, false, true, false, true, false, true, false, true,
                                               false, true, false, true}));
  EXPECT_EQ(importance[0], 2) << "the first retry may still take the push channel";
  EXPECT_EQ(importance[1], 1) << "plain HTTP from the second retry on";
  EXPECT_EQ(importance[14], 1);
  // The bag is reloaded during the retries, at the fourth and the ninth failure, and once more at
  // the end because no attempt failed in another way.
  EXPECT_EQ(logLinesContaining("We have suffered 4 network failures"), 1u);
  EXPECT_EQ(logLinesContaining("We have suffered 9 network failures"), 1u);
  EXPECT_EQ(logLinesContaining("Every failure was a network failure - forcing the bag to reload"), 1u);
  EXPECT_EQ(metrics_->submitted().size(), 16u) << "one metric per attempt";
}

TEST_F(PeerQueryRetryTest, OfflineFailuresRetrySixTimesAndReportEntirelyOffline) {
  const std::shared_ptr<HVXIDQueryMessage> query = startOne();
  // Offline retry n waits 20 + 40n/3 seconds: 33.3 for the first, 60 for the third and 100 for the
  // sixth.
  const double schedule[] = {20 + 40.0 / 3, 20 + 80.0 / 3, 60, 20 + 160.0 / 3, 20 + 200.0 / 3, 100};
  for (double interval : schedule) {
    fail(query, HVXURLLoadingErrorNotConnectedToInternet);
    ASSERT_TRUE(retriedAfter(interval)) << interval;
  }
  fail(query, HVXURLLoadingErrorNotConnectedToInternet);
  engine_.advance(3600);
  // The first attempt and six retries make seven messages; the seventh failure is final.
  EXPECT_EQ(sent().size(), 7u);
  const Answer& got = answerOf("query");
  EXPECT_FALSE(got.success);
  EXPECT_TRUE(got.entirelyOffline);
  EXPECT_EQ(logLinesContaining("Every failure was a network failure"), 0u) << "-1009 is not a network error";
}

TEST_F(PeerQueryRetryTest, OneOnlineFailureMeansNotEntirelyOffline) {
  const std::shared_ptr<HVXIDQueryMessage> query = startOne();
  fail(query, HVXURLLoadingErrorNotConnectedToInternet);
  ASSERT_TRUE(retriedAfter(20 + 40.0 / 3));
  fail(query, HVXURLLoadingErrorTimedOut);
  // The count of retries runs on when the kind of failure changes: this is the second retry, now
  // on the online schedule, so it is due after 5 + 2 seconds.
  ASSERT_TRUE(retriedAfter(7));
  answer(query, {{kPeer, {DeviceRecord::numbered(1)}}});
  const Answer& got = answerOf("query");
  EXPECT_TRUE(got.success);
  EXPECT_FALSE(got.entirelyOffline);
  EXPECT_FALSE(got.errors) << "the error map of earlier attempts is dropped";
}

TEST_F(PeerQueryRetryTest, BadSignatureRetriesOnceWithTheRenewedCertificate) {
  const std::shared_ptr<HVXIDQueryMessage> query = startOne();
  // Changed before the answer arrives, so that the manager finds a certificate other than the one
  // the query was sent with. Otherwise it would not retry.
  accounts_->current = bytes("certificate-2");
  answerStatus(query, 5032);
  ASSERT_TRUE(retriedAfter(5)) << "after the bad-signature interval";
  EXPECT_EQ(query->IDCertificate(), std::optional<Data>(bytes("certificate-2")));
  EXPECT_EQ(logLinesContaining("Query used old certificate, retrying"), 1u);
  answer(query, {{kPeer, {DeviceRecord::numbered(1)}}});
  EXPECT_TRUE(answerOf("query").success);
}

TEST_F(PeerQueryRetryTest, BadSignatureWithoutARenewalOrRetriesLeftFinishes) {
  // `current` is the certificate on hand when the answer arrives, `secondAttempts` the number of
  // resends expected before the query ends, and `line` a log text to look for, or null for none.
  struct Row {
    const char* name;
    std::optional<Data> current;
    int secondAttempts;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"no certificate", std::nullopt, 0, nullptr},
      {"the same certificate", bytes("certificate-1"), 0, nullptr},
      {"retries used up", bytes("certificate-2"), 1, "Retries exhausted, not retrying"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows use the label "query", so old answers are dropped before the next one is read.
    answers_.clear();
    log_->clear();
    accounts_->current = row.current;
    const std::shared_ptr<HVXIDQueryMessage> query = startOne();
    answerStatus(query, 5032);
    for (int i = 0; i < row.secondAttempts; ++i) {
      ASSERT_TRUE(retriedAfter(5));
      // A third certificate makes sure that a renewal is available again. The query then ends
      // because its single retry is spent, not because the certificate is unchanged.
      accounts_->current = bytes("certificate-3");
      answerStatus(query, 5032);
    }
    engine_.advance(600);
    EXPECT_FALSE(answerOf("query").success);
    if (row.line) {
      EXPECT_EQ(logLinesContaining(row.line), 1u);
    }
  }
}

TEST_F(PeerQueryRetryTest, ClockOffAnswersFailWithCodeThreeAndNoRetry) {
  for (int64_t status : {5086, 5087}) {
    SCOPED_TRACE(status);
    answers_.clear();
    // The delivery is kept between the two statuses, so messages are counted from here.
    const size_t before = sent().size();
    const std::shared_ptr<HVXIDQueryMessage> query = startOne();
    // The answer carries a usable identity, yet the status alone makes it fail and the record is
    // not stored.
    answer(query, {{kPeer, {DeviceRecord::numbered(1)}}}, status);
    engine_.advance(600);
    EXPECT_EQ(sent().size(), before + 1);
    const Answer& got = answerOf("query");
    EXPECT_FALSE(got.success);
    EXPECT_EQ(errorCode(got), 3);
    EXPECT_FALSE(manager_->hasPeerTokensForURIFromURIService(kPeer, kMe, kMessaging)) << "nothing stored";
  }
}

TEST_F(PeerQueryRetryTest, BackOffModeOverridesTheScheduleAndSkipsBagReloads) {
  setDebugDefault("DebiliatedMode", Value(true));
  // A receiver's query waits the back-off interval (300 s without a bag value).
  const std::shared_ptr<HVXIDQueryMessage> receiver = startOne(false);
  // Four failures are where the normal schedule reports a forced bag reload, so their number makes
  // the missing line below meaningful.
  for (int i = 0; i < 4; ++i) {
    fail(receiver, HVXURLLoadingErrorCannotConnectToHost);
    // The interval is a flat 300 seconds for each retry instead of growing from 6 to 9.
    ASSERT_TRUE(retriedAfter(300)) << i;
  }
  EXPECT_EQ(logLinesContaining("network failures. Forcing the server bag to reload"), 0u);
  answer(receiver, {{kPeer, {DeviceRecord::numbered(1)}}});
  EXPECT_TRUE(answerOf("query").success);

  // A sender's query gets the bag's sender retries (none without a value).
  answers_.clear();
  // A new URI, because kPeer got its tokens from the answer above and would be covered by the
  // cache. The last argument marks the request as one for sending.
  ASSERT_TRUE(start({"mailto:sender@example.com"}, "sender", kMe, kMessaging, true));
  engine_.runReady();
  const size_t before = sent().size();
  fail(lastSent(), HVXURLLoadingErrorCannotConnectToHost);
  // With no retries allowed the first failure is final, and an hour passes without a resend.
  engine_.advance(3600);
  EXPECT_EQ(sent().size(), before);
  EXPECT_FALSE(answerOf("sender").success);
  EXPECT_EQ(logLinesContaining("Every failure was a network failure"), 0u);
}

TEST_F(PeerQueryRetryTest, TheResultCodeOverrideComesFromATrustedPreference) {
  // One default turns the override on and the other gives the code. The delivery answers with
  // success and an identity, but the query is treated as status 5087 and fails with code 3.
  setRegistrationDebugDefault("overrideQueryResponseCode", Value(true));
  setRegistrationDebugDefault("queryCodeOverride", Value(int64_t{5087}));
  const std::shared_ptr<HVXIDQueryMessage> query = startOne();
  answer(query, {{kPeer, {DeviceRecord::numbered(1)}}});
  const Answer& got = answerOf("query");
  EXPECT_FALSE(got.success);
  EXPECT_EQ(errorCode(got), 3);
  EXPECT_EQ(logLinesContaining("overrideQueryResponseCode"), 1u);
}

TEST_F(PeerQueryRetryTest, ADeliveryErrorIsReportedWithTheSenderIdentity) {
  const std::shared_ptr<HVXIDQueryMessage> query = startOne();
  ASSERT_TRUE(queries_->failMessage(query, hvx::messageDeliveryError(PXMessageDeliveryErrorBadResponse)));
  // The clock is not moved, so the answer below shows that this error is reported directly,
  // without the wait for a retry that a failed connection gets.
  engine_.runReady();
  const Answer& got = answerOf("query");
  ASSERT_TRUE(got.errors);
  std::optional<HVXError> error = HVXError::fromDictionaryRepresentation(*got.errors->find(kPeer));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), std::string(PXErrorDomain));
  EXPECT_EQ(error->code(), PXMessageDeliveryErrorBadResponse);
  // The sender's identity travels in the error's user info and has to survive the dictionary form
  // in which errors are reported.
  const Value* identity = error->userInfo().find(HVXPeerIDManagerFromIdentityUserInfoKey);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, Value(certificate()));
}

TEST_F(PeerQueryRetryTest, TheRetryIntervalTable) {
  // Online the interval is 5 + n seconds, up to 30: retry 25 reaches the limit and retry 40 stays
  // there.
  const std::vector<std::pair<int64_t, double>> online = {{1, 6}, {2, 7}, {6, 11}, {10, 15}, {15, 20}, {25, 30}, {40, 30}};
  for (auto [retry, seconds] : online) EXPECT_DOUBLE_EQ(encryption::peerQueryRetryInterval(retry, false), seconds) << retry;
  // Offline it is 20 + 40n/3 up to 120: retry 7 gives 113.3, and retry 8 would give 126.7 and is
  // cut. The function only computes times; retry numbers beyond those used by the tests above are
  // still valid input.
  const std::vector<std::pair<int64_t, double>> offline = {{1, 20 + 40.0 / 3}, {3, 60}, {6, 100}, {7, 20 + 280.0 / 3},
                                                           {8, 120}, {15, 120}};
  for (auto [retry, seconds] : offline) EXPECT_DOUBLE_EQ(encryption::peerQueryRetryInterval(retry, true), seconds) << retry;
}

TEST_F(PeerQueryRetryTest, AWaitingRetryTakesNoPlaceInTheDelivery) {
  const std::shared_ptr<HVXIDQueryMessage> first = startOne();
  fail(first, HVXURLLoadingErrorCannotConnectToHost);
  // Six other URIs fill the delivery. That they all go out shows that the failed query gave up its
  // place while it waits.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(start({"mailto:p" + std::to_string(i) + "@example.com"}, "q"));
  engine_.runReady();
  EXPECT_EQ(sent().size(), 7u) << "six more go out while the first waits for its retry";
  ASSERT_TRUE(retriedAfter(6)) << "and the retry is sent although six are held";
  // Six held queries and the resent one make seven, so a retry may go beyond the bound of six that
  // new queries keep to.
  EXPECT_EQ(queries_->queuedMessages().size(), 7u);
}

}  // namespace
}  // namespace hvx::peers_test
