// The devices the framework keeps of a service: from the set-up's "dependentDevices" of the
// service's accounts and the active paired device it names, kept by the accounts' device events
// and each switch, for a service open from the start and for one opened after the set-up.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/client/HVXServiceState.h"
#include "platform/client/HVXSetupSnapshot.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::client::HVXServiceState;
using hvx::client::HVXSetupSnapshot;

constexpr const char* kDevicesService = "com.example.devices";
constexpr const char* kDevicesOtherService = "com.example.devices-other";

// A device entry as the daemon writes one: a paired device's record (identifier override, its
// own flags, the versions it carries) or a server entry (private data's unique ID only).
struct DeviceEntry {
  // An empty optional leaves its key out of the entry altogether, which differs from a key holding
  // false or 0.
  std::optional<std::string> identifierOverride;
  std::optional<std::string> privateUniqueID;
  std::optional<bool> isDefault;
  std::optional<uint64_t> serviceMinimum;
};

// Builds the dictionary from the fields that are set. The private unique ID sits one level deeper,
// inside its own dictionary, while the other fields are top-level keys.
Value entryValue(const DeviceEntry& entry) {
  ValueDictionary made{{std::string(HVXDevicePropertyService), Value(kDevicesService)}};
  if (entry.identifierOverride) made.set(std::string(HVXDevicePropertyIdentifierOverride), Value(*entry.identifierOverride));
  if (entry.privateUniqueID) {
    made.set(std::string(HVXDevicePropertyPrivateDeviceData),
             Value(ValueDictionary{{std::string(HVXPrivateDeviceDataUniqueID), Value(*entry.privateUniqueID)}}));
  }
  if (entry.isDefault) made.set(std::string(HVXDevicePropertyDefaultPairedDevice), Value(*entry.isDefault));
  if (entry.serviceMinimum) {
    made.set(std::string(HVXDeviceServicePropertyMinCompatibilityVersion), Value(*entry.serviceMinimum));
  }
  return Value(std::move(made));
}

Value entriesValue(const std::vector<DeviceEntry>& entries) {
  Value::Array list;
  for (const DeviceEntry& entry : entries) list.push_back(entryValue(entry));
  return Value(std::move(list));
}

// The service defaults to the one under test; O1 passes the other name, so that its devices can be
// told apart by account.
Value devicesAccount(const std::string& uniqueID, const std::string& service = kDevicesService) {
  return Value(ValueDictionary{{"UniqueID", Value(uniqueID)}, {"ServiceName", Value(service)}});
}

// A set-up with accounts A1 and A2 of the service and O1 of another, the devices of each account
// and the active paired device.
Value devicesSetup(const std::vector<DeviceEntry>& a1, const std::vector<DeviceEntry>& a2,
                   const std::vector<DeviceEntry>& o1, const char* active) {
  // An account with no devices gets no key here, so a set-up with three empty lists carries an
  // empty dependentDevices dictionary.
  ValueDictionary dependents;
  if (!a1.empty()) dependents.set("A1", entriesValue(a1));
  if (!a2.empty()) dependents.set("A2", entriesValue(a2));
  if (!o1.empty()) dependents.set("O1", entriesValue(o1));
  // A2 belongs to the service but is not enabled. Its devices count all the same, as the case with
  // kWatchTwo on A2 expects.
  ValueDictionary setup{
      {"serviceInfo", Value(ValueDictionary{{kDevicesService, Value(Value::Array{devicesAccount("A1"), devicesAccount("A2")})},
                                            {kDevicesOtherService, Value(Value::Array{devicesAccount("O1", kDevicesOtherService)})}})},
      {"enabledAccountsInfo", Value(ValueDictionary{{kDevicesService, Value(Value::Array{Value("A1")})}})},
      {"dependentDevices", Value(std::move(dependents))}};
  // A null leaves the key out, which is how a set-up without an active device looks.
  if (active) setup.set("activeDeviceUniqueID", Value(active));
  return Value(std::move(setup));
}

// Turns the list into one comparable line in list order, such as "W-1 active default v3, W-2 v2".
// The flags appear when set, the version appears even when 0, and an empty list gives an empty
// string.
std::string describe(const std::vector<HVXServiceDevice>& devices) {
  std::string out;
  for (const HVXServiceDevice& device : devices) {
    if (!out.empty()) out += ", ";
    out += device.uniqueID + (device.isActive ? " active" : "") + (device.isDefaultPairedDevice ? " default" : "") +
           " v" + std::to_string(device.serviceMinCompatibilityVersion);
  }
  return out;
}

// The fields are identifier override, private unique ID, default flag and minimum version. The
// first watch carries both IDs and the second its override alone, so both ways of naming a device
// are used.
const DeviceEntry kWatchOne{"W-1", "W-1", true, 3};
const DeviceEntry kWatchTwo{"W-2", std::nullopt, true, 2};

}  // namespace

// Runs each case along two paths that must agree: a state that takes the set-up and then the
// switches, and a state opened later from a snapshot that heard the same.
TEST(HVXServiceDevicesTest, TheSetUpAndTheSwitchesDescribeTheDevices) {
  struct Case {
    const char* name;
    Value setup;
    std::vector<std::string> switches;  // the active device after the set-up, in order ("" for none)
    const char* devices;
  };
  // Both watches say they are the default, yet the flag shows on the active one alone: after a
  // switch to W-2 the line is "W-1 v3, W-2 active default v2". An active ID without an entry, such
  // as W-9, is still listed, as default with version 0. When w-1 on A2 repeats W-1 of A1, the
  // first entry's spelling and version 3 stay.
  const std::vector<Case> cases = {
      {"no device at all", devicesSetup({}, {}, {}, nullptr), {}, ""},
      {"only the active device's ID", devicesSetup({}, {}, {}, "W-1"), {}, "W-1 active default v0"},
      {"the active device's entry", devicesSetup({kWatchOne}, {}, {}, "W-1"), {}, "W-1 active default v3"},
      {"two paired devices, the first active", devicesSetup({kWatchOne, kWatchTwo}, {}, {}, "W-1"), {},
       "W-1 active default v3, W-2 v2"},
      {"switched to the second", devicesSetup({kWatchOne, kWatchTwo}, {}, {}, "W-1"), {"W-2"},
       "W-1 v3, W-2 active default v2"},
      {"switched to none", devicesSetup({kWatchOne, kWatchTwo}, {}, {}, "W-1"), {""}, "W-1 v3, W-2 v2"},
      {"switched to a device no entry describes", devicesSetup({kWatchOne}, {}, {}, "W-1"), {"W-9"},
       "W-1 v3, W-9 active default v0"},
      {"the active ID in other letter case", devicesSetup({kWatchOne}, {}, {}, "w-1"), {}, "W-1 active default v3"},
      {"a server entry by its private unique ID", devicesSetup({{std::nullopt, "P-1", false, std::nullopt}}, {}, {}, "W-1"),
       {}, "P-1 v0, W-1 active default v0"},
      {"an entry that names no device is left out", devicesSetup({{std::nullopt, std::nullopt, true, 3}}, {}, {}, nullptr),
       {}, ""},
      {"an active entry that says it is not the default", devicesSetup({{"W-1", std::nullopt, false, 4}}, {}, {}, "W-1"),
       {}, "W-1 active v4"},
      {"one device on two accounts is listed once",
       devicesSetup({kWatchOne}, {{"w-1", std::nullopt, true, 1}, kWatchTwo}, {}, "W-1"), {},
       "W-1 active default v3, W-2 v2"},
      {"another service's devices are not this one's", devicesSetup({}, {}, {kWatchOne}, nullptr), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXServiceState state(kDevicesService);
    state.applySetupInfo(c.setup);
    for (const std::string& to : c.switches) state.setActiveDeviceUniqueID(to);
    EXPECT_EQ(describe(state.devices()), c.devices);

    // A service opened after the set-up starts from the same devices.
    HVXSetupSnapshot snapshot;
    // The snapshot takes the set-up and the switches as raw events, with the selector and
    // arguments the daemon sends, whereas the state above was called directly.
    snapshot.applyEvent("setupCompleteWithInfo:", {c.setup});
    for (const std::string& to : c.switches) {
      snapshot.applyEvent("didSwitchActivePairedDevice:forService:wasHandled:",
                          {Value(to), Value(kDevicesService), Value(false)});
    }
    // Taken after the switches, so the set-up handed out must already name the latest active
    // device; the new state gets no switch of its own.
    std::optional<Value> later = snapshot.setupInfoFor(kDevicesService);
    ASSERT_TRUE(later);
    HVXServiceState opened(kDevicesService);
    opened.applySetupInfo(*later);
    EXPECT_EQ(describe(opened.devices()), c.devices);
  }
}

// Applies the events in turn to one state, so each expected line depends on the steps before it.
// Besides the list, each step checks whether the version moved, which tells a real change from a
// repeated one.
TEST(HVXServiceDevicesTest, TheAccountsDeviceEventsKeepTheList) {
  struct Step {
    const char* selector;
    Value::Array arguments;
    const char* devices;
    bool changes;
  };
  // Adding W-2 again replaces its entry, so v2 becomes v5. An update replaces the account's whole
  // list, so naming W-1 alone drops W-2. An argument that is not a list empties the account's
  // devices, and W-1 then remains just as the active ID, with v0.
  const std::vector<Step> steps = {
      {"account:localDeviceAdded:", {Value("A1"), entryValue(kWatchTwo)}, "W-1 active default v3, W-2 v2", true},
      {"account:localDeviceAdded:", {Value("A1"), entryValue({"W-2", std::nullopt, true, 5})},
       "W-1 active default v3, W-2 v5", true},
      {"account:dependentDevicesUpdated:", {Value("A1"), entriesValue({{"W-1", std::nullopt, true, 4}})},
       "W-1 active default v4", true},
      {"account:dependentDevicesUpdatedUponReconnect:", {Value("A1"), entriesValue({{"W-1", std::nullopt, true, 4}})},
       "W-1 active default v4", false},
      {"account:localDeviceAdded:", {Value("A2"), entryValue(kWatchTwo)}, "W-1 active default v4, W-2 v2", true},
      {"account:localDeviceRemoved:", {Value("A2"), entryValue({"w-2", std::nullopt, std::nullopt, std::nullopt})},
       "W-1 active default v4", true},
      // Of an account this service does not have, or of the wrong shape: nothing.
      {"account:localDeviceAdded:", {Value("O1"), entryValue(kWatchTwo)}, "W-1 active default v4", false},
      {"account:localDeviceAdded:", {Value("A1")}, "W-1 active default v4", false},
      {"account:dependentDevicesUpdated:", {Value("A1"), Value("not a list")}, "W-1 active default v0", true},
      {"account:localDeviceAdded:", {Value("A1"), entryValue(kWatchOne)}, "W-1 active default v3", true},
      // An account that goes takes its devices with it.
      {"accountRemoved:", {devicesAccount("A1")}, "W-1 active default v0", true},
  };
  HVXServiceState state(kDevicesService);
  state.applySetupInfo(devicesSetup({kWatchOne}, {}, {}, "W-1"));
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.selector) + " → " + step.devices);
    // Read before the event and compared for inequality, so the test does not depend on how far
    // one change moves the version. The repeated list after a reconnect must leave it equal.
    const uint64_t before = state.devicesVersion();
    state.applyEvent(step.selector, step.arguments);
    EXPECT_EQ(describe(state.devices()), step.devices);
    EXPECT_EQ(state.devicesVersion() != before, step.changes);
  }
}
