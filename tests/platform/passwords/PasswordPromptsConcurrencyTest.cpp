// Prompts added, answered and cancelled from several threads at once, then the shutdown's
// cancel: every completion runs exactly once, on the manager's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/passwords/PXPasswordManager.h"
#include "platform/passwords/PasswordPrompts.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/platform/passwords/PasswordManagerFixture.h"

namespace {

class PasswordPromptsConcurrencyTest : public PasswordManagerFixture {
 protected:
  platform::ProductionEngine engine_;
};

TEST_F(PasswordPromptsConcurrencyTest, EveryPromptEndsOnceWhoeverEndsIt) {
  auto manager = std::make_shared<PXPasswordManager>();
  constexpr int kThreads = 4;
  constexpr int kPromptsPerThread = 25;
  // Value-initialised to zero. Atomics cannot be moved, so the vector is sized once; 4 * 25 gives
  // 100 counters.
  std::vector<std::atomic<int>> calls(kThreads * kPromptsPerThread);
  std::atomic<int> offQueue{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPromptsPerThread; ++i) {
        // Gives each prompt its own counter across the threads: thread 2 at step 3 takes 2 * 25 +
        // 3 = 53.
        const int index = t * kPromptsPerThread + i;
        manager->requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
            "user" + std::to_string(index) + "@example.com", "Qalmo", false, false, true, nullptr,
            [&, index](const PXCredentialRequestResult&) {
              if (!manager->queue().isCurrent()) ++offQueue;
              ++calls[index];
            });
        // Each thread ends whatever is pending: answer or cancel, racing the others.
        for (const PasswordPrompts::Pending& pending : manager->prompts()->pending()) {
          // Several threads can see the same prompt as pending, so both results are ignored: the
          // loser of a race has nothing left to end. The first step, i = 0, cancels and the next
          // one answers.
          if (i % 2) {
            manager->prompts()->answer(pending.promptID, hvx::SensitiveString("pw"));
          } else {
            manager->prompts()->cancel(pending.promptID);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Comes after the joins, so that no thread can add a prompt behind this last cancel.
  manager->prompts()->cancelAllAndWait();
  // Sends an empty block through the queue so that completions posted by earlier answers and
  // cancels run before the counts are read.
  manager->queue().sync([] {});
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  EXPECT_EQ(offQueue.load(), 0);
}

}  // namespace
