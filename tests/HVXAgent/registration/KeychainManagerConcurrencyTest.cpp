/*
 * Runs four threads against one shared registration store, each adding its own ten records with a
 * certificate and reading the store between its changes. After the join it counts the records,
 * forces a write and counts again through a store opened after a restart.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

using registration_test::recordDictionary;

// Threads that add, look up and certify records at once all go through the store's one lock:
// every change lands, and the blob written afterwards holds all of them.
TEST(KeychainManagerConcurrencyTest, ThreadsChangingTheStoreAtOnceLoseNothing) {
  registration_test::RegistrationEnvironment env;
  auto store = env.keychain();
  constexpr int kThreads = 4;
  constexpr int kRecordsPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        // Thread and index both go into the login, so no two adds replace each other and the final
        // count is exactly 4 * 10 = 40.
        const std::string login = "t" + std::to_string(t) + "-" + std::to_string(i) + "@example.com";
        hvx::ValueDictionary dictionary = recordDictionary(login);
        auto record = HVXVexloRegistration::initWithDictionary(hvx::Value(dictionary));
        // A failed ASSERT here returns from this thread's lambda only; the other threads run on
        // and are still joined.
        ASSERT_NE(record, nullptr);
        store->addRegistration(record);
        store->setAuthenticationCertForID(hvx::Data{1, static_cast<uint8_t>(i)}, login);
        EXPECT_NE(store->registrationWithServiceTypeRegistrationTypeValue(std::string("Qalmo"), 1, login), nullptr);
        (void)store->registrations();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store->registrations().size(), static_cast<size_t>(kThreads * kRecordsPerThread));
  ASSERT_TRUE(store->_saveToKeychainNow());

  // The restart makes the next checks read the written blob instead of the copy in memory.
  env.restart();
  EXPECT_EQ(env.keychain()->registrations().size(), static_cast<size_t>(kThreads * kRecordsPerThread));
  EXPECT_EQ(env.keychain()->authenticationCertForID(std::string("t3-9@example.com")), (hvx::Data{1, 9}));
}

}  // namespace
