#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"

namespace record_test {
namespace {

// The account registry, the account record and the registration store keep state that belongs
// to the main queue; a priority-queue task that reaches it is a programming error that stops
// the process, naming the method and the queue it ran on.
class MainQueueConfinementDeathTest : public AccountFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AccountFixture::SetUp();
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues_);
  }

  // Runs `call` as a task of the default-priority queue.
  void runOnDefaultPriority(std::function<void()> call) {
    queues_->performBlockDefaultPriority([call = std::move(call)] { call(); });
    engine_.runReady();
  }

  std::shared_ptr<hvx::core::HVXDaemonPriorityQueueController> queues_ =
      hvx::core::HVXDaemonPriorityQueueController::shared();
};

TEST_F(MainQueueConfinementDeathTest, AMainQueueMethodCalledFromAPriorityQueueAbortsNamingTheQueue) {
  hvx::accounts::HVXDAccountController::Dependencies dependencies;
  dependencies.allServices = [] { return hvx::accounts::HVXDAccountController::ServiceList(); };
  const std::shared_ptr<hvx::accounts::HVXDAccountController> registry =
      hvx::accounts::HVXDAccountController::create(nullptr, dependencies);
  const std::shared_ptr<Account> account = load({}, kMessaging);
  ASSERT_TRUE(account);
  const std::shared_ptr<hvx::registration::HVXVexloRegistrationKeychainManager> store =
      hvx::registration::HVXVexloRegistrationKeychainManager::create();

  struct Case {
    const char* what;
    const char* method;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"registry lookup", "accountWithUniqueID", [&] { registry->accountWithUniqueID("A"); }},
      {"registry change", "enableAccountWithUniqueID", [&] { registry->enableAccountWithUniqueID("A"); }},
      {"registry flag", "isLoading", [&] { (void)registry->isLoading(); }},
      {"account read", "loginID", [&] { (void)account->loginID(); }},
      {"account change", "setDisplayName", [&] { account->setDisplayName("someone"); }},
      {"registration store purge", "_flush", [&] { store->_flush(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called on the main queue (the test body), each call passes.
    c.call();
    EXPECT_DEATH(runOnDefaultPriority(c.call), std::string(c.method) +
                                                   ": expected to run on the main queue, running on "
                                                   "HVXDaemonPriorityQueueDefault");
  }
}

}  // namespace
}  // namespace record_test
