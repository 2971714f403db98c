// What the end of a send's peer lookup does with it: send, send to part of the destinations,
// fail (with the last destination's error), fail as expired, or park it for the offline
// replay; and how sends share the lookup and the queue of one destination set.
#include <gtest/gtest.h>

#include <set>

#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"

namespace hvx::delivery::test {
namespace {

using DeliveryControllerLookup = DeliveryControllerFixture;

struct LookupCase {
  const char* name;
  URIs to;
  std::vector<std::string> withTokensAfterLookup;
  bool success;
  bool offline;
  std::optional<double> expiresAfter;  // seconds after the send; enforced on the wire
  double lookupTakes;                  // seconds from the send to the lookup's end
  int64_t priority;
  bool allowPartial;
  // Expected: the final code (none: no report yet), parked, the URIs encrypted for.
  std::optional<int64_t> finalCode;
  bool parked;
  std::set<std::string> encryptedFor;
};

class LookupOutcome : public DeliveryControllerFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupOutcome, EndsTheSendAsTheLookupSays) {
  const LookupCase& c = GetParam();
  handler_->setConnected(false);
  engine_.runReady();
  Send s;
  s.to = c.to;
  s.priority = c.priority;
  s.allowPartial = c.allowPartial;
  if (c.expiresAfter) {
    s.expirationDate = Date{platform::Clock::now() + *c.expiresAfter};
    s.enforceRemoteTimeouts = true;
  }
  auto outcome = send(s);
  ASSERT_EQ(peers_->pending.size(), 1u);
  EXPECT_EQ(peers_->queries[0].uris, c.to);
  EXPECT_TRUE(peers_->queries[0].forSending);
  EXPECT_FALSE(peers_->queries[0].forRefresh);
  EXPECT_TRUE(network_->isFastDormancyDisabled());  // held while the send waits

  engine_.advance(c.lookupTakes);
  uint8_t next = 1;
  for (const std::string& uri : c.withTokensAfterLookup) devices(uri, next++, 1);
  peers_->answerQuery(c.success, std::nullopt, c.offline);

  if (c.finalCode) {
    EXPECT_EQ(outcome->final().code, *c.finalCode);
    ASSERT_TRUE(outcome->final().error);
    EXPECT_EQ(outcome->final().error->code(), *c.finalCode);
  } else {
    EXPECT_TRUE(outcome->reports.empty());
  }
  EXPECT_EQ(controller_->pendingOfflineCount(), c.parked ? 1u : 0u);
  std::set<std::string> encrypted;
  for (const auto& request : encryption_->requests) encrypted.insert(request.toURI);
  EXPECT_EQ(encrypted, c.encryptedFor);
  expectNothingQueued();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupOutcome,
    ::testing::Values(
        LookupCase{"success_sends", {kAlice}, {kAlice}, true, false, std::nullopt, 1, 300, false,
                   std::nullopt, false, {kAlice}},
        LookupCase{"expired_4s_before_the_end_still_sends", {kAlice}, {kAlice}, true, false, 10.0, 14, 300, false,
                   std::nullopt, false, {kAlice}},
        LookupCase{"expired_6s_before_the_end_fails_with_2", {kAlice}, {kAlice}, true, false, 10.0, 16, 300, false,
                   2, false, {}},
        LookupCase{"offline_with_1200s_parks_after_30s", {kAlice}, {}, false, true, std::nullopt, 30, 200, false,
                   std::nullopt, true, {}},
        LookupCase{"offline_with_300s_fails_with_1", {kAlice}, {}, false, true, 300.0, 30, 300, false, 1, false, {}},
        LookupCase{"offline_past_the_timeout_fails_with_1", {kAlice}, {}, false, true, std::nullopt, 1201, 200, false,
                   1, false, {}},
        LookupCase{"failure_while_online_fails_with_1", {kAlice}, {}, false, false, std::nullopt, 1, 200, false, 1,
                   false, {}},
        LookupCase{"partial_with_only_the_sender_fails_with_1", {kFrom, kAlice}, {kFrom}, false, false, std::nullopt,
                   1, 300, true, 1, false, {}},
        LookupCase{"partial_with_one_other_sends_to_it_alone", {kAlice, kBob}, {kBob}, false, false, std::nullopt, 1,
                   300, true, std::nullopt, false, {kBob}},
        LookupCase{"partial_not_allowed_fails_with_1", {kAlice, kBob}, {kBob}, false, false, std::nullopt, 1, 300,
                   false, 1, false, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DeliveryControllerLookup, AFailureCarriesTheLastDestinationsError) {
  auto outcome = send(Send{.to = URIs{kAlice, kBob}});
  const HVXError aliceError("HVXPeerIDManagerErrorDomain", 3);
  const HVXError bobError("HVXPeerIDManagerErrorDomain", 2);
  peers_->answerQuery(false, Value(ValueDictionary{{kAlice, aliceError.dictionaryRepresentation()},
                                                   {kBob, bobError.dictionaryRepresentation()}}));
  const Outcome::Report report = outcome->final();
  EXPECT_EQ(report.code, 1);
  ASSERT_TRUE(report.error);
  const Value* underlying = report.error->userInfo().find("HVXUnderlyingError");
  ASSERT_NE(underlying, nullptr);
  EXPECT_EQ(HVXError::fromDictionaryRepresentation(*underlying)->code(), 2);
  expectNothingQueued();
}

TEST_F(DeliveryControllerLookup, OnlyTheDestinationsWithoutTokensAreLookedUp) {
  devices(kAlice, 1, 1);
  send(Send{.to = URIs{kAlice, kBob}});
  ASSERT_EQ(peers_->queries.size(), 1u);
  EXPECT_EQ(peers_->queries[0].uris, URIs{kBob});
  EXPECT_EQ(peers_->queries[0].identity, Value(Data{1, 2, 3}));
  EXPECT_EQ(peers_->queries[0].fromURI, kFrom);
  EXPECT_EQ(peers_->queries[0].service, kService);
}

// Two sends to the same URIs in opposite order share one queue: the first lookup to succeed
// sends both, and the second lookup's end finds nothing left to do.
TEST_F(DeliveryControllerLookup, SendsToOneDestinationSetShareTheirQueue) {
  auto first = send(Send{.to = URIs{kAlice, kBob}});
  auto second = send(Send{.to = URIs{kBob, kAlice}});
  auto otherService = send(Send{.service = "com.vexlo.private.other", .to = URIs{kAlice, kBob}});
  EXPECT_EQ(controller_->sendQueues().queueCount(), 2u);
  EXPECT_EQ(controller_->sendQueues().recordCount(), 3u);
  devices(kAlice, 1, 1);
  devices(kBob, 2, 1);
  peers_->answerQuery(true);
  EXPECT_EQ(encryption_->requests.size(), 4u);  // two sends, two devices each
  EXPECT_EQ(controller_->sendQueues().recordCount(), 1u);
  peers_->answerQuery(false);  // the second send's own lookup: it was sent already
  EXPECT_TRUE(second->reports.empty());
  peers_->answerQuery(true);
  encryption_->completeAll();
  delivery_->deliverAll();
  EXPECT_EQ(first->final().code, 0);
  EXPECT_EQ(second->final().code, 0);
  EXPECT_EQ(otherService->final().code, 0);
  expectNothingQueued();
}

// A failed lookup ends its own send only: another send waiting in the same queue for a lookup
// of its own still goes when that one succeeds.
TEST_F(DeliveryControllerLookup, AFailedLookupLeavesTheOtherSendsOfItsQueueWaiting) {
  auto first = send(Send{.to = URIs{kAlice}});
  auto second = send(Send{.to = URIs{kAlice}});
  peers_->answerQuery(false);
  EXPECT_EQ(first->final().code, 1);
  EXPECT_TRUE(second->reports.empty());
  EXPECT_EQ(controller_->sendQueues().recordCount(), 1u);
  devices(kAlice, 1, 1);
  peers_->answerQuery(true);
  encryption_->completeAll();
  delivery_->deliverAll();
  EXPECT_EQ(second->final().code, 0);
  EXPECT_EQ(first->finalCount(), 1u);
  expectNothingQueued();
}

// Two sends wait on the same destinations and service, each for its own lookup, and both
// lookups fail with only some destinations reachable. A partial send goes on its own: the
// other send is not carried along, so one that refused partial delivery still ends with 1.
struct SharedQueuePartialCase {
  const char* name;
  bool firstAllowsPartial;
  bool secondAllowsPartial;
  friend void PrintTo(const SharedQueuePartialCase& c, std::ostream* os) { *os << c.name; }
};

class SharedQueuePartial : public DeliveryControllerFixture,
                           public ::testing::WithParamInterface<SharedQueuePartialCase> {};

TEST_P(SharedQueuePartial, EachSendEndsAsItsOwnPartialFlagSays) {
  const SharedQueuePartialCase& c = GetParam();
  const std::string carol = "mailto:carol@example.com";
  const URIs to{kAlice, kBob, carol};
  auto first = send(Send{.allowPartial = c.firstAllowsPartial, .to = to});
  auto second = send(Send{.allowPartial = c.secondAllowsPartial, .to = URIs{carol, kBob, kAlice}});
  ASSERT_EQ(peers_->pending.size(), 2u);
  ASSERT_EQ(controller_->sendQueues().queueCount(), 1u);
  devices(kBob, 1, 1);
  devices(carol, 2, 1);  // Alice stays unreachable

  ASSERT_TRUE(peers_->answerQuery(false));
  encryption_->completeAll();
  delivery_->deliverAll();
  ASSERT_TRUE(peers_->answerQuery(false));
  encryption_->completeAll();
  delivery_->deliverAll();

  for (const auto& [outcome, allowsPartial] : {std::pair{first, c.firstAllowsPartial},
                                              std::pair{second, c.secondAllowsPartial}}) {
    SCOPED_TRACE(outcome == first ? "first" : "second");
    EXPECT_EQ(outcome->finalCount(), 1u);
    EXPECT_EQ(outcome->final().code, allowsPartial ? 0 : 1);
  }
  // Each partial send encrypted once for each reachable destination, never for Alice.
  const size_t partialSends = (c.firstAllowsPartial ? 1u : 0u) + (c.secondAllowsPartial ? 1u : 0u);
  EXPECT_EQ(encryption_->requests.size(), 2 * partialSends);
  for (const auto& request : encryption_->requests) EXPECT_NE(request.toURI, kAlice);
  expectNothingQueued();
}

INSTANTIATE_TEST_SUITE_P(Table, SharedQueuePartial,
                         ::testing::Values(SharedQueuePartialCase{"first_partial_second_not", true, false},
                                           SharedQueuePartialCase{"first_not_second_partial", false, true},
                                           SharedQueuePartialCase{"both_partial", true, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Each removal from a queue says whether it found what it was to remove.
TEST_F(DeliveryControllerLookup, TheQueueRemovalsLogWhatTheyFound) {
  auto log = std::make_shared<RecordingLogSink>();
  const ScopedLogSink scope(log);
  auto failed = send(Send{.to = URIs{kAlice}});
  auto waiting = send(Send{.to = URIs{kAlice}});
  peers_->answerQuery(false);
  EXPECT_EQ(failed->final().code, 1);
  EXPECT_TRUE(log->containsText("Removing message from queue for URIs: "));
  const std::shared_ptr<HVXPeerMessage> unqueued = HVXPeerMessage::initWithHighPriority(true);
  controller_->_discardMessageForURIs(unqueued.get(), URIs{kAlice}, kService);
  EXPECT_TRUE(log->containsText("No queued message matched for removal for URIs: "));
  controller_->_emptyMessagesForURIs(URIs{kAlice}, kService);
  EXPECT_TRUE(log->containsText("Emptying message queue for URIs: "));
  EXPECT_FALSE(log->containsText("No queued items to remove for URIs: "));
  controller_->_emptyMessagesForURIs(URIs{kAlice}, kService);
  EXPECT_TRUE(log->containsText("No queued items to remove for URIs: "));
  EXPECT_TRUE(waiting->reports.empty());
  expectNothingQueued();
}

TEST_F(DeliveryControllerLookup, ASendWithoutDestinationsFailsAtOnce) {
  auto none = send(Send{.to = URIs{}});
  EXPECT_EQ(none->final().code, 1);
  auto missing = send(Send{.to = std::nullopt});
  EXPECT_EQ(missing->final().code, 1);
  EXPECT_TRUE(peers_->queries.empty());
  expectNothingQueued();
}

}  // namespace
}  // namespace hvx::delivery::test
