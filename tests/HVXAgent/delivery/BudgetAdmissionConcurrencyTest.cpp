// Traffic notes and admission questions from the three priority queues and the main queue at
// once, on real threads, with the usage-budget service answering, revoking and signalling on its
// own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"
#include "HVXAgent/delivery/budget/HVXTrafficMonitor.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "tests/support/ScriptedCadenz.h"

namespace hvx::delivery {
namespace {

constexpr int kRounds = 200;
// Far below the 800 outgoing notes that four queues make in 200 rounds each, so the limit is
// crossed while the queues are still competing for it.
constexpr int64_t kBudget = 50;

// The count is atomic because the test body reads it while waiting for calls that may come from
// another thread.
class CountingDelegate final : public HVXCadenzInterfaceDelegate {
 public:
  void cadenzInterfaceResourceAvailabilityChangedForIdentifiers(::HVXCadenzInterface&,
                                                               const std::vector<std::string>&) override {
    ++calls;
  }
  std::atomic<int> calls{0};
};

TEST(BudgetAdmissionConcurrency, NotesAndQuestionsFromEveryQueueAtOnce) {
  platform::ProductionEngine engine;
  {
    auto cadenz = std::make_shared<test::ScriptedCadenz>();
    cadenz->registerInProcess();
    // Three kinds of answer keep different paths busy: a grant with a validity, which can be
    // cached, a grant without one, which is asked for anew each time, and a refusal. The list
    // "cached" has no entry of its own and gets the default.
    cadenz->setDefaultAnswer({1, Value(int64_t{3600}), {}});
    cadenz->setAnswerForValues({"uncached"}, {1, std::nullopt, {}});
    cadenz->setAnswerForValues({"refused"}, {0, std::nullopt, {}});

    std::shared_ptr<HVXTrafficMonitor> monitor =
        HVXTrafficMonitor::create([](const std::string& key) -> std::optional<Value> {
          if (key == "peer-message-budget-daily-shared") return Value(kBudget);
          return std::nullopt;
        });
    std::shared_ptr<HVXCadenzInterface> admission = HVXCadenzInterface::create();
    auto delegate = std::make_shared<CountingDelegate>();
    admission->setDelegate(delegate);

    std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
    ASSERT_TRUE(queues);
    std::vector<platform::Queue> all{queues->queueForPriority(100), queues->queueForPriority(200),
                                     queues->queueForPriority(300), platform::Queue::main()};

    std::atomic<int> allowed{0};
    std::atomic<int> answers{0};
    std::atomic<int> wrongQueue{0};
    std::atomic<int> doneQueues{0};
    const int questionsPerQueue = kRounds * 3;
    for (size_t index = 0; index < all.size(); ++index) {
      const platform::Queue queue = all[index];
      // The first three indexes map to priorities 100, 200 and 300, matching the queues above; the
      // main queue, at index 3, asks at 200.
      const int64_t priority = index < 3 ? 100 * static_cast<int64_t>(index + 1) : 200;
      // The monitor and the interface are captured as shared pointers, but the counters by
      // reference. The test must therefore not leave this scope before every block and every
      // completion has run.
      queue.async([=, &allowed, &answers, &wrongQueue, &doneQueues] {
        for (int round = 0; round < kRounds; ++round) {
          if (monitor->noteOutgoingMessageForServiceServiceTypeRequestor("shared", 2, "client")) ++allowed;
          monitor->noteQueryForServiceRequestor("q" + std::to_string(index), "client");
          monitor->noteIncomingMessageForService("shared");
          for (const char* list : {"cached", "uncached", "refused"}) {
            admission->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
                {list}, priority, "race", queue, [queue, &answers, &wrongQueue](bool) {
                  // Completions may arrive long after the round that asked, so the queue is
                  // captured by value and checked at the moment of the call.
                  if (!queue.isCurrent()) ++wrongQueue;
                  ++answers;
                });
          }
          if (round % 50 == 0) {
            // Runs in rounds 0, 50, 100 and 150, setting the flag to true, false, true and false,
            // so that it changes while questions read it.
            admission->setInitialSyncInProgress(round % 100 == 0);
            if (index == 3) monitor->logState();
          }
        }
        ++doneQueues;
      });
    }
    // Revocations empty the cache while grants are being stored, and each resource signal has to
    // reach the delegate, which is why 20 calls are awaited below.
    for (int i = 0; i < 20; ++i) {
      cadenz->fireRevocation(Value("revoked"));
      cadenz->fireResourceAvailability(Value("resources"));
    }
    admission->clearAdmissionCheckCache();

    const int expectedAnswers = questionsPerQueue * static_cast<int>(all.size());
    // Both conditions are needed: a queue can finish its loop while answers are still on their
    // way. The expected number is 200 rounds x 3 lists x 4 queues = 2400.
    ASSERT_TRUE(engine.runUntil([&] { return doneQueues.load() == 4 && answers.load() == expectedAnswers; }, 30));
    cadenz->drain();
    ASSERT_TRUE(engine.runUntil([&] { return delegate->calls.load() == 20; }, 30));

    EXPECT_EQ(wrongQueue.load(), 0);
    // Exactly 50, neither fewer nor more: checking the budget and counting the message must be one
    // step, or two queues could both take the last place.
    EXPECT_EQ(allowed.load(), kBudget);
    // Refused messages are counted as well, so the total is 200 x 4 = 800 and not the 50 that were
    // allowed.
    EXPECT_EQ(monitor->countForKeyActionType("shared", "outgoing-messages"), uint64_t{kRounds * 4});
    EXPECT_EQ(monitor->countForKeyActionType("shared", "incoming-messages"), uint64_t{kRounds * 4});
    EXPECT_EQ(monitor->countForKeyActionType("global-2", "global-2"), uint64_t{kRounds * 4});
    // Each queue notes queries under its own key, so this one holds only the 200 made by the main
    // queue.
    EXPECT_EQ(monitor->countForKeyActionType("q3", "queries"), uint64_t{kRounds});

    // Nothing of the service's may run once the objects are gone.
    admission.reset();
    monitor.reset();
  }
  // Comes after the inner scope has released its own pointers and while the engine still exists.
  Instances::resetForTesting();
}

}  // namespace
}  // namespace hvx::delivery
