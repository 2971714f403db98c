/*
 * Drives DeviceMaps directly, without a registry, over its two kinds of state: the push-token map
 * built from the accounts' device lists, and the device properties kept in a preference domain.
 * The tests change that state through one method and read it back through another. For the
 * properties they also list the keys of the domain, so a change made in memory alone would be
 * noticed. Each test gets its own maps, engine and temporary root, and TearDown uninstalls the
 * preference store so that its state does not reach the next test.
 */
#include "HVXAgent/accounts/DeviceMaps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/DevicePropertiesNames.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/devices/DevicesTestSupport.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/support/TemporaryDirectory.h"

namespace devices_test {
namespace {

using hvx::accounts::DeviceMaps;
using hvx::accounts::kDevicePropertiesDomain;
using hvx::accounts::kMaxDevicePropertiesEntries;
using Ids = std::vector<std::string>;

class DeviceMapsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ready()); }
  void TearDown() override { platform::SharedPreferenceStore::install(nullptr); }

  // Synchronizes the domain before listing its keys, so the result reflects the stored entries and
  // not what maps_ holds in memory.
  static Ids storedIDs() {
    QLSyncronizeDomainPreferences(kDevicePropertiesDomain);
    return QLCopyDomainKeyList(kDevicePropertiesDomain);
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  DeviceMaps maps_;
};

// A rebuild replaces the whole map: a device gone from every list is gone from the map.
TEST_F(DeviceMapsTest, ARebuildReplacesThePushTokenMap) {
  auto account = std::make_shared<hvx::testing::FakeAccount>();
  account->dependentRegistrationsValue = Value::Array{device(DeviceEntry().pushToken("t1").uniqueID("D1")),
                                                      device(DeviceEntry().pushToken("t2").uniqueID("D2"))};
  maps_.rebuildPushTokenMap({account});
  EXPECT_EQ(maps_.threadSafeDeviceIDForPushToken(token("t2")), std::optional<std::string>("D2"));

  account->dependentRegistrationsValue = Value::Array{device(DeviceEntry().pushToken("t1").uniqueID("D1"))};
  maps_.rebuildPushTokenMap({account});
  EXPECT_EQ(maps_.threadSafeDeviceIDForPushToken(token("t1")), std::optional<std::string>("D1"));
  EXPECT_EQ(maps_.threadSafeDeviceIDForPushToken(token("t2")), std::nullopt);
  maps_.rebuildPushTokenMap({});
  EXPECT_EQ(maps_.threadSafeDeviceIDForPushToken(token("t1")), std::nullopt);
}

// At the entry cap a known device may still change; a new one is refused and nothing is written.
TEST_F(DeviceMapsTest, TheEntryCapRefusesOnlyNewDevices) {
  for (size_t i = 0; i < kMaxDevicePropertiesEntries; ++i) {
    // Fills the store with D0 up to the cap minus one. Each set must succeed, or the refusal below
    // could have another cause than the cap.
    ASSERT_TRUE(maps_.setBTUUID(std::string("uuid"), "D" + std::to_string(i)));
  }
  EXPECT_FALSE(maps_.setBTUUID(std::string("uuid"), std::string("NEW")));
  EXPECT_FALSE(maps_.propertiesForDevice(std::string("NEW")));
  // Setting no identifier empties D0's entry but keeps its key, so no slot is freed and the stored
  // count stays at the cap.
  EXPECT_TRUE(maps_.setBTUUID(std::nullopt, std::string("D0")));
  EXPECT_EQ(maps_.propertiesForDevice(std::string("D0")), ValueDictionary());
  EXPECT_EQ(storedIDs().size(), kMaxDevicePropertiesEntries);
}

// What pruning and dropping remove is what the registry tells the clients: it is gone on disk too.
TEST_F(DeviceMapsTest, PruningAndDroppingGiveWhatTheyRemovedFromTheDisk) {
  for (const char* id : {"D1", "D2", "D3"}) ASSERT_TRUE(maps_.setBTUUID(std::string("u-") + id, std::string(id)));

  // The result names the removed devices, D1 and D3, and not the kept one.
  EXPECT_EQ(maps_.keepPropertiesOfDevices(Value::Array{device(DeviceEntry().uniqueID("D2"))}), (Ids{"D1", "D3"}));
  EXPECT_EQ(storedIDs(), (Ids{"D2"}));

  // A second instance has nothing in memory yet, so the map from device ID to identifier that it
  // returns comes from the domain.
  DeviceMaps reloaded;
  EXPECT_EQ(reloaded.loadProperties(), (std::map<std::string, std::string>{{"D2", "u-D2"}}));

  EXPECT_EQ(maps_.dropProperties(), (Ids{"D2"}));
  EXPECT_FALSE(maps_.properties()) << "no store until the next load or set";
  EXPECT_TRUE(storedIDs().empty());
  // The store is already dropped, so keeping no device has nothing left to remove and does not
  // report D2 a second time.
  EXPECT_EQ(maps_.keepPropertiesOfDevices(std::nullopt), Ids{});
}

}  // namespace
}  // namespace devices_test
