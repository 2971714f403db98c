// The registry's push-token map, its walking device lookups, the persisted device properties and
// the account-service update, on the test engine over a temporary root.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/DevicePropertiesNames.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/ostrel/OTVexloIDAuthenticationController.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/accounts/devices/DevicesTestSupport.h"
#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace devices_test {
namespace {

using hvx::testing::FakeAccount;

class RegistryDevicesTest : public hvx::registry_test::RegistryFixture {
 protected:
  // The fake has to be in place before a test calls loaded(), because the registry hands over its
  // stored identifiers while loading.
  void SetUp() override {
    RegistryFixture::SetUp();
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
  }

  // Loads a registry with one account per entry of `devices` (unique IDs "A", "B", ... on alpha).
  hvx::accounts::HVXDAccountController& registryWithDevices(const std::vector<std::vector<Value>>& devices,
                                                            const std::set<size_t>& adHoc = {}) {
    // Entry i is stored under the letter 'A' + i, so three device lists give accounts A, B and C
    // with the users user0, user1 and user2. The records must be stored before loaded() reads
    // them.
    ValueDictionary stored;
    for (size_t i = 0; i < devices.size(); ++i) {
      stored.set(std::string(1, char('A' + i)), Value(hvx::registry_test::accountInfo(1, "user" + std::to_string(i))));
    }
    store(domainOf(alpha_), stored, {});
    hvx::accounts::HVXDAccountController& registry = loaded();
    for (size_t i = 0; i < devices.size(); ++i) {
      // The cast is unchecked and relies on the fixture restoring accounts as FakeAccount. Device
      // lists and ad hoc flags are not in the stored records, so they are set on the restored
      // objects.
      auto account = std::static_pointer_cast<FakeAccount>(registry.accountWithUniqueID(std::string(1, char('A' + i))));
      account->dependentRegistrationsValue = Value::Array(devices[i].begin(), devices[i].end());
      account->adHoc = adHoc.count(i) > 0;
    }
    // Comes after the loop because the rebuild reads the device lists and ad hoc flags set there;
    // a map built during loading would not contain these devices.
    registry.updateDeviceIDMap();
    return registry;
  }

  // The device:btuuidChanged: events as "topic device identifier-or-(null)".
  std::vector<std::string> btuuidEvents() const {
    std::vector<std::string> lines;
    // Keeps the order in which the events were sent. Each matching event is also checked for its
    // audience, a topic broadcaster without a message context, so a test that calls this helper
    // covers that as well.
    for (const auto& event : daemon_->events()) {
      if (event.selector != "device:btuuidChanged:") continue;
      EXPECT_EQ(event.audience.broadcaster, "broadcasterForTopicMessageContext");
      EXPECT_FALSE(event.audience.hasMessageContext);
      const Value::Array* arguments = event.message.find(hvx::kCallArgumentsKey)->arrayValue();
      // Argument 0 is the device's unique ID and argument 1 its new identifier, which has no
      // string value for a removal. Setting BT-1 on dev gives "com.vexlo.test.alpha dev BT-1", and
      // removing it gives "com.vexlo.test.alpha dev (null)".
      lines.push_back(event.audience.topic.value_or("?") + " " + (*arguments)[0].as<std::string>().value_or("?") + " " +
                      (*arguments)[1].as<std::string>().value_or("(null)"));
    }
    return lines;
  }

  // Reads the preference domain instead of asking the registry, so a test can compare what was
  // persisted with what is in memory.
  static ValueDictionary storedDomain() {
    QLSyncronizeDomainPreferences(hvx::accounts::kDevicePropertiesDomain);
    return QLCopyDomainValues(hvx::accounts::kDevicePropertiesDomain);
  }

  std::shared_ptr<RecordingDeliveryController> delivery_ = std::make_shared<RecordingDeliveryController>();
};

TEST_F(RegistryDevicesTest, PushTokenMapFromEveryNonAdHocAccount) {
  // The lists belong to accounts A, B and C, and {2} marks C as ad hoc. A and B both claim the
  // token "shared" for different devices, and A also has one entry with an empty token and one
  // with an empty device ID.
  auto& registry = registryWithDevices({{device(DeviceEntry().pushToken("shared").uniqueID("FIRST")),
                                         device(DeviceEntry().pushToken("t-b").uniqueID("B1")),
                                         device(DeviceEntry().pushToken("").uniqueID("EMPTY-TOKEN")),
                                         device(DeviceEntry().pushToken("t-empty-id").uniqueID(""))},
                                        {device(DeviceEntry().pushToken("shared").uniqueID("LAST"))},
                                        {device(DeviceEntry().pushToken("t-adhoc").uniqueID("ADHOC"))}},
                                       {2});
  // Each token is looked up both ways: mapped is the answer of the prebuilt map, walked the answer
  // of the search through the accounts. The two may differ for the same token, so they are
  // expected separately.
  struct Case {
    const char* token;
    std::optional<std::string> mapped;
    std::optional<std::string> walked;
  };
  const std::vector<Case> cases = {
      {"shared", std::string("LAST"), std::string("FIRST")},  // the map: last account wins; the walk: first match
      {"t-b", std::string("B1"), std::string("B1")},
      {"t-adhoc", std::nullopt, std::string("ADHOC")},  // ad hoc accounts are only walked
      {"t-empty-id", std::nullopt, std::string("")},
      {"unknown", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(registry.threadSafeDeviceIDForPushToken(token(c.token)), c.mapped);
    EXPECT_EQ(registry.deviceIDForPushToken(token(c.token)), c.walked);
  }
  EXPECT_TRUE(log_->containsText("Missing push token or device ID for registration"));
}

TEST_F(RegistryDevicesTest, WalkingLookupsByDeviceIDIgnoreCase) {
  // The same ID is spelled "Phone" in the first account and "PHONE" in the second. Asking for
  // "PHONE" still gives the first account's name, so order decides and an exact spelling gets no
  // preference. The second account is ad hoc, yet "pad" is found there.
  auto& registry = registryWithDevices({{device(DeviceEntry().pushToken("t1").uniqueID("Phone").name("Kitchen phone"))},
                                        {device(DeviceEntry().pushToken("t2").uniqueID("PHONE").name("second")),
                                         device(DeviceEntry().pushToken("t3").uniqueID("pad"))}},
                                       {1});
  EXPECT_EQ(registry.pushTokenForDeviceID("phone"), token("t1"));
  EXPECT_EQ(registry.deviceNameForDeviceID("PHONE"), std::string("Kitchen phone"));
  EXPECT_EQ(registry.pushTokenForDeviceID("PAD"), token("t3"));
  // The device exists but its entry has no name, so the result is nullopt, just as it is for an
  // unknown device.
  EXPECT_EQ(registry.deviceNameForDeviceID("pad"), std::nullopt);
  EXPECT_EQ(registry.pushTokenForDeviceID("nobody"), std::nullopt);
}

TEST_F(RegistryDevicesTest, SettingAndRemovingTheCloudPairingIdentifier) {
  auto& registry = loaded();
  registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT-1"), std::string("dev"));
  EXPECT_EQ(registry.cloudPairedIDForDeviceID(std::string("dev")), std::string("BT-1"));
  EXPECT_EQ(storedDomain().find("dev")->get<std::string>(HVXDevicePropertyBTUUID), std::string("BT-1"));
  // The delivery controller is told once per set, although the same change is broadcast on two
  // topics.
  ASSERT_EQ(delivery_->updatedUUIDs.size(), 1u);
  EXPECT_EQ(delivery_->updatedUUIDs[0], (std::pair<std::string, std::string>("dev", "BT-1")));

  registry.setBTUUIDOnDeviceWithUniqueID(std::nullopt, std::string("dev"));
  EXPECT_EQ(registry.cloudPairedIDForDeviceID(std::string("dev")), std::nullopt);
  EXPECT_EQ(registry.propertiesForDeviceWithUniqueID(std::string("dev")), ValueDictionary())
      << "the entry stays, empty";
  EXPECT_EQ(storedDomain().find("dev")->dictionaryValue()->size(), 0u);
  EXPECT_EQ(delivery_->updatedUUIDs.size(), 1u) << "a removal is not handed to the delivery controller";
  // Each change is broadcast once per service topic, so two changes over alpha and beta give four
  // lines, with both lines of the set ahead of those of the removal.
  EXPECT_EQ(btuuidEvents(),
            (std::vector<std::string>{"com.vexlo.test.alpha dev BT-1", "com.vexlo.test.beta dev BT-1",
                                      "com.vexlo.test.alpha dev (null)", "com.vexlo.test.beta dev (null)"}));
}

TEST_F(RegistryDevicesTest, RefusedSets) {
  auto& registry = loaded();
  // Fills the store up to the cap, which the last case depends on. It also makes dev-0 a known
  // device, so the overlong identifier is refused for its length and not because the store is
  // full.
  for (size_t i = 0; i < hvx::accounts::kMaxDevicePropertiesEntries; ++i) {
    registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT"), "dev-" + std::to_string(i));
  }
  // Filling the store sent events of its own; if they stayed in the daemon, the first check for an
  // empty event list would fail.
  daemon_->clear();
  struct Case {
    const char* name;
    std::optional<std::string> btUUID;
    std::optional<std::string> uniqueID;
  };
  // The two length cases go exactly one character past their limits, so a limit check that is off
  // by one would let them through. In each case the refusal shows as the absence of an event,
  // since the setter's result is not used here.
  const std::vector<Case> cases = {
      {"no unique ID", std::string("BT"), std::nullopt},
      {"empty unique ID", std::string("BT"), std::string()},
      {"overlong unique ID", std::string("BT"),
       std::string(hvx::accounts::kMaxDevicePropertiesUniqueIDLength + 1, 'u')},
      {"overlong identifier", std::string(hvx::accounts::kMaxBTUUIDLength + 1, 'b'), std::string("dev-0")},
      {"a new device past the cap", std::string("BT"), std::string("one-too-many")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.setBTUUIDOnDeviceWithUniqueID(c.btUUID, c.uniqueID);
    EXPECT_TRUE(btuuidEvents().empty());
  }
  EXPECT_EQ(registry.deviceProperties()->size(), hvx::accounts::kMaxDevicePropertiesEntries);
  EXPECT_TRUE(log_->containsText("No uniqueID provided, can't save uuid"));
  registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT-2"), std::string("dev-0"));
  EXPECT_EQ(registry.cloudPairedIDForDeviceID(std::string("dev-0")), std::string("BT-2"))
      << "known devices still change";
}

TEST_F(RegistryDevicesTest, PropertiesSurviveARestartAndReachTheDeliveryController) {
  auto& first = loaded();
  first.setBTUUIDOnDeviceWithUniqueID(std::string("BT-1"), std::string("dev"));
  // Removing the identifier of an unknown device creates an empty entry, which gives the restart a
  // device without an identifier to load.
  first.setBTUUIDOnDeviceWithUniqueID(std::nullopt, std::string("bare"));
  registry_.reset();
  platform::SharedPreferenceStore::install(nullptr);  // read the file again, not the cache
  // Cleared so that the single map expected below can come only from the second load.
  delivery_->cbuuidMaps.clear();

  auto& restarted = loaded();
  EXPECT_EQ(restarted.cloudPairedIDForDeviceID(std::string("dev")), std::string("BT-1"));
  EXPECT_EQ(restarted.propertiesForDeviceWithUniqueID(std::string("bare")), ValueDictionary());
  ASSERT_EQ(delivery_->cbuuidMaps.size(), 1u);
  // The entry "bare" is loaded as a device, but it has no identifier to pair with its ID, so the
  // map leaves it out.
  EXPECT_EQ(delivery_->cbuuidMaps[0], (std::map<std::string, std::string>{{"dev", "BT-1"}}));
}

TEST_F(RegistryDevicesTest, LoadingSkipsWhatIsNotADevice) {
  // Written straight to the domain and before loaded(), because going through the registry's
  // setter would not produce an entry that is plain text. The bad entry is skipped by itself, and
  // the valid one beside it still loads.
  ASSERT_TRUE(QLSetDomainValues(
      hvx::accounts::kDevicePropertiesDomain,
      ValueDictionary{{"dev", Value(ValueDictionary{{"btuuid", Value("BT")}})}, {"junk", Value("not a dictionary")}},
      {}));
  auto& registry = loaded();
  EXPECT_EQ(registry.cloudPairedIDForDeviceID(std::string("dev")), std::string("BT"));
  EXPECT_EQ(registry.propertiesForDeviceWithUniqueID(std::string("junk")), std::nullopt);
  EXPECT_EQ(registry.deviceProperties()->size(), 1u);
}

TEST_F(RegistryDevicesTest, AnEmptyDomainLoadsAnEmptyStore) {
  auto& registry = loaded();
  // Loading an empty domain gives an empty dictionary and not nullopt, which stands for a dropped
  // store. With no identifiers to pass on, the delivery controller is not called, not even with an
  // empty map.
  EXPECT_EQ(registry.deviceProperties(), std::optional<ValueDictionary>(ValueDictionary()));
  EXPECT_TRUE(delivery_->cbuuidMaps.empty());
}

TEST_F(RegistryDevicesTest, PruningKeepsOnlyTheListedDevices) {
  struct Case {
    const char* name;
    std::optional<Value::Array> devices;
    std::vector<std::string> kept;
    std::vector<std::string> removedEvents;
  };
  // The first list also holds an entry without a unique ID, which keeps nothing. Its one removal,
  // "gone", gives two events, one per topic. With nullopt both devices go, and the events come
  // device by device: "gone" on both topics, then "keep" on both.
  const std::vector<Case> cases = {
      {"listed devices stay, an unknown one is not added",
       Value::Array{device(DeviceEntry().uniqueID("keep")), device(DeviceEntry().uniqueID("new")), device(DeviceEntry())},
       {"keep"},
       {"com.vexlo.test.alpha gone (null)", "com.vexlo.test.beta gone (null)"}},
      {"none removes every entry",
       std::nullopt,
       {},
       {"com.vexlo.test.alpha gone (null)", "com.vexlo.test.beta gone (null)", "com.vexlo.test.alpha keep (null)",
        "com.vexlo.test.beta keep (null)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the keys now in the domain, so that "keep", left on disk by the first case, is not
    // loaded by the second.
    ASSERT_TRUE(QLSetDomainValues(hvx::accounts::kDevicePropertiesDomain, {},
                                  QLCopyDomainKeyList(hvx::accounts::kDevicePropertiesDomain)));
    auto& registry = loaded();
    registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT-g"), std::string("gone"));
    registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT-k"), std::string("keep"));
    // Drops the events of the two sets above, so that the comparison sees just the removals made
    // by pruning.
    daemon_->clear();

    registry.updateDevicePropertiesWithDevices(c.devices);
    EXPECT_EQ(btuuidEvents(), c.removedEvents);
    std::vector<std::string> onDisk;
    for (const auto& [key, value] : storedDomain()) onDisk.push_back(key);
    EXPECT_EQ(onDisk, c.kept);
    // Ends this registry so that the next case works with a new one, loaded from the emptied
    // domain.
    registry_.reset();
  }
}

TEST_F(RegistryDevicesTest, StoreDroppedWhenTheCloudPairingServiceHasNoAccount) {
  // Created here but not yet added to services_, so the first update below runs while the registry
  // cannot find it.
  auto cloudPairing = hvx::registry_test::makeService("com.vexlo.private.ferrix.nimbropairing", "com.vexlo.nimbro");
  auto& registry = loaded();
  registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT"), std::string("dev"));

  registry._updateDeviceProperties();  // the service is unknown: nothing changes
  EXPECT_TRUE(registry.cloudPairedIDForDeviceID(std::string("dev")));

  // The registry sees the added service without being reloaded. It is now known but has no
  // account, and that is the condition under which the update drops the store in memory and on
  // disk.
  services_.push_back(cloudPairing);
  daemon_->clear();
  registry._updateDeviceProperties();
  EXPECT_EQ(registry.deviceProperties(), std::nullopt);
  EXPECT_EQ(registry.propertiesForDeviceWithUniqueID(std::string("dev")), std::nullopt);
  EXPECT_TRUE(storedDomain().empty());
  // One device was stored, so there is one removal event per service. The count includes the
  // service just added: alpha, beta and cloud pairing give three.
  EXPECT_EQ(btuuidEvents().size(), services_.size());

  registry.setBTUUIDOnDeviceWithUniqueID(std::string("BT-2"), std::string("next"));
  EXPECT_EQ(registry.deviceProperties()->size(), 1u) << "a set starts a new store";
}

TEST_F(RegistryDevicesTest, DeviceCertificateNeedsAnAccount) {
  auto& registry = loaded();
  // No account was stored before loading, so the request for alpha ends with nullopt and a log
  // line, without a certificate.
  EXPECT_EQ(registry.deviceCertificateForServiceUri("alpha", "mailto:someone@example.com"), std::nullopt);
  EXPECT_TRUE(log_->containsText("Couldn't find account (service alpha)"));
}

// Records what the account-authentication service is told.
class RecordingOstrelClass final : public OTVexloIDAuthenticationControllerClass {
 public:
  struct Call {
    int64_t ksid;
    bool inUse;
    int64_t serviceType;
    bool operator==(const Call&) const = default;
  };
  // Shared with each controller that makeController() creates, so the calls remain readable here
  // after a controller is gone.
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

  std::shared_ptr<OTVexloIDAuthenticationController> makeController() const override {
    class Controller final : public OTVexloIDAuthenticationController {
     public:
      explicit Controller(std::shared_ptr<std::vector<Call>> calls) : calls_(std::move(calls)) {}
      void setVexloIDWithKSIDInUseForService(int64_t ksid, bool inUse, int64_t serviceType) override {
        calls_->push_back({ksid, inUse, serviceType});
      }

     private:
      std::shared_ptr<std::vector<Call>> calls_;
    };
    return std::make_shared<Controller>(calls);
  }
};

TEST_F(RegistryDevicesTest, OstrelUpdateFromTheRecord) {
  auto ostrel = std::make_shared<RecordingOstrelClass>();
  // The recorder is registered under the library and class names by which the component is looked
  // up; under other names the update would not reach it.
  hvx::WeakLinkRegistry::shared()->registerClass(std::string(kOstrelLibraryName),
                                                 std::string(kOTVexloIDAuthenticationControllerClassName), ostrel);
  auto& registry = loaded();
  struct Case {
    const char* name;
    std::optional<std::string> profileID;
    std::optional<std::string> serviceType;
    int64_t status;
    // The one call expected for this record, or nullopt when the record must be dropped without a
    // call.
    std::optional<RecordingOstrelClass::Call> sent;
  };
  // The profile ID must split at ':' into exactly two parts, the second a nonzero whole number
  // that fits in int64_t: "D:12345" gives 12345, while twenty nines exceed the maximum of
  // 9223372036854775807 and send nothing. Qalmo is sent as 4, and Pellux as 5 in whatever case it
  // is written. Statuses 1, 5 and 8 count as in use, 0 and -1 do not.
  const std::vector<Case> cases = {
      {"messaging, registered", std::string("D:12345"), std::string("Qalmo"), 5,
       RecordingOstrelClass::Call{12345, true, 4}},
      {"calling in any case, waiting", std::string("D:7"), std::string("pELLUX"), 1,
       RecordingOstrelClass::Call{7, true, 5}},
      {"failed is not in use", std::string("D:7"), std::string("Qalmo"), -1, RecordingOstrelClass::Call{7, false, 4}},
      {"unregistered is not in use", std::string("D:7"), std::string("Qalmo"), 0,
       RecordingOstrelClass::Call{7, false, 4}},
      {"negative KSID", std::string("D:-9"), std::string("Qalmo"), 8, RecordingOstrelClass::Call{-9, true, 4}},
      {"no profile ID", std::nullopt, std::string("Qalmo"), 5, std::nullopt},
      {"one part", std::string("12345"), std::string("Qalmo"), 5, std::nullopt},
      {"three parts", std::string("D:1:2"), std::string("Qalmo"), 5, std::nullopt},
      {"zero", std::string("D:0"), std::string("Qalmo"), 5, std::nullopt},
      {"not a number", std::string("D:12ab"), std::string("Qalmo"), 5, std::nullopt},
      {"overflow", std::string("D:99999999999999999999"), std::string("Qalmo"), 5, std::nullopt},
      {"another service type", std::string("D:7"), std::string("Other"), 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied in place, because controllers already made share this vector; assigning a new one
    // would leave them writing to the old.
    ostrel->calls->clear();
    auto record = HVXVexloRegistration::init();
    record->setProfileID(c.profileID);
    record->setServiceType(c.serviceType);
    record->setRegistrationStatus(c.status);
    registry.ostrelAccountUpdate(record);
    EXPECT_TRUE(ostrel->calls->empty()) << "the call runs on its own queue";
    // Runs what the update queued. The rejected records go through this step too, so their empty
    // list means that nothing was sent and not that a call is still waiting.
    engine_.runReady();
    if (c.sent) {
      EXPECT_EQ(*ostrel->calls, std::vector<RecordingOstrelClass::Call>{*c.sent});
    } else {
      EXPECT_TRUE(ostrel->calls->empty());
    }
  }
  EXPECT_TRUE(log_->containsText("KSID number extracted from the profile id is null. profileId: D:0"));
  EXPECT_TRUE(log_->containsText("Could not split the profileId"));

  hvx::WeakLinkRegistry::shared()->unregisterLibrary(kOstrelLibraryName);
  // The cases above sent "D:7" with Qalmo for each status they tried, so the missing component is
  // what explains the empty list. The last case sent nothing, so no earlier call is left in it
  // either.
  auto record = HVXVexloRegistration::init();
  record->setProfileID(std::string("D:7"));
  record->setServiceType(std::string("Qalmo"));
  registry.ostrelAccountUpdate(record);
  engine_.runReady();  // without the component nothing is sent, and nothing fails
  EXPECT_TRUE(ostrel->calls->empty());
}

}  // namespace
}  // namespace devices_test
