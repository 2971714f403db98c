// The vetting e-mail watcher: its criterion, the tokens it hands on, the attempts 30 s apart,
// and (label concurrency) the mail store's search on its own worker thread.
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HVXAgent/authentication/HVXVexloEmailInterface.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/mailora/MQSearch.h"
#include "platform/mailora/MailStoreMessage.h"
#include "platform/runtime/TestEngine.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/support/TemporaryDirectory.h"

namespace authentication_test {
namespace {

using Watcher = hvx::authentication::HVXVexloEmailInterface;
using Registration = std::shared_ptr<HVXVexloRegistration>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The mail-services component as a script: each search is kept for the test to answer.
class ScriptedSearchService final : public MQSearchService {
 public:
  // Cancelling just sets a flag, and a test can still answer the search afterwards through
  // finishLast.
  struct Search final : MQSearch {
    void cancel() override { cancelled = true; }
    bool cancelled = false;
  };
  // The arguments of one search call, kept so that a test can check them. The delegate is stored
  // but not called: finishLast speaks to the watcher directly.
  struct Started {
    std::vector<std::string> keys;
    MQCriterion criterion;
    std::weak_ptr<MQSearchDelegate> delegate;
    std::shared_ptr<Search> search;
  };
  // Nothing is answered from inside this call. The search stays open until a test calls
  // finishLast, so each test decides when an attempt ends. The two flags are ignored.
  std::shared_ptr<MQSearch> findMessageDataMatchingCriterionShouldFetchOnServerDelegate(
      std::vector<std::string> keys, MQCriterion criterion, bool, bool,
      std::weak_ptr<MQSearchDelegate> delegate) override {
    auto search = std::make_shared<Search>();
    // The list and the caller share one Search object, so a cancel made by the watcher shows up in
    // the test as started[i].search->cancelled.
    started.push_back({std::move(keys), std::move(criterion), std::move(delegate), search});
    return search;
  }
  // Entries are never removed, so the size is the number of searches begun so far and back() is
  // the newest one.
  std::vector<Started> started;
};

class Listener final : public HVXVexloEmailInterfaceListener {
 public:
  void centerFoundEmailVettingTokenForRegistrationInfo(::HVXVexloEmailInterface&, const std::string& email,
                                                       const hvx::SensitiveString& token,
                                                       const Registration&) override {
    found.push_back(email + " " + token.value());
  }
  std::vector<std::string> found;
};

// Builds one search hit. With nullopt the token header is missing from the dictionary altogether;
// with a list it is an array holding one value per occurrence of the header, in the given order.
hvx::ValueDictionary result(std::optional<std::vector<std::string>> tokens) {
  hvx::ValueDictionary r;
  r.set(std::string(MQResultsKeySender), hvx::Value("id-vetting@vexlo.invalid"));
  if (tokens) {
    hvx::Value::Array values;
    for (const auto& t : *tokens) values.push_back(hvx::Value(t));
    r.set(Watcher::kVettingTokenHeader, hvx::Value(std::move(values)));
  }
  return r;
}

class EmailWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The watcher gets its search service through this registry, so the scripted one must be
    // registered before a test starts a watch.
    hvx::WeakLinkRegistry::shared()->registerClass(std::string(MQSearchService::kLibraryName),
                                                   std::string(MQSearchService::kClassName), service_);
    watcher_->addListener(listener_);
  }
  void TearDown() override {
    watcher_.reset();
    hvx::Instances::resetForTesting();
  }

  // Finishes the last search as the component would: results (if any), then the end.
  void finishLast(std::vector<hvx::ValueDictionary> results = {}) {
    // The guard keeps back() off an empty list. A failure here leaves this helper but not the
    // calling test.
    ASSERT_FALSE(service_->started.empty());
    auto& last = service_->started.back();
    // Results come before the end of the search, and an empty list makes no results call at all,
    // which stands for a search that matched nothing.
    if (!results.empty()) watcher_->searchDidFindResults(*last.search, results);
    watcher_->searchDidFinishWithError(*last.search, std::nullopt);
    // Runs the work that is ready, so the test sees its effects as soon as the helper returns.
    engine_.runReady();
  }

  // Declared first, so it is built before the watcher and the other members and destroyed after
  // them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-email-watcher"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<ScriptedSearchService> service_ = std::make_shared<ScriptedSearchService>();
  std::shared_ptr<Watcher> watcher_ = Watcher::create();
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  Registration record_ = HVXVexloRegistration::init();
};

TEST_F(EmailWatcherTest, OneBranchPerSenderWithTheAddressLowerCased) {
  const MQCriterion one = Watcher::criterionForEmail("New@Example.org", Watcher::vettingSenders());
  ASSERT_TRUE(one.isCombination());
  // The outer level needs one branch to match, while each branch needs both its sender and its
  // recipient. That makes the senders alternatives for the same address.
  EXPECT_FALSE(one.allRequired());
  ASSERT_EQ(one.criteria().size(), 1u);
  const MQCriterion& branch = one.criteria()[0];
  EXPECT_TRUE(branch.allRequired());
  ASSERT_EQ(branch.criteria().size(), 2u);
  EXPECT_EQ(branch.criteria()[0].type(), MQCriterionType::MQCriterionTypeSender);
  EXPECT_EQ(branch.criteria()[0].expression(), Watcher::kBuiltInSender);
  EXPECT_EQ(branch.criteria()[1].type(), MQCriterionType::MQCriterionTypeAnyRecipient);
  EXPECT_EQ(branch.criteria()[1].expression(), "new@example.org");

  const MQCriterion three = Watcher::criterionForEmail("a@b.c", {"x@s", "y@s", "z@s"});
  EXPECT_EQ(three.criteria().size(), 3u);
  // The sender y@s fits the second of the three branches, and the recipient is matched although it
  // stands behind a display name. With the sender changed to w@s the recipient still fits, but no
  // branch has that sender, so the whole criterion fails.
  MailStoreMessage mail = *MailStoreMessage::parse("From: y@s\nTo: Someone <a@b.c>\n\n");
  EXPECT_TRUE(three.matches(mail));
  mail.sender = "w@s";
  EXPECT_FALSE(three.matches(mail));
}

TEST_F(EmailWatcherTest, ATokenIsHandedOnAndEndsTheWatch) {
  watcher_->startMonitoringForEmailRegistrationInfo("New@Example.org", record_);
  ASSERT_EQ(service_->started.size(), 1u);
  EXPECT_THAT(service_->started[0].keys,
              ElementsAre(std::string(MQResultsKeySender), std::string(MQResultsKeySubject), "x-ks-vetting-token"));
  // The watch is kept under the address as it was passed in, capitals included, although the
  // criterion uses lower case. The first search counts as attempt 0.
  EXPECT_THAT(watcher_->watchedAttempts(), ElementsAre(std::pair<const std::string, int64_t>("New@Example.org", 0)));
  // A mail without the header is skipped; the next one's last header value is the token.
  finishLast({result(std::nullopt), result(std::vector<std::string>{"old", "c0ffee"}),
              result(std::vector<std::string>{"later"})});
  // "later" is missing because the first token found ends the watch, so the third mail is not
  // handed on.
  EXPECT_THAT(listener_->found, ElementsAre("New@Example.org c0ffee"));
  EXPECT_TRUE(service_->started[0].search->cancelled);
  EXPECT_TRUE(watcher_->watchedAttempts().empty());
  EXPECT_FALSE(log_->containsText("c0ffee"));
}

TEST_F(EmailWatcherTest, MailsWithoutTokenAreNoMatchAndTheSearchIsRepeated) {
  watcher_->startMonitoringForEmailRegistrationInfo("new@example.org", record_);
  finishLast({result(std::nullopt)});
  EXPECT_THAT(listener_->found, IsEmpty());
  engine_.advance(Watcher::kRetryDelay);
  EXPECT_EQ(service_->started.size(), 2u);
}

TEST_F(EmailWatcherTest, AttemptsUpToTenThirtySecondsApartThenNothingUntilCancelled) {
  watcher_->startMonitoringForEmailRegistrationInfo("new@example.org", record_);
  // Each round ends one search and checks both sides of the delay. In round 0 there is still 1
  // search one second before the delay is over, and 2 once it is. After round 9 there are 11: the
  // first search and ten repeats.
  for (int attempt = 0; attempt < 10; ++attempt) {
    finishLast();
    engine_.advance(Watcher::kRetryDelay - 1);
    EXPECT_EQ(service_->started.size(), static_cast<size_t>(attempt + 1));
    engine_.advance(1);
    // Stops the test on a mismatch, since the next finishLast would otherwise answer a search that
    // had already ended.
    ASSERT_EQ(service_->started.size(), static_cast<size_t>(attempt + 2));
  }
  finishLast();
  engine_.advance(10 * Watcher::kRetryDelay);
  // Ten further delays pass without a twelfth search.
  EXPECT_EQ(service_->started.size(), 11u);
  // Given up, but still watched: a new start does nothing until the watch is cancelled.
  watcher_->startMonitoringForEmailRegistrationInfo("new@example.org", record_);
  EXPECT_EQ(service_->started.size(), 11u);
  watcher_->cancelMonitoringForEmailRegistrationInfo("new@example.org", record_);
  watcher_->startMonitoringForEmailRegistrationInfo("new@example.org", record_);
  // The cancel removed the exhausted entry, so this start searches at once: 11 + 1 = 12.
  EXPECT_EQ(service_->started.size(), 12u);
}

TEST_F(EmailWatcherTest, ACancelDuringTheWaitStopsTheNextAttempt) {
  watcher_->startMonitoringForEmailRegistrationInfo("new@example.org", record_);
  finishLast();
  watcher_->cancelMonitoringForEmailRegistrationInfo("new@example.org", record_);
  engine_.advance(Watcher::kRetryDelay);
  EXPECT_EQ(service_->started.size(), 1u);
  // The waiting step still runs when its delay is over. It finds the address no longer watched,
  // logs this line and starts no search.
  EXPECT_TRUE(log_->containsText("Not setting up another search, we look cancelled or done for: new@example.org"));
}

TEST_F(EmailWatcherTest, NoComponentNoSearch) {
  hvx::WeakLinkRegistry::shared()->unregisterLibrary(MQSearchService::kLibraryName);
  watcher_->startMonitoringForEmailRegistrationInfo("new@example.org", record_);
  EXPECT_TRUE(service_->started.empty());
  // With no service to ask, the start leaves no entry behind, unlike a watch that has used up its
  // attempts.
  EXPECT_TRUE(watcher_->watchedAttempts().empty());
}

// The mail store's own search: found on its worker thread, handed to the main queue without
// waiting for it; a cancel while the worker runs never waits for the worker.
TEST_F(EmailWatcherTest, TheMailStoreFindsTheTokenOnItsWorkerThread) {
  const std::filesystem::path store = root_.path() / "Library" / "Mail";
  std::filesystem::create_directories(store);
  // Same sender but another recipient. If the recipient were not compared, "wrong" could reach the
  // listener.
  std::ofstream(store / "1.eml") << "From: Vexlo <id-vetting@vexlo.invalid>\r\nTo: other@example.org\r\n"
                                    "X-KS-Vetting-Token: wrong\r\n\r\nbody\r\n";
  // The header is written in mixed case here, yet the token is found under the lower-case key the
  // watcher asks for.
  std::ofstream(store / "2.eml") << "From: Vexlo <id-vetting@vexlo.invalid>\r\nTo: new@example.org\r\n"
                                    "Subject: Verify\r\nX-KS-Vetting-Token: c0ffee\r\n\r\nbody\r\n";
  auto real = std::make_shared<platform::MailStoreSearchService>(store);
  // Takes the place of the scripted service from SetUp under the same library and class name, so
  // the watches below search real files.
  hvx::WeakLinkRegistry::shared()->registerClass(std::string(MQSearchService::kLibraryName),
                                                 std::string(MQSearchService::kClassName), real);
  // The engine is not run between start and cancel, so a cancel that waited for main-queue work
  // would hang here. No mail is addressed to this recipient, so these rounds add nothing to the
  // listener's list.
  for (int round = 0; round < 20; ++round) {
    watcher_->startMonitoringForEmailRegistrationInfo("cancelled@example.org", record_);
    watcher_->cancelMonitoringForEmailRegistrationInfo("cancelled@example.org", record_);
  }
  watcher_->startMonitoringForEmailRegistrationInfo("New@Example.org", record_);
  // The worker is a real thread, so the test waits for its result, up to 5 seconds, instead of
  // advancing the engine's clock.
  ASSERT_TRUE(engine_.runUntil([this] { return !listener_->found.empty(); }, 5.0));
  EXPECT_THAT(listener_->found, ElementsAre("New@Example.org c0ffee"));
  real.reset();
  hvx::WeakLinkRegistry::shared()->unregisterLibrary(MQSearchService::kLibraryName);
}

}  // namespace
}  // namespace authentication_test
