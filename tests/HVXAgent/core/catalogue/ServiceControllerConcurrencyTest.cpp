/*
 * Stress test for using the registry from several threads: blocks on three priority queues read it
 * while the test's own thread changes the sub-services of one service. The readers use the topic,
 * identifier and name lookups, the topic list, the ad-hoc list and the device map. Lookup results
 * are not checked, since what a reader finds depends on timing. The test asks that all blocks
 * finish; a data race may show as a crash or in a thread checker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/core/catalogue/CatalogueFixture.h"

namespace catalogue_test {
namespace {

constexpr const char* kSuper = "com.example.super";
constexpr int kReadsPerBlock = 200;
constexpr int kBlocksPerQueue = 8;
constexpr int kUpdates = 40;

class ServiceControllerThreads : public CatalogueFixture {
 protected:
  platform::ProductionEngine engine_;
};

// The priority queues look services up, walk the lists and build ad-hoc lists while the main
// thread loads and unloads sub-services.
TEST_F(ServiceControllerThreads, LookupsFromThePriorityQueuesWhileSubServicesChange) {
  writeDefinition("01-multiplex.plist", definition(kMultiplex, "com.vexlo.multiplex.topic"));
  writeDefinition("02-super.plist", definition("com.example.super", kSuper, {{key(HVXServicePropertyAdHocServiceType), Value(2)}}));
  pairing_->setPairedDevices({"dev-1", "dev-2"}, "dev-1");
  auto registry = start();
  auto queues = hvx::core::HVXDaemonPriorityQueueController::shared();

  std::atomic<int> found{0};
  std::atomic<int> finished{0};
  for (int block = 0; block < kBlocksPerQueue; ++block) {
    for (int priority : {100, 200, 300}) {
      // registry is captured by value and so stays alive in each block, but the counters are
      // captured by reference, so the queues must be drained before the test returns.
      queues->performBlockWithPriorityPriority(
          [&, registry] {
            for (int i = 0; i < kReadsPerBlock; ++i) {
              if (registry->serviceWithPushTopic("COM.EXAMPLE.SUB." + std::to_string(i % 4))) found.fetch_add(1);
              registry->serviceWithIdentifier("com.example.sub.1");
              registry->serviceWithName("com.example.sub.2");
              registry->allServicesStrings();
              if (auto multiplex = registry->serviceWithIdentifier(kMultiplex)) multiplex->adHocServices();
              registry->deviceIDToSubServicesMap();
            }
            finished.fetch_add(1);
          },
          priority);
    }
  }

  for (int update = 0; update < kUpdates; ++update) {
    std::vector<std::string> names;
    // The list grows from one name to four and starts over: update 2 gives sub.0, sub.1 and sub.2.
    // Every fifth update passes an empty list instead, and the device alternates, so update 4 does
    // this for dev-2 and update 9 for dev-1.
    for (int i = 0; i <= update % 4; ++i) names.push_back("com.example.sub." + std::to_string(i));
    registry->updateSubServicesForServiceDeviceUniqueID(update % 5 == 4 ? std::vector<std::string>{} : names, kSuper,
                                                        update % 2 ? "dev-1" : "dev-2");
  }

  // Drain each queue: a synchronous block runs after every block posted before it.
  for (int priority : {100, 200, 300}) queues->performBlockSYNCHRONOUSLYWithPriorityPriority([] {}, priority);
  EXPECT_EQ(finished.load(), 3 * kBlocksPerQueue);
}

}  // namespace
}  // namespace catalogue_test
