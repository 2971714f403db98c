/*
 * Runs the password manager's blocking and asynchronous calls on real threads, with the production
 * engine in place of the test engine. Blocking calls hand their work to the manager's queue and
 * wait a limited time, so the tests check that answers are not mixed up between callers and that a
 * wait which gives up is reported as a timeout while its work still completes. Promises and
 * futures carry results between the threads.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/passwords/PXPasswordManager.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/platform/passwords/PasswordManagerFixture.h"

namespace {

using hvx::SensitiveString;

constexpr const char* kService = "Qalmo";

// The blocking forms on real threads: the production engine's bounded wait.
class PasswordManagerConcurrencyTest : public PasswordManagerFixture {
 protected:
  platform::ProductionEngine engine_;
};

TEST_F(PasswordManagerConcurrencyTest, BlockingCallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  auto manager = std::make_shared<PXPasswordManager>();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  std::vector<std::optional<std::string>> tokens(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const std::string user = "user" + std::to_string(i) + "@example.com";
      PXCredentialUpdateResult stored = manager->blockingSetAuthToken(
          std::string("D:") + std::to_string(i), user, kService, SensitiveString("token-" + std::to_string(i)),
          std::nullopt, 0);
      // A failed store leaves the slot empty, which fails the comparison after the join.
      if (!stored.success) return;
      PXCredentialFetchResult fetched = manager->blockingFetchAuthToken(std::nullopt, user, kService);
      if (fetched.passwordOrToken) tokens[i] = fetched.passwordOrToken->value();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(tokens[i], "token-" + std::to_string(i));
}

TEST_F(PasswordManagerConcurrencyTest, AStuckManagerQueueEndsTheBlockingWaitAsAFailure) {
  auto manager = std::make_shared<PXPasswordManager>(/*blockingWaitSeconds=*/0.05);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the queue so that later work has to wait behind it. The 20 s limit frees the queue
  // even if the test ends before the release.
  manager->queue().async([released] { released.wait_for(std::chrono::seconds(20)); });

  PXCredentialFetchResult fetched = manager->blockingFetchAuthToken(std::nullopt, "someone@example.com", kService);
  EXPECT_TRUE(fetched.timedOut);
  EXPECT_TRUE(fetched.failed()) << "a wait that gave up is no \"no token\"";
  // Only the wait ends after 0.05 s; the store stays queued, which is why "late" is found further
  // down.
  PXCredentialUpdateResult stored =
      manager->blockingSetAuthToken(std::nullopt, "someone@example.com", kService, SensitiveString("late"), {}, 0);
  EXPECT_TRUE(stored.timedOut);
  EXPECT_FALSE(stored.success);

  release.set_value();
  manager->queue().sync([] {});  // the abandoned work finishes and lands harmlessly
  PXCredentialFetchResult after = manager->blockingFetchAuthToken(std::nullopt, "someone@example.com", kService);
  EXPECT_FALSE(after.timedOut);
  ASSERT_TRUE(after.passwordOrToken) << "the store that timed out was still made";
  EXPECT_EQ(after.passwordOrToken->value(), "late");
}

TEST_F(PasswordManagerConcurrencyTest, CompletionsRunOnTheManagersQueue) {
  auto manager = std::make_shared<PXPasswordManager>();
  std::promise<bool> onQueue;
  manager->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
      std::nullopt, "someone@example.com", kService, nullptr,
      [&](const PXCredentialFetchResult&) { onQueue.set_value(manager->queue().isCurrent()); });
  std::future<bool> answer = onQueue.get_future();
  // A completion that never ran would block get() for good, so the wait is limited first.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

}  // namespace
