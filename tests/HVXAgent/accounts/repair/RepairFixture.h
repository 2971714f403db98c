#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/HVXDRegistrationListener.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::repair_test {

// Counts the account syncs the registry asks for.
class CountingAccountSync final : public ::HVXAccountSync {
 public:
  void synchronizeAccounts() override { ++accountSyncs; }
  void synchronizePreferredAccount() override {}
  void incomingSyncMessage(const hvx::ValueDictionary&) override {}
  int accountSyncs = 0;
};

// Service flags a test sets, or-ed together.
enum ServiceTrait : unsigned {
  // The values are separate bits, so they can be combined and tested with &. A new trait needs an
  // unused bit and a row in the table in makeService().
  kWantsPhoneNumberAccount = 1,
  kNimbroBased = 2,
  kAutoRegistersAllHandles = 4,
  kEnabledOnlyWhenPaired = 8,
};

// Builds the service from a property dictionary. Traits that are not asked for are left out, not
// written as false: 1 | 2 = 3 writes the phone-number and Nimbro keys and no other flag.
inline std::shared_ptr<HVXDService> makeService(const std::string& identifier, unsigned traits = 0,
                                                std::optional<int64_t> adHocType = std::nullopt) {
  ValueDictionary properties;
  properties.set(std::string(HVXServicePropertyIdentifier), Value(identifier));
  properties.set(std::string(HVXServicePropertyPushTopic), Value("com.vexlo.test." + identifier));
  const std::pair<ServiceTrait, std::string_view> flags[] = {
      {kWantsPhoneNumberAccount, HVXServicePropertyWantsPhoneNumberAccount},
      {kNimbroBased, HVXServicePropertyNimbroService},
      {kAutoRegistersAllHandles, HVXServicePropertyAutoConfigureVettedAddresses},
      {kEnabledOnlyWhenPaired, HVXServicePropertyEnabledOnlyWhenPaired},
  };
  for (const auto& [trait, key] : flags) {
    if (traits & trait) properties.set(std::string(key), Value(true));
  }
  // The optional is tested, not the number, so a type of 0 is written too.
  if (adHocType) properties.set(std::string(HVXServicePropertyAdHocServiceType), Value(*adHocType));
  return hvx::core::HVXDService::initWithServiceDictionary(properties);
}

// A registry over a temporary root on the test engine: a recording daemon, the real central
// registration listener, a counting account sync, a device that identifies its number by SMS
// and the services of `services_`. Accounts are added as fakes.
class RepairFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    platform::Random::seed(7);
    Instances::installForTesting<::HVXDaemon>(daemon_);
    Instances::installForTesting<::HVXAccountSync>(sync_);
    Instances::installForTesting<::HVXDRegistrationListener>(listener_);
    monitor_ = QLSystemMonitor::create(QLSystemMonitorState{}, nullptr);
    Instances::installForTesting<QLSystemMonitor>(monitor_);
    setDevice(true, true);
  }

  // The registry goes first, while the instances it works with are still installed. Dropping the
  // preference store and reseeding keep this test's values and fixed seed out of the next test.
  void TearDown() override {
    registry_.reset();
    Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
    platform::Random::reseedFromEntropy();
  }

  // Installs a new support object over a new store, so no facts read earlier linger. A registry
  // that is already running looks again only when something prompts it, so a test may have to post
  // a notification.
  void setDevice(bool registrationSupported, bool smsIdentification) {
    ValueDictionary facts{{"registrationSupported", Value(registrationSupported)},
                          {"supportsSMSIdentification", Value(smsIdentification)}};
    const std::filesystem::path file = root_.path() / "conf" / "device-facts.plist";
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, *XmlPlistWriter::encode(Value(facts)).bytes);
    Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  }

  // Writes the directory server's bag and loads it (announcing the reload).
  void setBag(const ValueDictionary& values) {
    const std::filesystem::path file = HVXServerBag::pathForBagType(0);
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, *XmlPlistWriter::encode(Value(values)).bytes);
    // A failed assertion here leaves setBag() but not the test that called it.
    ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
    // Runs the work queued by the reload, so its effects are in place when the caller checks them.
    engine_.runReady();
  }

  // Creates the registry (no stored accounts) and loads.
  accounts::HVXDAccountController& makeRegistry() {
    accounts::HVXDAccountController::Dependencies dependencies;
    // services_ is read when the registry asks, not copied now, so later changes to it are seen.
    // The captured pointer requires the registry to go before the fixture.
    dependencies.allServices = [this] { return services_; };
    dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
    registry_ = accounts::HVXDAccountController::create(nullptr, dependencies);
    // Until this load is done, the registry turns repairs away.
    registry_->loadStoredAccounts();
    return *registry_;
  }

  // What a restart does to this process's state: the registry goes, and the preferences are
  // read from disk again.
  void restart() {
    // The old registry and the cached preferences must both be gone before the new registry is
    // made, or it would not start from what is on disk. The clock, log and installed instances
    // carry over; fake accounts do not.
    registry_.reset();
    platform::SharedPreferenceStore::install(nullptr);
    makeRegistry();
  }

  // Adds an account to the registry, enabled when asked.
  std::shared_ptr<testing::FakeAccount> addAccount(const std::string& uniqueID,
                                                   const std::shared_ptr<HVXDService>& service, int64_t type,
                                                   bool enabled) {
    auto account = std::make_shared<testing::FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->serviceValue = service;
    account->accountTypeValue = type;
    account->loginIDValue = uniqueID;
    // Adding comes before enabling, because the account is enabled by looking up its ID. registry_
    // must already exist.
    registry_->_addAccount(account);
    if (enabled) registry_->_enableAccountWithUniqueID(uniqueID);
    return account;
  }

  static int registerCalls(const testing::FakeAccount& account) {
    int calls = 0;
    // The comparison yields 0 or 1, so the sum is the number of exact matches.
    for (const std::string& call : account.calls) calls += call == "registerAccount";
    return calls;
  }

  size_t linesStartingWith(const std::string& prefix) const {
    size_t count = 0;
    // rfind with position 0 can match only at the start of the text. Records from before a restart
    // are counted too.
    for (const LogRecord& record : log_->records()) count += record.text.rfind(prefix, 0) == 0;
    return count;
  }

  // Empty when the key is missing and also when the stored value does not yield a double.
  static std::optional<double> storedDouble(const char* key) {
    std::optional<Value> value = QLGetAppValueForKey(key);
    return value ? value->as<double>() : std::nullopt;
  }
  static std::optional<int64_t> storedInt(const char* key) {
    std::optional<Value> value = QLGetAppValueForKey(key);
    return value ? value->as<int64_t>() : std::nullopt;
  }

  // Declared first and therefore destroyed last, so the engine is there for the whole life of the
  // other members.
  platform::TestEngine engine_;
  test::TemporaryRoot root_;
  std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
  // Has to follow log_, since members are initialised in order of declaration and this one reads
  // it.
  ScopedLogSink logScope_{log_};
  std::shared_ptr<testing::RecordingDaemon> daemon_ = std::make_shared<testing::RecordingDaemon>();
  std::shared_ptr<CountingAccountSync> sync_ = std::make_shared<CountingAccountSync>();
  std::shared_ptr<accounts::HVXDRegistrationListener> listener_ = accounts::HVXDRegistrationListener::create();
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::vector<std::shared_ptr<HVXDService>> services_;
  // Null until a test creates a registry; addAccount() and the timer helpers dereference it
  // unchecked.
  std::shared_ptr<accounts::HVXDAccountController> registry_;
};

}  // namespace hvx::repair_test
