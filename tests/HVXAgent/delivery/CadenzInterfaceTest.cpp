// Send admission through the usage-budget service: pass-through, the cache of grants and their
// validity, forced checks, the override at priority 300, the options of each question, metering
// of the paired device's packets, resource and revocation events, and the host without a service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "tests/HVXAgent/delivery/CadenzFixture.h"

namespace hvx::delivery {
namespace {

using Answer = test::ScriptedCadenz::Answer;

const std::string kUnknown = "com.vexlo.hvx.cadenz.unknown";
const std::string kFerrixChat = "com.vexlo.private.ferrix.chat";
const std::string kCrashCopier = "com.vexlo.private.ferrix.proxiedcrashcopier";
const std::string kLow = "com.vexlo.corecadenz.budget.ratelimit.low";
const std::string kHigh = "com.vexlo.corecadenz.budget.ratelimit.high";

// One question to a fresh interface: the service's scripted answer, what the caller must hear,
// what the service must have been asked, and whether a cache entry remains.
struct AdmissionCase {
  const char* name;
  std::vector<std::string> values;
  int64_t priority;
  Answer answer;
  bool expectedCanSend;
  std::vector<std::string> expectedAsked;  // empty: the service is not asked
  bool expectedCached;
};

class Admission : public CadenzFixture, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, AnswersAndCaches) {
  const AdmissionCase& c = GetParam();
  created();
  cadenz_->setDefaultAnswer(c.answer);
  auto result = ask(c.values, c.priority);
  EXPECT_EQ(result->calls, 1);
  // Compared as an optional, so a completion that never ran fails here instead of passing for a
  // refusal.
  EXPECT_EQ(result->canSend, c.expectedCanSend);
  EXPECT_TRUE(result->onAskingQueue);
  const auto questions = cadenz_->questions();
  if (c.expectedAsked.empty()) {
    EXPECT_TRUE(questions.empty());
    // An answer given without the service arrives before the call returns, whereas one that needs
    // the service must come later. Callers have to cope with both orders.
    EXPECT_TRUE(result->inline_);
  } else {
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].values, c.expectedAsked);
    EXPECT_EQ(questions[0].type, 0);
    EXPECT_FALSE(result->inline_);
  }
  EXPECT_EQ(interface_->admissionCache().exists(), c.expectedCached);
}

// The fields are the result, its validity in seconds and a last part left empty here. Only a
// result of 1 grants. The refusals carry a validity on purpose, to show that it does not get them
// cached.
const Answer kGrant{1, std::nullopt, {}};
const Answer kGrant60{1, Value(int64_t{60}), {}};
const Answer kRefuse0{0, Value(int64_t{60}), {}};
const Answer kRefuse2{2, Value(int64_t{60}), {}};

// Caching needs both a granting result and a numeric validity: 60 and 0.5 qualify, the text "60"
// does not. At priority 300 a refusal is turned into permission for the caller, yet nothing is
// stored, so the next question goes to the service again. The pass-through holds for the single
// chat identifier; the crash copier, or a list of two that starts with the chat identifier, is
// asked about.
INSTANTIATE_TEST_SUITE_P(
    Table, Admission,
    ::testing::Values(
        AdmissionCase{"empty_list_asks_for_the_unknown_identifier", {}, 200, kGrant, true, {kUnknown}, false},
        AdmissionCase{"ferrix_single_passes_through", {kFerrixChat}, 200, kRefuse0, true, {}, false},
        AdmissionCase{"ferrix_crash_copier_is_asked", {kCrashCopier}, 200, kGrant, true, {kCrashCopier}, false},
        AdmissionCase{"ferrix_first_of_two_is_asked", {kFerrixChat, "other"}, 200, kGrant, true,
                      {kFerrixChat, "other"}, false},
        AdmissionCase{"grant_with_validity_is_cached", {"svc"}, 200, kGrant60, true, {"svc"}, true},
        AdmissionCase{"grant_with_fractional_validity_is_cached", {"svc"}, 100, Answer{1, Value(0.5), {}}, true,
                      {"svc"}, true},
        AdmissionCase{"grant_without_validity_is_not_cached", {"svc"}, 200, kGrant, true, {"svc"}, false},
        AdmissionCase{"validity_of_another_kind_is_not_cached", {"svc"}, 200, Answer{1, Value("60"), {}}, true,
                      {"svc"}, false},
        AdmissionCase{"result_0_refuses", {"svc"}, 200, kRefuse0, false, {"svc"}, false},
        AdmissionCase{"result_2_refuses", {"svc"}, 100, kRefuse2, false, {"svc"}, false},
        AdmissionCase{"refusal_at_300_is_overridden", {"svc"}, 300, kRefuse0, true, {"svc"}, false},
        AdmissionCase{"grant_at_300_is_cached", {"svc"}, 300, kGrant60, true, {"svc"}, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The caller hears yes while the log keeps the service's own no, so the override can be told from
// a real grant.
TEST_F(CadenzFixture, TheOverrideAt300IsLogged) {
  created();
  cadenz_->setDefaultAnswer(kRefuse0);
  EXPECT_EQ(ask({"svc"}, 300)->canSend, true);
  EXPECT_TRUE(log_->containsText("HVXCadenz: Cadenz refused to send a high priority message, overriding! Please file a bug."));
  EXPECT_TRUE(log_->containsText("Received cadenz response canSend? NO 0  test"));
}

TEST_F(CadenzFixture, AGrantHoldsForItsValidityAtItsPriority) {
  created();
  cadenz_->setDefaultAnswer(kGrant60);
  // The test clock moves only when the engine is advanced, so the expiry can be compared with this
  // time plus 60 exactly.
  const double askedAt = platform::Clock::now();
  ask({"svc"}, 200);
  ASSERT_EQ(questionCount(), 1u);
  EXPECT_DOUBLE_EQ(*interface_->admissionCache().expiryForKey(AdmissionCache::keyForValuesPriority({"svc"}, 200)),
                   askedAt + 60);

  // Half a second before the end the entry still answers. The later step of 0.5 lands exactly on
  // 60, which shows that the expiry moment itself is already outside the validity.
  engine_.advance(59.5);
  auto cached = ask({"svc"}, 200);
  EXPECT_TRUE(cached->inline_);
  EXPECT_EQ(cached->canSend, true);
  EXPECT_EQ(questionCount(), 1u);
  EXPECT_TRUE(log_->containsText("Sending HVX message, already allowed by CoreCadenz"));

  // Another priority is another entry.
  ask({"svc"}, 100);
  EXPECT_EQ(questionCount(), 2u);

  // At 60 s the first entry has expired: it goes, and the service is asked again.
  engine_.advance(0.5);
  // A grant without validity adds no entry, so the check for the missing key below sees the old
  // entry's removal and not a replacement.
  cadenz_->setDefaultAnswer(kGrant);
  auto expired = ask({"svc"}, 200);
  EXPECT_FALSE(expired->inline_);
  EXPECT_EQ(questionCount(), 3u);
  EXPECT_FALSE(interface_->admissionCache().expiryForKey(AdmissionCache::keyForValuesPriority({"svc"}, 200)));
  EXPECT_EQ(interface_->admissionCache().size(), 1u);  // the grant at 100

  // Once the last entry has expired and gone, the cache itself goes.
  engine_.advance(60);
  ask({"svc"}, 100);
  EXPECT_FALSE(interface_->admissionCache().exists());
}

// The first grant would end 60 s after the start. The forced check at 30 s brings a validity of
// 120 s, so the entry must now end at 150 s, counted from the new answer and not added to the old
// expiry.
TEST_F(CadenzFixture, AForcedCheckAsksDespiteTheCacheAndReplacesTheEntry) {
  created();
  cadenz_->setDefaultAnswer(kGrant60);
  ask({"svc"}, 200);
  engine_.advance(30);
  cadenz_->setDefaultAnswer(Answer{1, Value(int64_t{120}), {}});
  auto forced = ask({"svc"}, 200, true);
  EXPECT_EQ(forced->canSend, true);
  EXPECT_EQ(questionCount(), 2u);
  EXPECT_DOUBLE_EQ(*interface_->admissionCache().expiryForKey(AdmissionCache::keyForValuesPriority({"svc"}, 200)),
                   platform::Clock::now() + 120);

  // A forced check has no pass-through, and its empty list is the unknown identifier too.
  ask({kFerrixChat}, 200, true);
  ask({}, 200, true);
  const auto questions = cadenz_->questions();
  ASSERT_EQ(questions.size(), 4u);
  EXPECT_EQ(questions[2].values, std::vector<std::string>{kFerrixChat});
  EXPECT_EQ(questions[3].values, std::vector<std::string>{kUnknown});
}

// Identifiers are kept apart in the cache key: a grant for ["ab","c"] admits neither ["a","bc"]
// nor the same identifiers in another order.
TEST_F(CadenzFixture, TheCacheKeySeparatesIdentifiers) {
  // Both lists read "abc" when simply joined, so the key has to mark where one identifier ends.
  EXPECT_NE(AdmissionCache::keyForValuesPriority({"ab", "c"}, 200), AdmissionCache::keyForValuesPriority({"a", "bc"}, 200));
  // The boundary between the last identifier and the priority matters as well: "a1" with 200 and
  // "a" with 1200 would both read "a1200".
  EXPECT_NE(AdmissionCache::keyForValuesPriority({"a1"}, 200), AdmissionCache::keyForValuesPriority({"a"}, 1200));
  // An empty identifier must keep its place in the key instead of vanishing.
  EXPECT_NE(AdmissionCache::keyForValuesPriority({"", "x"}, 200), AdmissionCache::keyForValuesPriority({"x", ""}, 200));
  created();
  cadenz_->setDefaultAnswer(kGrant60);
  ask({"ab", "c"}, 200);
  EXPECT_FALSE(ask({"a", "bc"}, 200)->inline_);
  EXPECT_FALSE(ask({"c", "ab"}, 200)->inline_);
  // The exact list asked first is still admitted from the cache, so the count stays at three: the
  // first question and the two that only looked alike.
  EXPECT_TRUE(ask({"ab", "c"}, 200)->inline_);
  EXPECT_EQ(questionCount(), 3u);
}

struct OptionsCase {
  const char* name;
  int64_t priority;
  std::vector<CZDevice> devices;
  bool initialSync;
  bool reunionSync;
  ValueDictionary expected;
};

// Each case sets the devices and both sync flags before asking, because the options are put
// together for each question from the state at that time.
class Options : public CadenzFixture, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(Options, CarryThePriorityTheDeviceAndTheSyncTags) {
  const OptionsCase& c = GetParam();
  created();
  cadenz_->setDevices(c.devices);
  interface_->setInitialSyncInProgress(c.initialSync);
  interface_->setReunionSyncInProgress(c.reunionSync);
  ask({"svc"}, c.priority);
  const auto questions = cadenz_->questions();
  ASSERT_EQ(questions.size(), 1u);
  // Whole dictionaries are compared, so a sync tag that appears while its flag is off fails the
  // test just as a missing one does.
  EXPECT_EQ(questions[0].options, c.expected);
}

const CZDevice kLocal{0, "local"};
const CZDevice kPaired{42, "watch"};
const CZDevice kOtherPaired{43, "other"};

// Priorities 300, 200 and 100 become 0, 1 and 2, and a value in between such as 250 is treated
// like 200. With the local device first and two paired ones after it, the key is 42: the local one
// is passed over, and the first paired one is taken. A sync tag is present only while its flag is
// set.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionsCase{"urgent", 300, {kLocal}, false, false,
                    {{"CZAttributeAdmissionPriority", int64_t{0}}, {"CZDeviceKey", uint64_t{0}}}},
        OptionsCase{"default", 200, {kLocal}, false, false,
                    {{"CZAttributeAdmissionPriority", int64_t{1}}, {"CZDeviceKey", uint64_t{0}}}},
        OptionsCase{"sync", 100, {kLocal}, false, false,
                    {{"CZAttributeAdmissionPriority", int64_t{2}}, {"CZDeviceKey", uint64_t{0}}}},
        OptionsCase{"other_priority", 250, {kLocal}, false, false,
                    {{"CZAttributeAdmissionPriority", int64_t{1}}, {"CZDeviceKey", uint64_t{0}}}},
        OptionsCase{"the_first_paired_device_wins", 200, {kLocal, kPaired, kOtherPaired}, false, false,
                    {{"CZAttributeAdmissionPriority", int64_t{1}}, {"CZDeviceKey", uint64_t{42}}}},
        OptionsCase{"initial_sync", 200, {kLocal}, true, false,
                    {{"CZAttributeAdmissionPriority", int64_t{1}},
                     {"CZDeviceKey", uint64_t{0}},
                     {"CZAttributeAdmissionInitialSync", int64_t{2}}}},
        OptionsCase{"both_syncs", 200, {kPaired}, true, true,
                    {{"CZAttributeAdmissionPriority", int64_t{1}},
                     {"CZDeviceKey", uint64_t{42}},
                     {"CZAttributeAdmissionInitialSync", int64_t{2}},
                     {"CZAttributeAdmissionReunionSync", int64_t{2}}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Both flags start as false, so setting false first is no change and must stay silent.
TEST_F(CadenzFixture, SettingASyncFlagToItsValueLogsNothing) {
  HVXCadenzInterface& interface = created();
  interface.setInitialSyncInProgress(false);
  interface.setReunionSyncInProgress(false);
  EXPECT_FALSE(log_->containsText("Setting initialSyncInProgress"));
  EXPECT_FALSE(log_->containsText("Setting reunionSyncInProgress"));
  interface.setInitialSyncInProgress(true);
  interface.setReunionSyncInProgress(true);
  EXPECT_TRUE(interface.initialSyncInProgress());
  EXPECT_TRUE(interface.reunionSyncInProgress());
  EXPECT_TRUE(log_->containsText("Setting initialSyncInProgress to YES. Callstack "));
  EXPECT_TRUE(log_->containsText("Setting reunionSyncInProgress to YES. Callstack "));
  // The recorded log still holds the line from the first switch to YES, so it has to be emptied
  // before the repeated call can be shown to log nothing.
  log_->clear();
  interface.setInitialSyncInProgress(true);
  EXPECT_FALSE(log_->containsText("Setting initialSyncInProgress"));
  interface.setInitialSyncInProgress(false);
  EXPECT_FALSE(interface.initialSyncInProgress());
  EXPECT_TRUE(log_->containsText("Setting initialSyncInProgress to NO."));
}

TEST_F(CadenzFixture, NoDeviceAllowsWithoutAsking) {
  created();
  cadenz_->setDevices({});
  // The service would refuse if it were asked, so the permission below can only come from the
  // missing device.
  cadenz_->setDefaultAnswer(kRefuse0);
  auto result = ask({"svc"}, 200);
  EXPECT_EQ(result->canSend, true);
  EXPECT_TRUE(result->inline_);
  EXPECT_EQ(questionCount(), 0u);
  EXPECT_TRUE(log_->containsText("HVXCadenz: CZDevice instance is NULL. Bailing Cadenz check. Message Send Will Continue!"));
}

// halvixd registers no usage-budget service: every question is allowed, nothing is metered.
TEST_F(CadenzFixture, WithoutTheServiceEveryCheckIsAllowed) {
  // Set before creation because the first metering pass already runs there. The pass computes and
  // logs the difference of 9 even without a service, but has nowhere to send it.
  statistics_ = {{"svc", HVXServiceStatistics{.packetsSent = 9}}};
  created(false);
  for (int64_t priority : {100, 200, 300}) {
    auto result = ask({"svc"}, priority);
    EXPECT_EQ(result->canSend, true);
    EXPECT_TRUE(result->inline_);
    // A forced check skips the cache, but it too lets the message go when there is no service to
    // ask.
    EXPECT_EQ(ask({"svc"}, priority, true)->canSend, true);
  }
  EXPECT_FALSE(cadenz_->clientId());
  EXPECT_TRUE(log_->containsText("delta: 9"));
  EXPECT_TRUE(cadenz_->meterings().empty());
}

// Losing an answer must neither leave the caller waiting nor block its message: the completion
// runs exactly once, on the asking queue, with yes. Nothing is cached, since no grant was
// received.
TEST_F(CadenzFixture, AnAnswerTheServiceDropsAllowsTheSend) {
  created();
  cadenz_->setDropsAnswers(true);
  auto result = ask({"svc"}, 200);
  EXPECT_EQ(result->calls, 1);
  EXPECT_EQ(result->canSend, true);
  EXPECT_TRUE(result->onAskingQueue);
  EXPECT_FALSE(interface_->admissionCache().exists());
}

TEST_F(CadenzFixture, AQuestionWithoutCompletionIsStillAsked) {
  created();
  cadenz_->setDefaultAnswer(kGrant60);
  // Called directly because ask() always passes a completion. With no completion to wait for, the
  // cache entry is the sign that the answer was received and handled.
  interface_->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock({"svc"}, 300, "urgent",
                                                                                     platform::Queue::main(), nullptr);
  engine_.runUntil([&] { return interface_->admissionCache().exists(); }, 5.0);
  EXPECT_EQ(questionCount(), 1u);
  EXPECT_TRUE(interface_->admissionCache().exists());
}

// A question from a priority queue is answered on that queue.
TEST_F(CadenzFixture, TheAnswerComesBackOnTheAskingQueue) {
  created();
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  ASSERT_TRUE(queues);
  const platform::Queue queue = queues->queueForPriority(100);
  // Shared with the completion, which runs after the asking block has returned. It starts empty,
  // so the final comparison also fails if no answer came in time.
  auto onQueue = std::make_shared<std::optional<bool>>();
  queues->performBlockSyncPriority([this, queue, onQueue] {
    interface_->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
        {"svc"}, 100, "sync", queue, [queue, onQueue](bool) { *onQueue = queue.isCurrent(); });
  });
  engine_.runUntil([&] { return onQueue->has_value(); }, 5.0);
  EXPECT_EQ(*onQueue, std::optional<bool>(true));
}

// The order of the budgets is part of the check: low is tied first, then high, and the next test
// relies on this when only the low one fails.
TEST_F(CadenzFixture, CreationOpensTheSessionAndTiesBothBudgets) {
  created();
  EXPECT_EQ(cadenz_->clientId(), std::optional<int64_t>(6));
  EXPECT_EQ(cadenz_->associatedBudgets(), (std::vector<std::string>{kLow, kHigh}));
  EXPECT_TRUE(cadenz_->hasResourceHandler());
  EXPECT_TRUE(cadenz_->hasRevocationHandler());
}

TEST_F(CadenzFixture, FailedRegistrationsAreLoggedAndChecksGoOn) {
  // The failures must be scripted before created(), since the interface makes its registrations
  // while it is being created. Each failure is independent: a failed budget does not stop the
  // resource registration from being tried.
  cadenz_->setFailsAssociation(kLow);
  cadenz_->setFailsResourceRegistration(true);
  cadenz_->setOffersRevocation(false);
  created();
  EXPECT_TRUE(cadenz_->associatedBudgets().empty());  // the high budget is not tried
  EXPECT_TRUE(log_->containsText("did not successfully associate attribute to budget"));
  EXPECT_TRUE(log_->containsText("did not successfully register with cadenz for resource availability callbacks"));
  EXPECT_FALSE(cadenz_->hasRevocationHandler());
  EXPECT_EQ(ask({"svc"}, 200)->canSend, true);
  // One question reached the service, so the permission is its answer and not the one given when
  // no service is present.
  EXPECT_EQ(questionCount(), 1u);
}

TEST_F(CadenzFixture, RevocationEmptiesTheCache) {
  created();
  cadenz_->setDefaultAnswer(kGrant60);
  ask({"a"}, 200);
  // A second identifier at another priority makes two entries, so the test shows that a revocation
  // drops the whole cache and not a single grant.
  ask({"b"}, 300);
  ASSERT_EQ(interface_->admissionCache().size(), 2u);
  cadenz_->fireRevocation(Value("revoked"));
  // Lets the service finish delivering the revocation before the cache is read.
  cadenz_->drain();
  EXPECT_FALSE(interface_->admissionCache().exists());
  EXPECT_TRUE(log_->containsText("Cadenz admission revocation \"revoked\""));
  EXPECT_FALSE(ask({"a"}, 200)->inline_);
  EXPECT_EQ(questionCount(), 3u);
}

TEST_F(CadenzFixture, ClearingTheCacheForgetsEveryGrant) {
  created();
  cadenz_->setDefaultAnswer(kGrant60);
  ask({"a"}, 200);
  interface_->clearAdmissionCheckCache();
  EXPECT_FALSE(interface_->admissionCache().exists());
  // The grant would have held for 60 s and no time has passed, so only the clearing can explain a
  // new question to the service.
  EXPECT_FALSE(ask({"a"}, 200)->inline_);
}

TEST_F(CadenzFixture, ResourceChangesReachTheDelegateOnMainUnlessADeviceSwitchRuns) {
  created();
  cadenz_->fireResourceAvailability(Value("resources"));
  // The signal reaches the delegate later, on the main queue, so the test has to run the engine
  // until the call arrives.
  engine_.runUntil([&] { return delegate_->calls > 0; }, 5.0);
  EXPECT_EQ(delegate_->calls, 1);
  EXPECT_TRUE(delegate_->onMain);
  EXPECT_TRUE(delegate_->last.empty());  // every identifier
  EXPECT_TRUE(log_->containsText("Cadenz resources changed \"resources\""));

  swapleting_ = true;
  cadenz_->fireResourceAvailability(Value("again"));
  // An ignored signal makes no delegate call to wait for, so the log line marks the point where it
  // has been handled. Only then does an unchanged count of 1 mean anything.
  engine_.runUntil([&] { return log_->containsText("Ignoring resource changed during Swaplet"); }, 5.0);
  EXPECT_TRUE(log_->containsText("Ignoring resource changed during Swaplet"));
  EXPECT_EQ(delegate_->calls, 1);
}

// Each pass meters the packets sent to the paired device since the previous one, against the
// low budget; a total that went down sends nothing and is the base of the next pass.
TEST_F(CadenzFixture, MeteringSendsThePacketDeltas) {
  statistics_ = {{"a", HVXServiceStatistics{.packetsSent = 5}}, {"b", HVXServiceStatistics{.packetsSent = 3}}};
  created();  // the first pass runs at once

  auto step = [&](HVXCadenzInterface::Statistics next) {
    statistics_ = std::move(next);
    engine_.advance(HVXCadenzInterface::kMeteringIntervalSeconds);
  };
  step({{"a", {.packetsSent = 7}}, {"b", {.packetsSent = 3}}});     // +2
  step({{"a", {.packetsSent = 7}}, {"b", {.packetsSent = 3}}});     // nothing new
  step({{"a", {.packetsSent = 1}}});                                // went down: -9
  step({{"a", {.packetsSent = 4}}, {"c", {.packetsSent = 10}}});    // +3, and c new: +10
  engine_.advance(HVXCadenzInterface::kMeteringIntervalSeconds - 1);  // no pass yet

  std::vector<int64_t> deltas;
  for (const auto& metering : cadenz_->meterings()) {
    ASSERT_EQ(metering.costs.size(), 1u);
    const Value* low = metering.costs.find(kLow);
    deltas.push_back(low ? low->int64Value().value_or(-1) : -1);
  }
  EXPECT_EQ(deltas, (std::vector<int64_t>{8, 2, 13}));
  ASSERT_FALSE(tunnel_->statisticsAsked.empty());
  EXPECT_EQ(tunnel_->statisticsAsked.back(), std::string(kHVXDefaultPairedDeviceID));
  EXPECT_TRUE(log_->containsText("previous: 7 current: 1 delta: -6"));
  EXPECT_DOUBLE_EQ(cadenz_->meterings().back().date, platform::Clock::now() - HVXCadenzInterface::kMeteringIntervalSeconds + 1);
}

}  // namespace
}  // namespace hvx::delivery
