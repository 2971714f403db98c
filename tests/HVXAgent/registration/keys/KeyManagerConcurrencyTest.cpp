#include <thread>
#include <vector>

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

}  // namespace
