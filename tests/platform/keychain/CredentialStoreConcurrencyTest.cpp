/*
 * Puts the credential store under parallel use: one store shared by threads, two stores on one
 * directory, closing during calls, and lock changes during reads. The worker threads run the same
 * write, read and remove rounds and count what goes wrong in an atomic, which the test checks once
 * they have been joined. The lock test instead accepts either of two answers while the state is
 * changing and insists on success when it has settled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "tests/platform/keychain/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using platform::ProtectionClass;
using platform::SettableProtectionState;
using keychain_test::bytesOf;

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 60;

// Each thread writes, reads back and removes its own items and rewrites one shared item; no
// call may fail and every read gives a value some thread wrote whole.
void exercise(CredentialStore& store, int thread, std::atomic<int>* failures) {
  // No other thread uses this account, so the value read back must be exactly the one just
  // written.
  const std::string account = "thread-" + std::to_string(thread);
  for (int round = 0; round < kRounds; ++round) {
    const std::string value = account + "-round-" + std::to_string(round);
    if (store.set("svc", account, std::nullopt, bytesOf(value), ProtectionClass::D) != KeychainStatus::success) {
      ++*failures;
    }
    std::vector<uint8_t> data;
    if (store.get("svc", account, std::nullopt, &data) != KeychainStatus::success || data != bytesOf(value)) {
      ++*failures;
    }
    if (store.set("svc", "shared", std::nullopt, bytesOf(value), ProtectionClass::D) != KeychainStatus::success) {
      ++*failures;
    }
    // The buffer still holds this thread's own value, which also starts with thread-, so without
    // clearing it a read that filled in nothing could pass the check below.
    data.clear();
    // Another thread may write between the set and this get, so any thread's value is accepted;
    // rfind at position 0 tests for the prefix.
    if (store.get("svc", "shared", std::nullopt, &data) != KeychainStatus::success ||
        std::string(data.begin(), data.end()).rfind("thread-", 0) != 0) {
      ++*failures;
    }
    // Removes the item in rounds 9, 19 and so on up to 59, so later rounds create it afresh and
    // none is left at the end.
    if (round % 10 == 9 && store.remove("svc", account, std::nullopt) != KeychainStatus::success) ++*failures;
  }
}

TEST(CredentialStoreConcurrency, OneStoreCalledFromManyThreads) {
  keychain_test::TemporaryDirectory temp;
  auto store = CredentialStore::open(temp.path() / "state", std::make_shared<SettableProtectionState>());
  ASSERT_NE(store, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run; the store and
  // counter can go by reference as the threads are joined before they leave scope.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { exercise(*store, t, &failures); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CredentialStoreConcurrency, TwoStoresOnOneDirectory) {
  keychain_test::TemporaryDirectory temp;
  auto first = CredentialStore::open(temp.path() / "state", std::make_shared<SettableProtectionState>());
  // A second store with its own protection state, sharing nothing with the first but the
  // directory.
  auto second = CredentialStore::open(temp.path() / "state", std::make_shared<SettableProtectionState>());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Even threads use the second store and odd ones the first, so the shared item is rewritten
    // through both.
    threads.emplace_back([&, t] { exercise(t % 2 ? *first : *second, t, &failures); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The exit's close may meet calls still running on other threads: each call opens the database
// again and none fails.
TEST(CredentialStoreConcurrency, ClosesWhileOthersCall) {
  keychain_test::TemporaryDirectory temp;
  auto store = CredentialStore::open(temp.path() / "state", std::make_shared<SettableProtectionState>());
  ASSERT_NE(store, nullptr);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&, t] { exercise(*store, t, &failures); });
  std::thread closer([&] {
    // At most 50 closes, fewer if the workers finish first and done is set.
    for (int i = 0; i < 50 && !done; ++i) store->close();
  });
  for (auto& t : threads) t.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CredentialStoreConcurrency, LockChangesWhileReading) {
  keychain_test::TemporaryDirectory temp;
  auto state = std::make_shared<SettableProtectionState>();
  auto store = CredentialStore::open(temp.path() / "state", state);
  ASSERT_NE(store, nullptr);
  // Class A is the class that a lock makes unreadable, so the reads below really depend on the
  // toggling. The item is written while the state still permits it.
  ASSERT_EQ(store->set("svc", "a", std::nullopt, bytesOf("a"), ProtectionClass::A), KeychainStatus::success);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::thread toggler([&] {
    // Even steps lock and odd ones unlock, so step 0 locks and step 199 unlocks.
    for (int i = 0; i < 200; ++i) i % 2 ? state->unlock() : state->lock();
    state->unlock();
    done = true;
  });
  std::thread reader([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      KeychainStatus s = store->get("svc", "a", std::nullopt, nullptr);
      // Which of the two answers comes back depends on timing, so both are fine; a miss or a store
      // failure would mean the lock change disturbed the lookup.
      if (s != KeychainStatus::success && s != KeychainStatus::classUnavailable) ++unexpected;
    }
  });
  toggler.join();
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Both threads have ended and the last change was an unlock, so here only success is right.
  EXPECT_EQ(store->get("svc", "a", std::nullopt, nullptr), KeychainStatus::success);
}

}  // namespace
