/*
 * Checks the device facts from file to reader: a store loads the property list, and the device and
 * network objects answer from that shared store. A reload compares the new facts with those in use
 * and posts a notification name for the changes that matter, which the fixture collects in order.
 * Two parameter tables cover the built-in values and the effect of single changes. The remaining
 * tests cover a removed or broken file, the information text and the fast dormancy tokens.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::DeviceFactsStore;

// A store over a file in a temporary directory, recording what it posts.
class DeviceFactsFixture : public ::testing::Test {
 protected:
  // Nothing exists at this path until a test writes it, so a store made before that starts from
  // the built-in facts.
  std::filesystem::path file() const { return directory_.path() / "device.plist"; }

  std::shared_ptr<DeviceFactsStore> makeStore() {
    // The callback writes into the fixture, so a store must not post after the fixture is gone.
    // The name arrives as a view and is copied into a string of its own.
    return std::make_shared<DeviceFactsStore>(file(), [this](std::string_view name) { posted_.emplace_back(name); });
  }

  hvx::test::TemporaryDirectory directory_;
  std::vector<std::string> posted_;
};

// One fact and its expected value. Facts that are not booleans are reduced to one in the reader,
// for instance whether a telephone number is present.
struct BuiltInCase {
  const char* fact;
  std::function<bool(const PXDeviceSupport&, const QLMobileNetworkManager&)> read;
  bool expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the type. It makes a failure show the name of the fact instead of raw bytes.
void PrintTo(const BuiltInCase& c, std::ostream* os) { *os << c.fact; }

// Combines the file fixture with a table row, while the plain tests below use the fixture alone.
class BuiltInFacts : public DeviceFactsFixture, public ::testing::WithParamInterface<BuiltInCase> {};

// Without conf/device.plist the device is a Linux host that registers accounts but has no SIM,
// no SMS and no telephony.
TEST_P(BuiltInFacts, DescribeAHostWithoutTelephony) {
  // Both objects read the same store, so a row can take its fact from either.
  std::shared_ptr<DeviceFactsStore> store = makeStore();
  PXDeviceSupport device(store);
  QLMobileNetworkManager network(store);
  EXPECT_EQ(GetParam().read(device, network), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, BuiltInFacts,
    ::testing::Values(
        BuiltInCase{"registrationSupported", [](auto& d, auto&) { return d.registrationSupported(); }, true},
        BuiltInCase{"supportsSMSIdentification", [](auto& d, auto&) { return d.supportsSMSIdentification(); }, false},
        BuiltInCase{"supportsVexloIDIdentification", [](auto& d, auto&) { return d.supportsVexloIDIdentification(); },
                    true},
        BuiltInCase{"supportsSMS", [](auto& d, auto&) { return d.supportsSMS(); }, false},
        BuiltInCase{"SIMInserted", [](auto& d, auto&) { return d.SIMInserted(); }, false},
        BuiltInCase{"isTelephonyDevice", [](auto& d, auto&) { return d.isTelephonyDevice(); }, false},
        BuiltInCase{"supportsHandoff", [](auto& d, auto&) { return d.supportsHandoff(); }, true},
        BuiltInCase{"qalmoSupported", [](auto& d, auto&) { return d.qalmoSupported(); }, true},
        BuiltInCase{"qalmoBlocked", [](auto& d, auto&) { return d.qalmoBlocked(); }, false},
        BuiltInCase{"pelluxSupported", [](auto& d, auto&) { return d.pelluxSupported(); }, true},
        BuiltInCase{"callingBlocked", [](auto& d, auto&) { return d.callingBlocked(); }, false},
        BuiltInCase{"isInMultiUserMode", [](auto& d, auto&) { return d.isInMultiUserMode(); }, false},
        BuiltInCase{"no telephone number", [](auto& d, auto&) { return d.telephoneNumber().has_value(); }, false},
        BuiltInCase{"a device name", [](auto& d, auto&) { return !d.deviceName().empty(); }, true},
        BuiltInCase{"deviceType 3", [](auto& d, auto&) { return d.deviceType() == 3; }, true},
        BuiltInCase{"requiresSIMInserted", [](auto&, auto& n) { return n.requiresSIMInserted(); }, false},
        BuiltInCase{"isAirplaneModeEnabled", [](auto&, auto& n) { return n.isAirplaneModeEnabled(); }, false},
        BuiltInCase{"isWiFiUsable", [](auto&, auto& n) { return n.isWiFiUsable(); }, true},
        BuiltInCase{"no radio technology", [](auto& d, auto&) { return d.radioTechnology().has_value(); }, false}));

// One file to load and its expected effect. The list in posted is exact: names, order and number
// must all match, and an empty list means that the reload succeeds without posting.
struct ReloadCase {
  const char* name;
  hvx::ValueDictionary file;
  std::vector<std::string> posted;
  std::function<bool(const PXDeviceSupport&, const QLMobileNetworkManager&)> check;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class FactsAfterReload : public DeviceFactsFixture, public ::testing::WithParamInterface<ReloadCase> {};

// Starting from the built-in facts, a reload of the file posts one notification per kind of
// change, in a fixed order, and the reads answer the new facts.
TEST_P(FactsAfterReload, PostWhatChanged) {
  // Made before the file is written, so the reload compares the file with the built-in facts. Made
  // afterwards, the store would already hold the new facts and post nothing.
  std::shared_ptr<DeviceFactsStore> store = makeStore();
  PXDeviceSupport device(store);
  QLMobileNetworkManager network(store);
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), GetParam().file));

  // Reloads through the device object, but the result lands in the shared store, so the network
  // object sees the new facts as well.
  DeviceFactsStore::ReloadResult result = device._updateCapabilities();

  EXPECT_TRUE(result.loaded) << result.reason;
  EXPECT_EQ(posted_, GetParam().posted);
  EXPECT_TRUE(GetParam().check(device, network));
}

// A single key can post more than one name: a new telephone number posts both registration names,
// and an inserted SIM puts its own name before those two. Keys that a file leaves out keep their
// built-in values, so each row changes only what it lists.
INSTANTIATE_TEST_SUITE_P(
    Changes, FactsAfterReload,
    ::testing::Values(
        ReloadCase{"same as built in", {{"registrationSupported", true}}, {}, [](auto& d, auto&) {
                     // The file repeats a built-in value, so it loads but leaves no difference to
                     // post.
                     return d.registrationSupported();
                   }},
        ReloadCase{"sms identification",
                   {{"supportsSMSIdentification", true}},
                   {"PelluxDeviceRegistrationCapabilityChangedNotification",
                    "PelluxDeviceCapabilityChangedNotification"},
                   [](auto& d, auto&) { return d.supportsSMSIdentification(); }},
        ReloadCase{"messaging blocked",
                   {{"qalmoBlocked", true}},
                   {"PelluxDeviceRestictionsChangedNotification"},
                   [](auto& d, auto&) { return d.qalmoBlocked() && d.qalmoSupported(); }},
        ReloadCase{"calling unsupported",
                   {{"pelluxSupported", false}},
                   {"PelluxDeviceCapabilityChangedNotification"},
                   [](auto& d, auto&) { return !d.pelluxSupported(); }},
        ReloadCase{"sim inserted with a number",
                   {{"SIMInserted", true}, {"telephoneNumber", "+15555550100"}},
                   {"PelluxDeviceSIMInsertedNotification", "PelluxDeviceRegistrationStateChangedNotification",
                    "PXCTRegistrationStatusChangedNotification"},
                   [](auto& d, auto&) { return d.SIMInserted() && d.telephoneNumber() == "+15555550100"; }},
        ReloadCase{"number only",
                   {{"telephoneNumber", "+15555550101"}},
                   {"PelluxDeviceRegistrationStateChangedNotification", "PXCTRegistrationStatusChangedNotification"},
                   [](auto& d, auto&) { return !d.SIMInserted(); }},
        ReloadCase{"telephony registration state",
                   {{"registrationStateCanRegister", false}},
                   {"PXCTRegistrationStatusChangedNotification"},
                   [](auto&, auto&) { return true; }},
        ReloadCase{"radio technology",
                   {{"radioTechnology", "LTE"}},
                   {"PelluxDeviceTechnologyChangedNotification"},
                   [](auto& d, auto&) { return d.radioTechnology() == "LTE"; }},
        ReloadCase{"entitlement and network policy post nothing",
                   {{"pelluxNonWiFiEntitled", true}, {"allowAnyNetwork", true}},
                   {},
                   [](auto&, auto&) { return true; }},
        ReloadCase{"airplane mode",
                   {{"isAirplaneModeEnabled", true}},
                   {"QLMobileNetworkManagerAirplaneModeChangedNotification"},
                   [](auto&, auto& n) { return n.isAirplaneModeEnabled(); }},
        ReloadCase{"names only post nothing",
                   {{"deviceName", "bench-7"}, {"model", "Rack1,2"}, {"deviceType", int64_t{2}}},
                   {},
                   [](auto& d, auto&) { return d.deviceName() == "bench-7" && d.model() == "Rack1,2" && d.deviceType() == 2; }},
        ReloadCase{"wrong kinds keep the defaults",
                   {{"registrationSupported", "no"}, {"supportsSMS", int64_t{1}}, {"deviceName", int64_t{4}},
                    {"deviceType", "phone"}},
                   {},
                   [](auto& d, auto&) {
                     // Each value has the wrong type for its key, even the integer 1 for a
                     // boolean. Such values are skipped one by one while the file as a whole still
                     // loads, so the reads give the built-in facts.
                     return d.registrationSupported() && !d.supportsSMS() && !d.deviceName().empty() &&
                            d.deviceType() == 3;
                   }},
        ReloadCase{"empty texts", {{"telephoneNumber", ""}, {"model", ""}}, {}, [](auto& d, auto&) {
                     // An empty text counts as absent: the number reads as missing and the model
                     // falls back to the built-in "Linux".
                     return !d.telephoneNumber() && d.model() == "Linux";
                   }}));

TEST_F(DeviceFactsFixture, ReloadBackToDefaultsWhenTheFileGoes) {
  // Written before the store is made, so the store begins with airplane mode on and has something
  // to lose when the file goes.
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), {{"isAirplaneModeEnabled", true}}));
  std::shared_ptr<DeviceFactsStore> store = makeStore();
  QLMobileNetworkManager network(store);
  ASSERT_TRUE(network.isAirplaneModeEnabled());
  EXPECT_TRUE(posted_.empty()) << "creation posts nothing";

  std::filesystem::remove(file());
  // A missing file is a successful load of the built-in facts, unlike a broken one, which is
  // refused. The return to the defaults is posted like any other change.
  EXPECT_TRUE(store->reload().loaded);
  EXPECT_FALSE(network.isAirplaneModeEnabled());
  EXPECT_EQ(posted_, std::vector<std::string>{"QLMobileNetworkManagerAirplaneModeChangedNotification"});
}

// A broken file must not switch the device back to defaults behind the observers' backs.
TEST_F(DeviceFactsFixture, RefusedFileKeepsTheFactsInUse) {
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), {{"supportsSMS", true}}));
  std::shared_ptr<DeviceFactsStore> store = makeStore();
  PXDeviceSupport device(store);

  // The first text is cut off and cannot be parsed; the second is a well-formed list whose root is
  // an array where a dictionary is needed. Both must be refused.
  for (const char* broken : {"<plist><dict><key>supportsSMS</key>", "<plist><array/></plist>"}) {
    ASSERT_TRUE(hvx::test::writeConfText(file(), broken));
    DeviceFactsStore::ReloadResult result = store->reload();
    EXPECT_FALSE(result.loaded) << broken;
    EXPECT_FALSE(result.reason.empty());
    // SMS support is off in the built-in facts, so reading it as on proves that the facts from the
    // earlier file are still in use.
    EXPECT_TRUE(device.supportsSMS()) << broken;
  }
  EXPECT_TRUE(posted_.empty());
}

// At creation there are no earlier facts to keep, so a broken file leads to the built-in ones and
// the store is still usable.
TEST_F(DeviceFactsFixture, RefusedFileAtCreationGivesTheBuiltInFacts) {
  ASSERT_TRUE(hvx::test::writeConfText(file(), "not a property list"));
  PXDeviceSupport device(makeStore());
  EXPECT_TRUE(device.registrationSupported());
  EXPECT_FALSE(device.supportsSMS());
}

TEST_F(DeviceFactsFixture, InformationStringNamesTheProductButNotTheNumber) {
  // The number is set along with the product fields so that it would show up in the text if it
  // were included.
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), {{"productName", "Linux"},
                                                      {"productVersion", "6.1"},
                                                      {"productBuildVersion", "22B7"},
                                                      {"model", "Box1,1"},
                                                      {"telephoneNumber", "+15555550102"}}));
  PXDeviceSupport device(makeStore());
  // The order is product name, version, build in parentheses, then model.
  EXPECT_EQ(device.deviceInformationString(), "Linux 6.1 (22B7) Box1,1");
}

TEST_F(DeviceFactsFixture, FastDormancyTokensAreCountedOnce) {
  QLMobileNetworkManager network(makeStore());
  EXPECT_FALSE(network.isFastDormancyDisabled());
  network.addFastDormancyDisableToken("HVXDeliveryManager");
  // Adding the same token again changes nothing, so the single removal below takes it away
  // completely. If each addition counted, one would be left over and the last check would fail.
  network.addFastDormancyDisableToken("HVXDeliveryManager");
  network.addFastDormancyDisableToken("lookup");
  network.removeFastDormancyDisableToken("HVXDeliveryManager");
  // Still disabled because "lookup" holds its own token; dormancy returns only when no token is
  // left.
  EXPECT_TRUE(network.isFastDormancyDisabled());
  network.removeFastDormancyDisableToken("lookup");
  // Removing an unknown token has no effect, so callers may remove without having added.
  network.removeFastDormancyDisableToken("never added");
  EXPECT_FALSE(network.isFastDormancyDisabled());
}

}  // namespace
