#include <thread>
#include <vector>

#include "HVXAgent/registration/keys/HVXVexloRegistrationCopyKeyPair.h"
#include "tests/HVXAgent/registration/keys/KeyManagerTestSupport.h"

namespace {

// Callers on several threads asking for the key pair at once share one fetch: one pair is made
// and every caller gets the same key.
TEST(KeyManagerConcurrencyTest, SimultaneousCallersShareOneKeyPairFetch) {
  key_manager_test::KeyManagerEnvironment env;
  auto manager = env.manager();
  constexpr int kThreads = 4;
  std::vector<hvx::crypto::KeyRef> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      keys[t] = manager->identityPrivateKey();
      (void)manager->keyPairSignature();
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(keys[0], nullptr);
  for (const hvx::crypto::KeyRef& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(env.loggedCount("Stored a new registration key pair"), 1u);
}

// The key-pair source itself, called at once from two threads on a fresh store (the key manager's
// fetch and the invitation sessions' own call), makes one pair: both get it, and it is the stored one.
TEST(KeyManagerConcurrencyTest, SimultaneousFirstCopiesMakeOnePair) {
  key_manager_test::KeyManagerEnvironment env;
  std::optional<std::string> signatures[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      hvx::crypto::KeyRef privateKey;
      bool needsMigration = false;
      EXPECT_TRUE(HVXVexloRegistrationCopyKeyPair(nullptr, &privateKey, &signatures[t], nullptr, &needsMigration));
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(signatures[0]);
  EXPECT_EQ(signatures[0], signatures[1]);
  EXPECT_EQ(env.loggedCount("Stored a new registration key pair"), 1u);
  EXPECT_EQ(env.manager()->keyPairSignature(), signatures[0]);
}

}  // namespace
