/*
 * Runs reloads on the test's thread while other threads read facts, add and remove observers, or
 * read the server bag. The main thread rewrites the file, reloads it, and repeats this kReloads
 * times; an atomic flag then ends the other threads before they are joined. Worker threads count
 * mismatches in atomics, and the main thread checks the totals after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

constexpr int kReloads = 50;

// Readers on other threads see either the old or the new facts, never a torn snapshot.
TEST(DeviceFactsConcurrency, ReadsWhileReloading) {
  hvx::test::TemporaryDirectory directory;
  const std::filesystem::path file = directory.path() / "device.plist";
  auto store = std::make_shared<platform::DeviceFactsStore>(file, [](std::string_view) {});
  PXDeviceSupport device(store);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Both flags are read from one snapshot. Taking a new snapshot for each flag could
        // straddle a reload and count a difference that is no tear.
        std::shared_ptr<const platform::DeviceFacts> facts = store->snapshot();
        // The file always sets both together.
        if (facts->flag(platform::DeviceFlag::supportsSMS) != facts->flag(platform::DeviceFlag::SIMInserted)) ++torn;
        (void)device.deviceInformationString();
      }
    });
  }
  for (int i = 0; i < kReloads; ++i) {
    // The two flags change together, on for even rounds and off for odd ones. They are both off in
    // the built-in facts too, so they are equal even before the first reload.
    const bool on = i % 2 == 0;
    ASSERT_TRUE(hvx::test::writeConfDictionary(file, {{"supportsSMS", on}, {"SIMInserted", on}}));
    store->reload();
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Change observers added and removed on other threads while reloads run: each hears whole
// before-and-after pairs, and none is called once its removal has returned and the reload that
// was running has finished.
TEST(DeviceFactsConcurrency, ObserversComeAndGoWhileReloading) {
  hvx::test::TemporaryDirectory directory;
  const std::filesystem::path file = directory.path() / "device.plist";
  auto store = std::make_shared<platform::DeviceFactsStore>(file, [](std::string_view) {});

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> churners;
  for (int i = 0; i < 3; ++i) {
    churners.emplace_back([&] {
      while (!done.load()) {
        const platform::DeviceFactsStore::ObserverID id =
            store->addChangeObserver([&torn](const platform::DeviceFacts& before, const platform::DeviceFacts& after) {
              // The file flips this one flag at each reload, so a true change has different values
              // before and after. Equal values would mean a pair mixed from different reloads.
              if (before.flag(platform::DeviceFlag::supportsSMS) == after.flag(platform::DeviceFlag::supportsSMS)) ++torn;
            });
        store->removeChangeObserver(id);
      }
    });
  }
  std::atomic<int> heard{0};
  const platform::DeviceFactsStore::ObserverID kept =
      store->addChangeObserver([&heard](const platform::DeviceFacts&, const platform::DeviceFacts&) { ++heard; });
  // Round 0 turns the flag on from its built-in off, and each later round flips it, so all 50
  // reloads are changes and the kept observer hears 50.
  for (int i = 0; i < kReloads; ++i) {
    ASSERT_TRUE(hvx::test::writeConfDictionary(file, {{"supportsSMS", i % 2 == 0}}));
    store->reload();
  }
  store->removeChangeObserver(kept);
  // The last round, 49, left the flag off, and 50 is even, so this turns it on. That is a real
  // change which the removed observer would have heard, so a count still at 50 proves the removal.
  ASSERT_TRUE(hvx::test::writeConfDictionary(file, {{"supportsSMS", kReloads % 2 == 0}}));
  store->reload();
  done = true;
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(heard.load(), kReloads);
}

TEST(ServerBagConcurrency, ReadsWhileReloading) {
  hvx::test::TemporaryDirectory directory;
  const std::filesystem::path file = directory.path() / "server-bag.plist";
  std::atomic<int> announcements{0};
  auto bag = std::make_shared<HVXServerBag>(0, file, [&](const std::shared_ptr<HVXServerBag>&) { ++announcements; });
  // Loading succeeds although no file exists yet, and it announces once; this is the extra one in
  // the final count of 51.
  ASSERT_TRUE(bag->forceBagLoad());

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)bag->int64ForKey("vc-registration-hbi");
        (void)bag->urlWithKey("id-register");
      }
    });
  }
  for (int i = 0; i < kReloads; ++i) {
    // The value rises by one each round, from 600 to 649, so each load brings something new and
    // the last read shows whether the final load took effect.
    ASSERT_TRUE(hvx::test::writeConfDictionary(file, {{"vc-registration-hbi", int64_t{600 + i}}}));
    ASSERT_TRUE(bag->forceBagLoad());
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(announcements.load(), kReloads + 1);
  EXPECT_EQ(bag->int64ForKey("vc-registration-hbi"), 600 + kReloads - 1);
}

}  // namespace
