#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/notify/NotifyStateDirectory.h"
#include "platform/notify/SystemNotify.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Posts from several threads (each its own instance, as separate processes would be) are
// counted without loss: every read-modify-write holds the directory's lock.
TEST(NotifyConcurrency, PostsFromManyWritersAreNeverLost) {
  platform::ProductionEngine engine;
  hvx::test::TemporaryRoot root;
  const auto directory = root.run() / "notify";
  auto watcher = platform::SystemNotify::create(directory);
  std::atomic<int> heard{0};
  ASSERT_NE(watcher->registerDispatch("com.example.busy", platform::Queue::main(),
                                      [&](platform::SystemNotify::Token) { heard.fetch_add(1); }),
            platform::SystemNotify::kInvalidToken);

  constexpr int kThreads = 4;
  constexpr int kPosts = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&directory] {
      auto notify = platform::SystemNotify::create(directory);
      for (int i = 0; i < kPosts; ++i) notify->post("com.example.busy");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(platform::NotifyStateDirectory(directory).read("com.example.busy").generation,
            static_cast<uint64_t>(kThreads * kPosts));
  // Posts coalesce, but the last one is always heard.
  EXPECT_TRUE(engine.runUntil([&] { return heard.load() > 0; }, 10.0));
}

// A reader never finds the name missing or going back while posts replace its file: each
// replacement swaps the whole new record in under the name.
TEST(NotifyConcurrency, ReadersAlwaysFindAWholeRecordWhilePostsReplaceIt) {
  hvx::test::TemporaryRoot root;
  const platform::NotifyStateDirectory directory(root.run() / "notify");
  ASSERT_TRUE(directory.setState("com.example.read", 3));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    uint64_t last = 0;
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      const platform::NotifyRecord record = directory.read("com.example.read");
      if (record.state != 3 || record.generation < last) bad.fetch_add(1);
      last = record.generation;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(directory.bumpGeneration("com.example.read"));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(directory.read("com.example.read").generation, 200u);
}

}  // namespace
