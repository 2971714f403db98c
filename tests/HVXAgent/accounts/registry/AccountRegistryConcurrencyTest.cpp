/*
 * Runs service lookups on a second thread while the main thread adds, enables and removes the same
 * accounts in the registry. The reader loops until the writer has finished its rounds and counts
 * each answer that is neither null nor the account's own service. Real threads and the production
 * engine are used, so the interleaving differs from run to run, and a pass means that no wrong
 * answer turned up in this one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/instances/Instances.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/registry/RegistryTestSupport.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::registry_test {
namespace {

class AccountRegistryConcurrencyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The daemon and the system monitor are installed process-wide by the test, so they are taken
    // out here before another test runs.
    Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
  }

  platform::ProductionEngine engine_;
  test::TemporaryRoot root_;
};

// Another thread asks for the services of accounts while the main thread adds and removes them:
// it sees each account's own service or none, never anything else.
TEST_F(AccountRegistryConcurrencyTest, ThreadSafeServiceLookupWhileAccountsChange) {
  ASSERT_TRUE(root_.ready());
  Instances::installForTesting<::HVXDaemon>(std::make_shared<testing::RecordingDaemon>());
  Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create({}, nullptr));
  const std::vector<std::shared_ptr<HVXDService>> services = {makeService("alpha", "com.vexlo.test.alpha"),
                                                              makeService("beta", "com.vexlo.test.beta")};
  accounts::HVXDAccountController::Dependencies dependencies;
  dependencies.allServices = [services] { return services; };
  // Reports each service type as supported, so that enabling is not turned down for that reason.
  dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
  std::shared_ptr<accounts::HVXDAccountController> registry =
      accounts::HVXDAccountController::create(restoreAccount, dependencies);
  registry->loadStoredAccounts();

  constexpr int kAccounts = 8;
  constexpr int kRounds = 200;
  // Neighbouring accounts belong to different services, U0 to alpha and U1 to beta, so an answer
  // that belongs to another account can be told apart.
  auto serviceFor = [&](int i) { return services[static_cast<size_t>(i % 2)]; };
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    // Bounded by the writer's rounds: it stops once they are over.
    while (!done.load()) {
      for (int i = 0; i < kAccounts; ++i) {
        std::shared_ptr<HVXDService> service =
            registry->threadSafeServiceWithAccountUniqueID("U" + std::to_string(i));
        // Null is a valid answer: the account may not be added yet or may already be gone.
        if (service && service != serviceFor(i)) ++wrong;
      }
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kAccounts; ++i) {
      const std::string id = "U" + std::to_string(i);
      // Even rounds add and enable all eight accounts, odd rounds remove them. The last round is
      // 199, a removal, which is why the registry must be empty at the end.
      if (round % 2 == 0) {
        registry->_addAccount(restoreAccount(accountInfo(1, id + "@example.com"), serviceFor(i), id));
        registry->_enableAccountWithUniqueID(id);
      } else {
        registry->_removeAccount(registry->accountWithUniqueID(id));
      }
    }
  }
  // Has to come before the join, since the reader leaves its loop only on this flag.
  done.store(true);
  reader.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(registry->accounts().empty());
  registry.reset();
}

}  // namespace
}  // namespace hvx::registry_test
