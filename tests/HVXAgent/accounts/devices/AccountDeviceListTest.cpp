// An account's list of other devices and its lookups, built from the server's entries, the
// pairing manager and the registry's stored properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/accounts/devices/DevicesTestSupport.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"

namespace devices_test {
namespace {

using record_test::kMessaging;
using record_test::kMultiplex;
using record_test::kPairedOnly;

constexpr const char* kTypeFive = "com.vexlo.private.ferrix.typefive";
constexpr const char* kBluetoothRegistry = "com.vexlo.private.ferrix.bluetoothregistry";

// Adds two services to the account fixture and installs a pairing manager and a delivery
// controller whose answers the tests set through their fields. The fields may change between calls
// on the same account.
class AccountDeviceListTest : public record_test::AccountFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, then the service definitions, and the catalogue last, so that
    // both added services are in place when it is created.
    AccountFixture::SetUp();
    writeService(kTypeFive, {{k(HVXServicePropertyAdHocServiceType), Value(5)}});
    writeService(kBluetoothRegistry, {});
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
  }

  // A messaging account whose record has the own push token "self" and the server entries.
  std::shared_ptr<record_test::Account> accountWith(const std::vector<Value>& entries,
                                                    const std::string& serviceID = kMessaging) {
    // The push token "self" is the account's own. A server entry with the same token is this
    // device and is left out of the list of others.
    auto account = add("A", serviceID, 1, std::string("user@example.com"));
    auto registration = HVXVexloRegistration::init();
    registration->setPushToken(token("self"));
    registration->setDependantRegistrations(Value::Array(entries.begin(), entries.end()));
    account->setRegistration(registration);
    return account;
  }

  // "<device ID or -> [default] [tag]" of each entry, sorted, so that the order among entries
  // with a device ID (left open) does not matter.
  static std::vector<std::string> summary(const std::optional<Value::Array>& list) {
    std::vector<std::string> lines;
    // A missing list and an empty one both give no lines, so tests that care about the difference
    // check the optional first.
    if (!list) return lines;
    for (const Value& entry : *list) {
      // An entry for device W that is the default and tagged "x" becomes "W default x"; one
      // without a device ID or tag becomes "-".
      std::string line = record_test::Account::deviceIDOfEntry(entry).value_or("-");
      if (entry.get<bool>(HVXDevicePropertyDefaultPairedDevice).value_or(false)) line += " default";
      if (auto tag = entry.get<std::string>("tag")) line += " " + *tag;
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::shared_ptr<DevicePairingManager> pairing_ = std::make_shared<DevicePairingManager>();
  std::shared_ptr<RecordingDeliveryController> delivery_ = std::make_shared<RecordingDeliveryController>();
};

// One input for the list: the server's entries, the active paired device, all paired devices and
// whether only the default is wanted. `expected` is in the sorted form that summary() gives.
struct ListCase {
  const char* name;
  std::vector<DeviceEntry> server;
  std::optional<std::string> activePaired;
  std::set<std::string> allPaired;
  bool onlyDefault;
  std::vector<std::string> expected;
};

// The list merges two sources, the server's entries and the pairing manager's devices. The
// "paired" tag, set below on the pairing manager's copies, shows which source an entry came from.
TEST_F(AccountDeviceListTest, ListFromServerAndPairingManager) {
  // In the sixth case W is on the server, so its own entry is marked default and the paired copy
  // is not added, while P2 is known only from pairing and gives "P2 paired". In the last case "w"
  // matches the active "W" whatever the case of the letters. The walk stops there, so neither the
  // newer "W" dated 5 nor P2 is taken.
  const std::vector<ListCase> cases = {
      {"this device and other services are left out",
       {DeviceEntry().pushToken("self").uniqueID("SELF"),
        DeviceEntry().service("com.vexlo.qvt").pushToken("t1").uniqueID("OTHER"),
        DeviceEntry().service("COM.VEXLO.TORVIK").pushToken("t2").uniqueID("B")},
       std::nullopt,
       {},
       false,
       {"B"}},
      {"a later registration replaces an earlier one of the same device",
       {DeviceEntry().pushToken("t1").uniqueID("B").registrationDate(10).tag("old"),
        DeviceEntry().pushToken("t2").uniqueID("B").registrationDate(20).tag("new")},
       std::nullopt,
       {},
       false,
       {"B new"}},
      {"with equal dates the first stays",
       {DeviceEntry().pushToken("t1").uniqueID("B").registrationDate(10).tag("first"),
        DeviceEntry().pushToken("t2").uniqueID("B").registrationDate(10).tag("second")},
       std::nullopt,
       {},
       false,
       {"B first"}},
      {"a missing date reads as 0",
       {DeviceEntry().pushToken("t1").uniqueID("B").tag("undated"),
        DeviceEntry().pushToken("t2").uniqueID("B").registrationDate(1).tag("dated")},
       std::nullopt,
       {},
       false,
       {"B dated"}},
      {"entries without a device ID are all kept",
       {DeviceEntry().pushToken("t1").tag("x"), DeviceEntry().pushToken("t2").tag("y")},
       std::nullopt,
       {},
       false,
       {"- x", "- y"}},
      {"a paired device the server does not list is added once",
       {DeviceEntry().pushToken("t1").uniqueID("W")},
       std::string("W"),
       {"W", "P2"},
       false,
       {"P2 paired", "W default"}},
      {"only the default: unmatched paired devices are not added and the walk stops",
       {DeviceEntry().pushToken("t0").uniqueID("B"), DeviceEntry().pushToken("t1").uniqueID("w").tag("first"),
        DeviceEntry().pushToken("t2").uniqueID("W").registrationDate(5).tag("second")},
       std::string("W"),
       {"W", "P2"},
       true,
       {"w default first"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds an account with the ID "A", so the one from the previous case has to go
    // first.
    registry_->list.clear();
    std::vector<Value> entries;
    for (const DeviceEntry& entry : c.server) entries.push_back(device(entry));
    auto account = accountWith(entries);
    // Set after the account is built: the pairing state matters when the list is asked for, not
    // when the registration is set.
    pairing_->active = c.activePaired;
    pairing_->all = c.allPaired;
    pairing_->devicesByID.clear();
    for (const std::string& id : c.allPaired) {
      // The device ID sits inside the private data, where the account looks for it in order to
      // match a paired device with a server entry.
      pairing_->devicesByID[id] = ValueDictionary{
          {k(HVXDevicePropertyPrivateDeviceData), Value(ValueDictionary{{k(HVXPrivateDeviceDataUniqueID), Value(id)}})},
          {"tag", Value("paired")}};
    }
    EXPECT_EQ(summary(account->_dependentRegistrationsForDefaultPairedDevice(c.onlyDefault)), c.expected);
  }
}

// The entry is put together from three sources: the server's entry, the pairing manager's state
// and the properties stored in the registry. Where the last two both have a value, the stored one
// wins.
TEST_F(AccountDeviceListTest, DefaultPairedEntryCarriesPairingStateAndStoredProperties) {
  auto account = accountWith({device(DeviceEntry().pushToken("t1").uniqueID("watch").registrationDate(3))});
  // Written in capitals while the server says "watch": the match ignores case, and the override
  // below keeps the server's spelling.
  pairing_->active = "WATCH";
  pairing_->all = {"watch"};
  // Competes with "BT-stored", set below for the same property.
  pairing_->btUUID = "BT-1";
  pairing_->protocolVersion = 7;
  // The minimum version is not set, so it stays 0 and its property must be missing from the entry.
  pairing_->maxVersion = 9;
  pairing_->privateData = ValueDictionary{{"extra", Value("from-pairing")}};
  registry_->deviceProperties["watch"] = ValueDictionary{{k(HVXDevicePropertyBTUUID), Value("BT-stored")}};

  std::optional<ValueDictionary> entry = account->defaultPairedDependentRegistration();
  ASSERT_TRUE(entry);
  const Value e(*entry);
  EXPECT_EQ(e.get<std::string>(HVXDevicePropertyService), std::string(kMessaging));
  EXPECT_EQ(e.get<bool>(HVXDevicePropertyIsActivePairedDevice), true);
  EXPECT_EQ(e.get<bool>(HVXDevicePropertyDefaultLocalDevice), true);
  EXPECT_EQ(e.get<bool>(HVXDevicePropertyLocallyPresent), true);
  EXPECT_EQ(e.get<std::string>(HVXDevicePropertyIdentifierOverride), std::string("watch"));
  EXPECT_EQ(e.get<uint64_t>(HVXDevicePropertyPairingProtocolVersion), 7u);
  EXPECT_EQ(e.get<uint64_t>(HVXDevicePropertyMaxCompatibilityVersion), 9u);
  EXPECT_FALSE(e.find(HVXDevicePropertyMinCompatibilityVersion)) << "versions of 0 are left out";
  EXPECT_EQ(e.get<std::string>(HVXDevicePropertyBTUUID), std::string("BT-stored")) << "stored properties win";
  const Value* privateData = e.find(HVXDevicePropertyPrivateDeviceData);
  ASSERT_TRUE(privateData);
  EXPECT_EQ(privateData->get<std::string>("extra"), std::string("from-pairing"));
  // The private data is merged, not replaced: "extra" comes from the pairing manager and the date
  // 3 from the server's entry.
  EXPECT_EQ(privateData->get<double>(HVXPrivateDeviceDataRegistrationDate), 3.0);
}

// A paired device the server does not list is taken from the pairing manager. It gets the
// account's service name, but neither the default flag nor the stored properties that a server
// entry would get.
TEST_F(AccountDeviceListTest, SynthesisedCompanionHasNoFlagsAndNoStoredProperties) {
  auto account = accountWith({device(DeviceEntry().pushToken("t1").uniqueID("B"))});
  pairing_->active = "W";
  pairing_->all = {"W"};
  pairing_->paired = true;
  // The service "elsewhere" is there to be overwritten with the account's own.
  pairing_->pairedDeviceValue = ValueDictionary{
      {k(HVXDevicePropertyService), Value("elsewhere")},
      {k(HVXDevicePropertyPrivateDeviceData), Value(ValueDictionary{{k(HVXPrivateDeviceDataUniqueID), Value("W")}})}};
  pairing_->devicesByID["W"] = *pairing_->pairedDeviceValue;
  // Stored for W although it must not show up: without it the check for a missing Bluetooth
  // identifier would prove nothing.
  registry_->deviceProperties["W"] = ValueDictionary{{k(HVXDevicePropertyBTUUID), Value("BT-stored")}};

  std::optional<Value::Array> list = account->dependentRegistrations();
  ASSERT_TRUE(list);
  // Also makes sure that W is in the list, so the loop below really checks an entry instead of
  // skipping them all.
  EXPECT_EQ(summary(list), (std::vector<std::string>{"B", "W"}));
  for (const Value& entry : *list) {
    if (record_test::Account::deviceIDOfEntry(entry) != "W") continue;
    EXPECT_EQ(entry.get<std::string>(HVXDevicePropertyService), std::string(kMessaging));
    EXPECT_FALSE(entry.find(HVXDevicePropertyDefaultPairedDevice));
    EXPECT_FALSE(entry.find(HVXDevicePropertyBTUUID));
  }
}

TEST_F(AccountDeviceListTest, AdHocTypeDecidesWhetherSubServicesAreChecked) {
  // An ad hoc service and the devices its account should list, out of the two registered below.
  struct Case {
    const char* service;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {kPairedOnly, {"LISTS"}},          // type 1: only devices naming the service
      {kTypeFive, {"LISTS", "SILENT"}},  // type 5: not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    registry_->list.clear();
    // Both devices are registered for the multiplex service. LISTS names the ad hoc service among
    // its sub-services and SILENT names only "other", so the two differ in nothing that matters
    // but that.
    auto primary = accountWith({device(DeviceEntry()
                                           .service(kMultiplex)
                                           .pushToken("t1")
                                           .uniqueID("LISTS")
                                           .subServices(std::vector<std::string>{c.service})),
                                device(DeviceEntry()
                                           .service(kMultiplex)
                                           .pushToken("t2")
                                           .uniqueID("SILENT")
                                           .subServices(std::vector<std::string>{"other"}))},
                               kMultiplex);
    // The last argument ties "H" to the primary account "A", whose registration supplies the
    // devices that "H" lists.
    auto adHoc = addAdHoc("H", c.service, 1, std::string("user@example.com"), "A");
    ASSERT_TRUE(adHoc);
    EXPECT_EQ(summary(adHoc->dependentRegistrations()), c.expected);
  }
}

TEST_F(AccountDeviceListTest, LookupsByUniqueIDAndByURIAndToken) {
  // The first two devices share a URI apart from case and differ in token; the last two share both
  // URI and token. A lookup by the pair can therefore be unique or ambiguous.
  auto account = accountWith({
      device(DeviceEntry().pushToken("t1").uniqueID("Phone-1").uris({"mailto:Someone@Example.com"})),
      device(DeviceEntry().pushToken("t2").uniqueID("WATCH").uris({"mailto:someone@example.com"})),
      device(DeviceEntry().pushToken("t3").uniqueID("Pad-1").uris({"tel:+15550100"})),
      device(DeviceEntry().pushToken("t3").uniqueID("Pad-2").uris({"tel:+15550100"})),
  });
  // Makes WATCH the default paired device, for which the lookup answers with a placeholder instead
  // of its real ID.
  pairing_->active = "WATCH";
  pairing_->all = {"WATCH"};

  // The ID is compared without regard to case, and the entry found keeps the spelling the server
  // gave.
  EXPECT_EQ(Value(*account->dependentRegistrationMatchingUUID("phone-1"))
                .get<std::string>(HVXDevicePropertyIdentifierOverride),
            std::string("Phone-1"));
  EXPECT_FALSE(account->dependentRegistrationMatchingUUID("nobody"));

  // A URI and token to look up, whether a device has both, and what the two out-parameters hold
  // afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> uri;
    std::optional<std::string> pushToken;
    bool exists;
    std::optional<std::string> uniqueID;  // both out-parameters start as "keep"
    std::optional<std::string> btID;
  };
  const std::string placeholder(HVXDeviceDefaultPairedDeviceUniqueID);
  // A failed lookup leaves both out-parameters at "keep". A match writes both: Phone-1 has no
  // Bluetooth identifier, so btID turns from "keep" to nullopt. For the shared tel URI with "t3"
  // both pads match, and Pad-2 is written last.
  const std::vector<Case> cases = {
      {"URI ignores case", std::string("MAILTO:someone@EXAMPLE.com"), std::string("t1"), true, std::string("Phone-1"),
       std::nullopt},
      {"token is exact", std::string("mailto:someone@example.com"), std::string("T1"), false, std::string("keep"),
       std::string("keep")},
      {"the default paired device gives the placeholder", std::string("mailto:someone@example.com"), std::string("t2"),
       true, placeholder, placeholder},
      {"the last of several matches wins", std::string("tel:+15550100"), std::string("t3"), true, std::string("Pad-2"),
       std::nullopt},
      {"no URI", std::nullopt, std::string("t1"), false, std::string("keep"), std::string("keep")},
      {"no token", std::string("tel:+15550100"), std::nullopt, false, std::string("keep"), std::string("keep")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing token stays nullopt and is not turned into an empty one, so the case tests the
    // absent argument itself.
    std::optional<Data> t = c.pushToken ? std::optional<Data>(token(*c.pushToken)) : std::nullopt;
    EXPECT_EQ(account->hasDependentRegistrationWithURIToken(c.uri, t), c.exists);
    // Reset for each case, so a value left from the previous lookup cannot pass for a result.
    std::optional<std::string> uniqueID = "keep", btID = "keep";
    account->findDeviceUniqueIDBtIDForURIToken(uniqueID, btID, c.uri, t);
    EXPECT_EQ(uniqueID, c.uniqueID);
    EXPECT_EQ(btID, c.btID);
  }
  EXPECT_TRUE(log_->containsText("Asked to look up existince of device"));
}

// Two conditions must hold before an ID is given: the delivery controller has a peer locked under
// the identifier or its session, and that peer's stored Bluetooth identifier equals the one asked
// for.
TEST_F(AccountDeviceListTest, FromIDNeedsALockedPeerAndTheStoredIdentifier) {
  auto account = accountWith({device(DeviceEntry().pushToken("t1").uniqueID("PEER"))});
  // The stored side of the comparison; it stays the same for all cases.
  registry_->deviceProperties["PEER"] = ValueDictionary{{k(HVXDevicePropertyBTUUID), Value("BT-1")}};
  struct Case {
    // `locked` maps an identifier or a session ID to the device it is locked to, and `sessions`
    // maps an identifier to its session ID.
    const char* name;
    std::map<std::string, std::string> locked;
    std::map<std::string, std::string> sessions;
    std::optional<std::string> cbUUID;
    std::optional<std::string> expected;
  };
  // In the second case BT-1 has no locked peer itself, but its session S-1 is locked to PEER,
  // whose stored identifier is BT-1, so the answer is "device:PEER". In the fifth, BT-2 is locked
  // to PEER too, but PEER has BT-1 stored, so there is no answer.
  const std::vector<Case> cases = {
      {"locked to the identifier", {{"BT-1", "PEER"}}, {}, std::string("BT-1"), std::string("device:PEER")},
      {"locked to its session", {{"S-1", "PEER"}}, {{"BT-1", "S-1"}}, std::string("BT-1"), std::string("device:PEER")},
      {"no locked peer although the device exists", {}, {}, std::string("BT-1"), std::nullopt},
      {"locked to another device", {{"BT-1", "OTHER"}}, {}, std::string("BT-1"), std::nullopt},
      {"stored identifier differs", {{"BT-2", "PEER"}}, {}, std::string("BT-2"), std::nullopt},
      {"no identifier", {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivery_->lockedPeers = c.locked;
    delivery_->sessionIDs = c.sessions;
    EXPECT_EQ(account->fromIDForCBUUID(c.cbUUID), c.expected);
  }
}

// Adding, removing and updating a paired device each send one event to the clients of the
// account's service. A protocol update sends one only for an account of the Bluetooth registry
// service.
TEST_F(AccountDeviceListTest, PairedDeviceEventsReachTheServiceClients) {
  auto messaging = accountWith({device(DeviceEntry().pushToken("t1").uniqueID("B"))});
  auto registryAccount = add("R", kBluetoothRegistry, 1, std::string("u"));
  // Carries a foreign service name, to show which events replace it with the account's and which
  // pass it on.
  const ValueDictionary paired{{k(HVXDevicePropertyService), Value("elsewhere")}};

  messaging->didAddPairedDevice(paired);
  // Adding without a device sends nothing, so the five calls here leave three events.
  messaging->didAddPairedDevice(std::nullopt);
  messaging->didRemovePairedDevice(paired);
  messaging->didUpdatePairedDevice(paired);
  messaging->didUpdateProtocolForPairedDevice(paired);  // not a Bluetooth-registry topic: nothing

  std::vector<std::string> selectors;
  for (const auto& event : accountEvents()) {
    EXPECT_EQ(event.broadcaster, "broadcasterForTopicIgnoreServiceListenerMessageContext");
    EXPECT_EQ(event.topic, kMessaging);
    EXPECT_EQ(event.uniqueID, "A");
    selectors.push_back(event.selector);
  }
  // The order matters: the events must arrive in the order of the calls.
  EXPECT_EQ(selectors, (std::vector<std::string>{"account:localDeviceAdded:", "account:localDeviceRemoved:",
                                                 "account:dependentDevicesUpdated:"}));
  auto added = eventsNamed("account:localDeviceAdded:");
  ASSERT_EQ(added.size(), 1u);
  // The added device is announced under the account's own service, while the removed one below is
  // passed on with the name it came with.
  EXPECT_EQ(added[0].value.get<std::string>(HVXDevicePropertyService), std::string(kMessaging));
  auto removed = eventsNamed("account:localDeviceRemoved:");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].value.get<std::string>(HVXDevicePropertyService), std::string("elsewhere"));

  // Clears the three events above, one of which has the same selector as the event counted below.
  daemon_->clear();
  ASSERT_TRUE(registryAccount);
  registryAccount->didUpdateProtocolForPairedDevice(paired);
  EXPECT_EQ(eventsNamed("account:dependentDevicesUpdated:").size(), 1u);
}

}  // namespace
}  // namespace devices_test
