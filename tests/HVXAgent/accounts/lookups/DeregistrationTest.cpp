/*
 * Checks the two ways of deregistering. The final one removes phone number and Vexlo ID accounts
 * with their ad hoc accounts, at most once; the hard one asks the registration center and shuts
 * the daemon down when it answers, leaving the accounts alone. A fake center holds the completion,
 * so a test decides when, and on which queue, the answer comes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/accounts/lookups/LookupsFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace hvx::lookups_test {
namespace {

// A device registration center that keeps the hard deregistration's completion for the test.
class HeldRegistrationCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  // Taking the completion without running it leaves the request open until the test calls held.
  void sendHardDeregisterCompletionBlock(hvx::UniqueFunction<void()> completion) override {
    ++sent;
    held = std::move(completion);
  }
  int sent = 0;
  hvx::UniqueFunction<void()> held;
};

class DeregistrationTest : public LookupsFixture {
 protected:
  void SetUp() override {
    LookupsFixture::SetUp();
    // Must be installed before a test deregisters, so that the request reaches the fake.
    Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(center_);
    phone_ = add("PHONE", alpha_, 0, "+15550100");
    vexloID_ = add("VEXLO", beta_, 1, "a@example.com");
    adHoc_ = addAdHoc(vexloID_, "ADHOC");
    local_ = add("LOCAL", alpha_, 2);
    // Each account is enabled by itself, the ad hoc one included, so the removals start from a
    // fully enabled registry.
    for (const char* id : {"PHONE", "VEXLO", "ADHOC", "LOCAL"}) registry_->_enableAccountWithUniqueID(id);
    takeEvents();
  }

  std::vector<std::string> uniqueIDs() const {
    std::vector<std::string> ids;
    for (const auto& account : registry_->accounts()) ids.push_back(account->uniqueID());
    return ids;
  }

  std::shared_ptr<HeldRegistrationCenter> center_ = std::make_shared<HeldRegistrationCenter>();
  std::shared_ptr<FakeAccount> phone_, vexloID_, adHoc_, local_;
};

TEST_F(DeregistrationTest, FinalDeregisterRemovesPhoneAndVexloIDGroupsAndKeepsLocal) {
  registry_->triggerFinalDeregister();
  EXPECT_EQ(uniqueIDs(), std::vector<std::string>{"LOCAL"});
  EXPECT_TRUE(registry_->hasHardDeregistered());
  EXPECT_EQ(registry_->enabledAccounts(), std::vector<std::string>{"LOCAL"});
  const std::vector<std::string> events = takeEvents();
  // Checks that these events are present, not their order.
  for (const char* line : {"accountDisabled:onService: PHONE", "accountRemoved: PHONE", "accountRemoved: VEXLO",
                           "accountRemoved: ADHOC"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
  }
  expectIndexesConsistent();
  EXPECT_EQ(center_->sent, 0) << "the final deregistration sends no device deregistration";
  EXPECT_EQ(daemon_->shutdownCount(), 0);
}

TEST_F(DeregistrationTest, ASecondFinalDeregisterRemovesNothingEvenWhenAccountsWereAdded) {
  registry_->triggerFinalDeregister();
  // LATER has type 1, which the first call would have removed; it survives because the
  // deregistration has already been done.
  add("LATER", beta_, 1, "b@example.com");
  takeEvents();
  registry_->triggerFinalDeregister();
  EXPECT_EQ(uniqueIDs(), (std::vector<std::string>{"LOCAL", "LATER"}));
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(DeregistrationTest, HardDeregisterTouchesNoAccountAndShutsDownOnlyWhenTheCenterAnswers) {
  registry_->hardDeregister();
  EXPECT_EQ(center_->sent, 1);
  EXPECT_EQ(uniqueIDs(), (std::vector<std::string>{"PHONE", "VEXLO", "ADHOC", "LOCAL"}));
  EXPECT_FALSE(registry_->hasHardDeregistered());
  // Ten hours of test time pass without an answer, and the daemon keeps running.
  engine_.advance(36000);
  EXPECT_EQ(daemon_->shutdownCount(), 0) << "no time-out of its own";

  // The center may answer from another queue: the shutdown still runs on the main queue.
  platform::Queue other = platform::Queue::serial("com.example.center");
  // The completion runs when runReady() drains the queues, while this test and its center still
  // exist.
  other.async([this] { center_->held(); });
  engine_.runReady();
  EXPECT_EQ(daemon_->shutdownCount(), 1);
  EXPECT_TRUE(takeEvents().empty());
}

}  // namespace
}  // namespace hvx::lookups_test
