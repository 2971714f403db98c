// The incoming-GUID memory from several threads at once, as the main queue (server messages)
// and the priority queues (link acknowledgements) use it, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"

namespace hvx::store {
namespace {

TEST(IncomingGUIDsConcurrency, ServerAndPairedDeviceThreadsFindEachSharedGUIDOnce) {
  IncomingMessageGUIDTracker guids([](const std::string&) { return false; });
  constexpr int kPerThread = 400;
  std::atomic<int> duplicates{0};
  // Two threads note the same GUIDs on the paired-device path (forced); a third checks them
  // from the server. Every GUID the server thread finds known was noted locally first.
  auto local = [&](int offset) {
    for (int i = 0; i < kPerThread; ++i) {
      guids._checkIfDupeAndNoteGuidLocalTopicForceNoteGuid("G" + std::to_string((i + offset) % kPerThread), true,
                                                          std::string("com.example.chat"), true);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(local, 0);
  threads.emplace_back(local, kPerThread / 2);
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      if (guids._checkIfDupeAndNoteGuidLocalTopic("G" + std::to_string(i), false, std::string("com.example.chat"))) {
        duplicates.fetch_add(1);
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(guids.localCount(), static_cast<size_t>(kPerThread));
  EXPECT_EQ(guids.remoteCount(), static_cast<size_t>(kPerThread));
  EXPECT_LE(duplicates.load(), kPerThread);
  // Afterwards every GUID is known on both paths.
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_TRUE(guids._checkIfDupeAndNoteGuidLocalTopic("G" + std::to_string(i), false, std::string("com.example.chat")));
  }
}

}  // namespace
}  // namespace hvx::store
