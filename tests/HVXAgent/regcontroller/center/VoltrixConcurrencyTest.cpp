// The power-log functions called from several threads at once, with the service present: the
// first lookup races and every call still reaches the service.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "platform/instances/Instances.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace {

// Atomic because the counting function runs on eight threads at once; a plain int could lose
// increments.
std::atomic<int> gLogged{0};

bool wantsEverything(int32_t, const std::string&) { return true; }
void countEvent(int32_t, const std::string&, const hvx::ValueDictionary&, const void*) { ++gLogged; }

TEST(VoltrixConcurrency, FirstLookupsRaceAndEveryEventArrives) {
  std::shared_ptr<hvx::WeakLinkRegistry> registry = hvx::WeakLinkRegistry::shared();
  // The registry holds functions under one general pointer type, hence the cast. The signature
  // must match the one the caller converts back to.
  registry->registerSymbol("Voltrix", "VTShouldLogRegisteredEvent",
                           reinterpret_cast<hvx::WeakLinkedFunction>(&wantsEverything));
  registry->registerSymbol("Voltrix", "VTLogRegisteredEvent", reinterpret_cast<hvx::WeakLinkedFunction>(&countEvent));
  constexpr int kThreads = 8;
  constexpr int kEventsEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // No call is made before the threads start, so the first lookup of the symbols falls inside
    // them.
    threads.emplace_back([] {
      for (int i = 0; i < kEventsEach; ++i) {
        HVXVoltrixLogRegisteredEvent("HalvixHeartbeat", hvx::ValueDictionary{{"action", hvx::Value("x")}});
      }
    });
  }
  // All threads must have finished before the total is read: 8 times 200, or 1600 events.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(gLogged.load(), kThreads * kEventsEach);
  // Drops the shared registry's test functions so that later tests in the process do not reach
  // them.
  hvx::Instances::resetForTesting();
}

}  // namespace
