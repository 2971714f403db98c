#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/HVXAgent/accounts/device/CurrentDeviceTestSupport.h"

namespace {

using current_device_test::CurrentDeviceEnvironment;

constexpr int kReaders = 4;

// Readers on several threads, while another thread regenerates, always get a whole identifier:
// the first one or one that a regeneration made.
TEST(CurrentDeviceConcurrencyTest, ReadersDuringRegenerationSeeWholeIdentifiers) {
  CurrentDeviceEnvironment env;
  auto& device = env.device();
  std::set<std::string> made = {*device.deviceIdentifier()};
  std::mutex madeMutex;
  std::atomic<bool> done{false};
  std::vector<std::vector<std::string>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // Bounded whatever the writer does.
      for (int i = 0; i < 100000 && !done.load(); ++i) {
        std::optional<std::string> identifier = device.deviceIdentifier();
        seen[r].push_back(identifier ? *identifier : std::string());
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      device.regenerateDeviceIdentifier();
      std::lock_guard<std::mutex> guard(madeMutex);
      made.insert(*device.deviceIdentifier());
    }
    done.store(true);
  });
  writer.join();
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(made.size(), 41u);
  for (const std::vector<std::string>& values : seen) {
    for (const std::string& value : values) ASSERT_TRUE(made.count(value)) << "read '" << value << "'";
  }
  EXPECT_EQ(env.storedIdentifier(), device.deviceIdentifier());
}

// Callers racing on an identifier the store could not give at creation make one new identifier
// between them, once the store answers "not found".
TEST(CurrentDeviceConcurrencyTest, RacingCallersMakeOneIdentifier) {
  CurrentDeviceEnvironment env;
  env.store().setUpgrading(true);
  auto& device = env.device();
  env.store().setUpgrading(false);
  std::atomic<int> waiting{kReaders};
  std::vector<std::optional<std::string>> answers(kReaders);
  std::vector<std::thread> callers;
  for (int c = 0; c < kReaders; ++c) {
    callers.emplace_back([&, c] {
      waiting.fetch_sub(1);
      for (int spin = 0; spin < 1000000 && waiting.load() > 0; ++spin) std::this_thread::yield();
      answers[c] = device.deviceIdentifier();
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(answers[0]);
  for (const std::optional<std::string>& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(env.loggedCount("No unique ID found - generating new one"), 1u);
  EXPECT_EQ(env.storedIdentifier(), answers[0]);
}

}  // namespace
