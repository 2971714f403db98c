// The push-token map read from another thread while the main thread rebuilds it.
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
#include "tests/HVXAgent/accounts/devices/DevicesTestSupport.h"
#include "tests/HVXAgent/accounts/registry/RegistryTestSupport.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/support/TemporaryDirectory.h"

namespace devices_test {
namespace {

// The installed instances and the preference store are shared by the whole process, so TearDown
// clears them for the next test. It runs before the fixture's members are destroyed, so engine_
// and root_ still exist then.
class DeviceIDMapConcurrencyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
  }

  platform::ProductionEngine engine_;
  hvx::test::TemporaryRoot root_;
};

// Every generation of the device lists maps every token, so a reader that ever finds a token
// missing, or mapped to anything but one generation's device, saw a map being rebuilt.
TEST_F(DeviceIDMapConcurrencyTest, ReadersSeeTheOldOrTheNewMapNeverAPartialOne) {
  ASSERT_TRUE(root_.ready());
  hvx::Instances::installForTesting<::HVXDaemon>(std::make_shared<hvx::testing::RecordingDaemon>());
  hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create({}, nullptr));
  const auto service = hvx::registry_test::makeService("alpha", "com.vexlo.test.alpha");
  hvx::accounts::HVXDAccountController::Dependencies dependencies;
  dependencies.allServices = [service] { return std::vector<std::shared_ptr<HVXDService>>{service}; };
  dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
  auto registry = hvx::accounts::HVXDAccountController::create(hvx::registry_test::restoreAccount, dependencies);
  registry->loadStoredAccounts();
  auto account = std::make_shared<hvx::testing::FakeAccount>();
  account->uniqueIDValue = "A";
  account->serviceValue = service;
  registry->_addAccount(account);

  constexpr int kDevices = 16;
  constexpr int kRounds = 300;
  // Device i of generation g pairs token "t" + i with the ID "G" + g + "-" + i, so "t3" maps to
  // "G0-3" in generation 0 and to "G1-3" in generation 1. The tokens are the same in both, so a
  // lookup has no valid reason to come back empty.
  auto generation = [&](int g) {
    Value::Array list;
    for (int i = 0; i < kDevices; ++i) {
      list.push_back(device(
          DeviceEntry().pushToken("t" + std::to_string(i)).uniqueID("G" + std::to_string(g) + "-" + std::to_string(i))));
    }
    return list;
  };
  // Generation 0 is in the map before a reader starts; otherwise an early lookup would find
  // nothing and count as an error.
  account->dependentRegistrationsValue = generation(0);
  registry->updateDeviceIDMap();

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Bounded by the writer's rounds: it stops once they are over.
      while (!done.load()) {
        for (int i = 0; i < kDevices; ++i) {
          // Readers use this one lookup and stay away from the account, whose device list the main
          // thread reassigns without a lock. Each lookup is judged alone: one pass may see G0 for
          // some tokens and G1 for others when a rebuild falls in between.
          std::optional<std::string> id = registry->threadSafeDeviceIDForPushToken(token("t" + std::to_string(i)));
          const std::string suffix = "-" + std::to_string(i);
          if (!id || (*id != "G0" + suffix && *id != "G1" + suffix)) ++wrong;
        }
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    // Odd rounds publish generation 1 and even rounds generation 0. The last round is 300, so the
    // map ends on generation 0, which the final check of "t3" relies on.
    account->dependentRegistrationsValue = generation(round % 2);
    registry->updateDeviceIDMap();
  }
  done.store(true);
  // The readers hold references to done, wrong and registry, so they are joined before the
  // registry is reset and these locals go out of scope.
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(registry->threadSafeDeviceIDForPushToken(token("t3")), std::string("G0-3"));
  registry.reset();
}

}  // namespace
}  // namespace devices_test
