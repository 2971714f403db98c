#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefs/PreferenceStore.h"
#include "tests/platform/prefs/PrefsTestSupport.h"

namespace {

using platform::PreferenceStore;
using Freshness = platform::PreferenceStore::Freshness;

constexpr int kThreads = 4;
constexpr int kWritesPerThread = 20;

class PreferenceStoreConcurrencyTest : public ::testing::Test {
 protected:
  std::filesystem::path prefs() const { return temp_.path() / "prefs"; }
  prefs_test::TemporaryDirectory temp_;
};

// Writers on several threads of one store, and readers beside them: no write is lost and a
// reader only ever sees whole values.
TEST_F(PreferenceStoreConcurrencyTest, WritersOnSeveralThreadsLoseNothing) {
  auto store = PreferenceStore::open(prefs());
  ASSERT_NE(store, nullptr);
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (writing.load()) {
      for (const auto& [key, value] : store->allValues("com.vexlo.hvx", Freshness::CheckDisk)) {
        if (!value.as<int64_t>()) ++badReads;
      }
      store->valueForKey("com.vexlo.conference", "k0-0", Freshness::Cached);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const char* domain = t % 2 ? "com.vexlo.hvx" : "com.vexlo.conference";
      for (int i = 0; i < kWritesPerThread; ++i) {
        store->setValueForKey(domain, "k" + std::to_string(t) + "-" + std::to_string(i), hvx::Value(int64_t{i}));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  writing = false;
  reader.join();

  EXPECT_EQ(badReads.load(), 0);
  auto next = PreferenceStore::open(prefs());
  EXPECT_EQ(next->keyList("com.vexlo.hvx", Freshness::Cached).size(), size_t{kThreads / 2 * kWritesPerThread});
  EXPECT_EQ(next->keyList("com.vexlo.conference", Freshness::Cached).size(), size_t{kThreads / 2 * kWritesPerThread});
}

// Two stores over one directory stand for two processes (each its own cache and its own lock
// descriptor): their read-modify-writes of one domain do not overwrite each other.
TEST_F(PreferenceStoreConcurrencyTest, TwoProcessesWritingOneDomainLoseNothing) {
  auto first = PreferenceStore::open(prefs());
  auto second = PreferenceStore::open(prefs());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto writeAll = [](const std::shared_ptr<PreferenceStore>& store, const std::string& prefix) {
    for (int i = 0; i < kWritesPerThread; ++i) {
      store->setValueForKey("com.vexlo.hvx", prefix + std::to_string(i), hvx::Value(true));
    }
  };
  std::thread a(writeAll, first, "daemon-");
  std::thread b(writeAll, second, "hvxctl-");
  a.join();
  b.join();
  EXPECT_EQ(PreferenceStore::open(prefs())->keyList("com.vexlo.hvx", Freshness::Cached).size(),
            size_t{2 * kWritesPerThread});
}

}  // namespace
