// Phone-number, ad hoc and linked accounts made at load, for devices with and without SMS
// identification.
#include "HVXAgent/core/api/HVXDevicePropertiesStateNotifier.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "tests/HVXAgent/accounts/automatic/AutomaticAccountsFixture.h"

namespace automatic_test {
namespace {

using AutomaticAccountsTest = AutomaticAccountsFixture;

struct DeviceCase {
  const char* name;
  bool registrationSupported;
  bool smsIdentification;
  int64_t deviceType;
  std::vector<std::string> shape;  // the registry after the first load of an empty device
  bool warned;
};

TEST_F(AutomaticAccountsTest, FirstLoadCreatesPhoneNumberAccountsOnlyWhereTheDeviceCanIdentifyByText) {
  const std::vector<std::string> phoneAccounts = {"com.vexlo.private.ferrix.sms 0 adhoc on", "com.vexlo.qvt 0 on",
                                                  "com.vexlo.torvik 0 on"};
  const DeviceCase cases[] = {
      {"sms phone", true, true, 2, phoneAccounts, false},
      {"no sms phone", true, false, 2, {}, true},
      {"no registration phone", false, true, 2, {}, true},
      {"no sms computer", true, false, 3, {}, false},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    side_->calls.clear();
    setDevice(c.registrationSupported, c.smsIdentification, c.deviceType);
    for (const char* id : {kMessaging, kCalling, kMessagingAdHoc}) store(id, {}, {});
    start();
    EXPECT_EQ(shape(), c.shape);
    EXPECT_EQ(logged("Can't setup phone number accounts"), c.warned);
    // Each new primary phone-number account is asked to register.
    EXPECT_EQ(callsOf("registerAccount").size() >= 2, !c.shape.empty());
  }
}

TEST_F(AutomaticAccountsTest, ExtraPhoneNumberAccountIsDroppedSilentlyAndStopsRegistering) {
  store(kMessaging, {{"P1", 0, "", 5}, {"P2", 0, "", 5}}, {"P2"});
  auto& registry = start();
  EXPECT_TRUE(registry.accountWithUniqueID("P1"));
  EXPECT_FALSE(registry.accountWithUniqueID("P2"));
  // Dropped, it no longer registers and leaves the enabled set; no client is told.
  EXPECT_FALSE(registry.isEnabledAccount(std::string("P2")));
  const std::vector<std::string> deactivated = callsOf("deactivateRegistration");
  EXPECT_NE(std::find(deactivated.begin(), deactivated.end(), "P2"), deactivated.end());
  EXPECT_EQ(eventCount("accountRemoved:", "P2"), 0);
  EXPECT_TRUE(logged("Found **extra** phone number account"));
  EXPECT_EQ(accountsOf(kMessaging, 0).size(), 1u);
}

struct ExistingPhoneCase {
  const char* name;
  int64_t status;
  bool enabled;
  bool otherActiveSMS;  // another service holds an enabled, registered phone-number account
  bool asked;
};

TEST_F(AutomaticAccountsTest, ExistingPhoneNumberAccountIsAskedToRegisterAfterTheLoad) {
  const ExistingPhoneCase cases[] = {
      {"unregistered and enabled", 4, true, false, true},
      {"registered", 5, true, false, false},
      {"status one", 1, true, false, false},
      {"disabled without active sms", 4, false, false, false},
      {"disabled with active sms", 4, false, true, true},
  };
  for (const ExistingPhoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    side_->calls.clear();
    store(kMessaging, {{"P", 0, "", c.status}}, c.enabled ? std::vector<std::string>{"P"} : std::vector<std::string>{});
    store(kCalling, {{"Q", 0, "", c.otherActiveSMS ? 5 : 0}}, c.otherActiveSMS ? std::vector<std::string>{"Q"}
                                                                                  : std::vector<std::string>{});
    auto& registry = start();
    // The enable-and-register waits for the main queue's next turn, after the load.
    side_->calls.clear();
    auto askedP = [&] {
      const std::vector<std::string> asked = callsOf("registerAccount");
      return std::count(asked.begin(), asked.end(), "P") > 0;
    };
    engine_.runReady();
    EXPECT_EQ(askedP(), c.asked);
    if (c.asked) {
      EXPECT_TRUE(registry.isEnabledAccount(std::string("P")));
    }
  }
}

TEST_F(AutomaticAccountsTest, AdHocAccountsMirrorThePrimaryAndMismatchedOnesGo) {
  // A Vexlo ID primary on multiplex; while not paired only the paired-only types stay away.
  store(kMultiplex, {{"M", 1, "a@x", 5}}, {"M"});
  store(kGlimmerkey, {{"B", 1, "b@x", 0, kMultiplex, "M"}, {"A", 1, "A@X", 0, kMultiplex, "OTHER"}}, {});
  setPaired(true);
  auto& registry = start();
  // B was mismatched, A retained and pointed at M, enabled with it.
  EXPECT_FALSE(registry.accountWithUniqueID("B"));
  auto retained = registry.accountWithUniqueID("A");
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->primaryAccountUniqueID(), std::optional<std::string>("M"));
  EXPECT_TRUE(registry.isEnabledAccount(std::string("A")));
  // Velith (type 2, not the pairing topic) never suits a Vexlo ID primary; the type-5 service neither.
  EXPECT_TRUE(accountsOf(kVelith, 1).empty());
  EXPECT_TRUE(accountsOf(kObsoleteLocal, 1).empty());
  // The primary had no record: its ad hoc names were missing, so the registered primary registers.
  const std::vector<std::string> asked = callsOf("registerAccount");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "M"), asked.end());
}

TEST_F(AutomaticAccountsTest, ExtraAdHocAccountIsLoggedAsBothAndDeletedOnce) {
  store(kMessaging, {{"M", 0, "", 5}}, {"M"});
  store(kMessagingAdHoc, {{"A", 0, "", 0, kMessaging, "M"}, {"B", 0, "+1555", 0, kMessaging, "M"}}, {});
  auto& registry = start();
  EXPECT_TRUE(registry.accountWithUniqueID("A"));
  EXPECT_FALSE(registry.accountWithUniqueID("B"));
  EXPECT_TRUE(logged("Found **extra** adhoc account"));
  EXPECT_TRUE(logged("Found **mismatched** adhoc account"));
  EXPECT_EQ(eventCount("accountRemoved:", "B"), 1);
}

TEST_F(AutomaticAccountsTest, LinkedAccountIsCreatedForAVexloIDAccountAndFollowsItsState) {
  setDevice(true, false);
  store(kMessaging, {{"V", 1, "me@x", 5}}, {"V"});
  auto& registry = start();
  AccountList linked = accountsOf(kCalling, 1);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked.front()->loginID(), std::optional<std::string>("me@x"));
  EXPECT_TRUE(registry.isEnabledAccount(linked.front()->uniqueID()));
  const std::vector<std::string> asked = callsOf("registerAccount");
  EXPECT_NE(std::find(asked.begin(), asked.end(), linked.front()->uniqueID()), asked.end());
}

TEST_F(AutomaticAccountsTest, DisabledVexloIDAccountDisablesItsEnabledLinkedAccountAsTheUser) {
  setDevice(true, false);
  // The calling service comes first in registry order, so its account decides.
  store(kCalling, {{"V", 1, "me@x", 5}}, {});
  store(kMessaging, {{"L", 1, "me@x", 5}}, {"L"});
  auto& registry = start();
  auto linked = registry.accountWithUniqueID("L");
  ASSERT_TRUE(linked);
  EXPECT_FALSE(registry.isEnabledAccount(std::string("L")));
  EXPECT_TRUE(linked->isUserDisabled());
}


// The registry listens to the paired-device delivery's connectivity and republishes it as the
// device's state bits; the delivery holds it weakly, so a registry that is gone hears nothing.
class RecordingStateNotifier final : public ::HVXDevicePropertiesStateNotifier {
 public:
  void setStateForPropertyDeviceUniqueID(uint64_t state, uint64_t property, const std::string& uniqueID) override {
    sets.push_back(uniqueID + " " + std::to_string(state) + "/" + std::to_string(property));
  }
  void updateStateForDeviceWithUniqueID(const std::string&) override {}
  std::vector<std::string> sets;
};

TEST_F(AutomaticAccountsTest, ConnectivityOfThePairedDeviceDeliveryBecomesDeviceStateBits) {
  auto notifier = std::make_shared<RecordingStateNotifier>();
  hvx::Instances::installForTesting<::HVXDevicePropertiesStateNotifier>(notifier);
  start();
  delivery_->announceConnected("dev-1", true);
  delivery_->announceConnected("dev-1", false);
  const std::string connected = std::to_string(kHVXDeviceStatePropertiesIsConnected);
  EXPECT_EQ(notifier->sets, (std::vector<std::string>{"dev-1 " + connected + "/" + connected, "dev-1 0/" + connected}));

  stopRegistry();
  delivery_->announceConnected("dev-1", true);
  EXPECT_EQ(notifier->sets.size(), 2u);
}

}  // namespace
}  // namespace automatic_test
