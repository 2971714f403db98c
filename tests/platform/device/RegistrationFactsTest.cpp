// What the registration machinery reads of the device facts besides PXDeviceSupport: the
// carrier's entitlements, the network policy, and the device-name watch.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceFactsStore.h"
#include "platform/device/DeviceNameWatch.h"
#include "platform/device/PXEntitlementSupport.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::DeviceFactsStore;

class RegistrationFactsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return directory_.path() / "device.plist"; }
  // The file is written before the store is built, so the store's first load sees it. A failed
  // write is reported with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
  // returns a value.
  std::shared_ptr<DeviceFactsStore> storeWith(const hvx::ValueDictionary& facts) {
    EXPECT_TRUE(hvx::test::writeConfDictionary(file(), facts));
    return std::make_shared<DeviceFactsStore>(file(), [](std::string_view) {});
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory directory_;
};

TEST_F(RegistrationFactsTest, EntitlementsAndNetworkPolicyComeFromTheFacts) {
  // registrationState is compared as a whole dictionary, so a row without a telephone number also
  // checks that the number's key is absent. The permission is expected as the integer 1 or 0, not
  // as a boolean.
  struct Case {
    const char* name;
    hvx::ValueDictionary file;
    hvx::ValueDictionary registrationState;
    bool pelluxNonWiFiEntitled;
    bool allowAnyNetwork;
    bool wiFiActiveAndReachable;
  };
  // Wi-Fi counts as reachable when it is usable and its quality is above 0: quality 1 gives true,
  // quality 0 gives false, and isWiFiUsable set to false gives false with no quality in the file.
  const Case cases[] = {
      {"built in", {}, {{"PXCTRegistrationStatusCanRegisterKey", int64_t{1}}}, false, false, true},
      {"cannot register, with a number",
       {{"registrationStateCanRegister", false}, {"telephoneNumber", "+15555550100"}},
       {{"PXCTRegistrationStatusCanRegisterKey", int64_t{0}},
        {"PXCTRegistrationStatusPhoneNumberKey", "+15555550100"}},
       false, false, true},
      {"entitled off Wi-Fi, any network",
       {{"pelluxNonWiFiEntitled", true}, {"allowAnyNetwork", true}},
       {{"PXCTRegistrationStatusCanRegisterKey", int64_t{1}}},
       true, true, true},
      // Reachable Wi-Fi follows the Wi-Fi facts, never a fact of its own that could disagree.
      {"no usable Wi-Fi", {{"isWiFiUsable", false}}, {{"PXCTRegistrationStatusCanRegisterKey", int64_t{1}}}, false,
       false, false},
      {"usable Wi-Fi of no quality", {{"wiFiLinkQuality", int64_t{0}}},
       {{"PXCTRegistrationStatusCanRegisterKey", int64_t{1}}}, false, false, false},
      {"a poor Wi-Fi still reaches", {{"wiFiLinkQuality", int64_t{1}}},
       {{"PXCTRegistrationStatusCanRegisterKey", int64_t{1}}}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file and gets a new store, so no fact carries over from the row
    // before.
    std::shared_ptr<DeviceFactsStore> store = storeWith(c.file);
    PXEntitlementSupport entitlements(store);
    PXNetworkSupport network(store);
    EXPECT_EQ(entitlements.registrationState(), c.registrationState);
    EXPECT_EQ(entitlements.pelluxNonWiFiEntitled(), c.pelluxNonWiFiEntitled);
    EXPECT_EQ(network.allowAnyNetwork(), c.allowAnyNetwork);
    EXPECT_EQ(network.wiFiActiveAndReachable(), c.wiFiActiveAndReachable);
  }
}

// A reload that changes the device name calls back on the main queue, once; other changes and
// a watch that has gone call nothing.
TEST_F(RegistrationFactsTest, TheNameWatchHearsRenamesOnTheMainQueue) {
  std::shared_ptr<DeviceFactsStore> store = storeWith({{"deviceName", "first"}});
  // Declared before the watch, whose callback holds a reference to it, so that it outlives the
  // watch.
  int calls = 0;
  std::unique_ptr<platform::DeviceNameWatch> watch =
      platform::DeviceNameWatch::start("com.example.watch", store, [&calls] {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        ++calls;
      });
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->name(), "com.example.watch");

  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), {{"deviceName", "second"}}));
  ASSERT_TRUE(store->reload().loaded);
  EXPECT_EQ(calls, 0) << "the call waits for the main queue";
  // The reload only queues the callback; running the engine delivers it, which takes the count
  // from 0 to 1.
  engine_.runReady();
  EXPECT_EQ(calls, 1);

  // The name is written again because a file replaces the earlier facts as a whole. Left out, it
  // would fall back to the built-in name and could count as a rename.
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), {{"deviceName", "second"}, {"SIMInserted", true}}));
  ASSERT_TRUE(store->reload().loaded);
  engine_.runReady();
  EXPECT_EQ(calls, 1) << "the name did not change";

  // The order matters here. The reload queues the call for "third", then the watch is destroyed,
  // and only then does the queue run. Destroying the watch before the reload would not test a call
  // already under way.
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), {{"deviceName", "third"}}));
  ASSERT_TRUE(store->reload().loaded);
  watch.reset();
  engine_.runReady();
  EXPECT_EQ(calls, 1) << "a watch that has gone calls nothing, even for a rename posted before";

  // Without a store there is nothing to watch, and start() returns a null pointer.
  EXPECT_FALSE(platform::DeviceNameWatch::start("com.example.watch", nullptr, [] {}));
}

}  // namespace
