/*
 * Runs three reader threads against one writer on a single repository and counts the snapshots
 * that no finished change could have left. The readers loop until the writer sets a shared flag
 * after its last round. The main thread joins the writer, then the readers, and only then looks at
 * the atomic counter they share. A last successful save then brings storage level with memory, so
 * that the two can be compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDeviceRepository.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"

namespace {

using hvx::pairing::HVXPairedDeviceRepository;
using hvx::pairing::PairedDeviceRef;

constexpr int kTransactions = 300;

// Readers on three threads while a fourth adds, activates, updates and removes devices, some of
// the saves failing. Every snapshot a reader takes must be one the writer could have left: at
// most one active record and no identifier twice.
TEST(PairedDeviceRepositoryConcurrencyTest, ReadersSeeWholeTransactionsOnly) {
  auto persister = std::make_shared<pairing_test::MemoryPersister>();
  HVXPairedDeviceRepository repository(persister);
  ASSERT_TRUE(repository.addPairedDeviceWithCBUUID("B-0"));

  std::atomic<bool> done{false};
  std::atomic<int> brokenSnapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        std::vector<PairedDeviceRef> all = repository.allPairedDevices();
        int active = 0;
        std::vector<std::string> seen;
        for (const PairedDeviceRef& device : all) {
          active += device->isActive() ? 1 : 0;
          for (const std::string& other : seen) {
            if (other == device->cbuuid()) brokenSnapshots.fetch_add(1);
          }
          seen.push_back(*device->cbuuid());
        }
        if (active > 1) brokenSnapshots.fetch_add(1);
        // Each reader adds a different lookup to its loop, so other read paths also run against
        // the writer; the results are not needed.
        switch (r) {
          case 0: repository.activePairedDevice(); break;
          case 1: repository.pairedDeviceWithCBUUID(kHVXDefaultPairedDeviceID); break;
          default: repository.description(); break;
        }
      }
    });
  }

  std::thread writer([&] {
    for (int i = 0; i < kTransactions; ++i) {
      const std::string cbuuid = "B-" + std::to_string(i % 5);
      // Rounds 3, 10, 17 and so on fail every save they attempt, until the next round sets the
      // flag again.
      persister->failSaves = (i % 7 == 3);
      repository.addPairedDeviceWithCBUUID(cbuuid);
      repository.activatePairedDeviceWithCBUUID(cbuuid);
      repository.updatePairedDeviceWithCBUUIDCapabilityFlags(cbuuid, static_cast<uint64_t>(i));
      if (i % 4 == 0) repository.deactivatePairedDevices();
      // The removed device is never the one just activated: round 3 activates B-3 and removes B-0,
      // since (3 + 2) % 5 is 0.
      if (i % 3 == 0) repository.removePairedDeviceWithCBUUID("B-" + std::to_string((i + 2) % 5));
    }
    persister->failSaves = false;
    done.store(true);
  });
  writer.join();
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(brokenSnapshots.load(), 0);
  ASSERT_TRUE(repository.addPairedDeviceWithCBUUID("B-LAST"));
  EXPECT_EQ(pairing_test::identifiers(persister->stored), pairing_test::identifiers(repository.allPairedDevices()))
      << "after the last saved change, storage holds what memory holds";
}

}  // namespace
