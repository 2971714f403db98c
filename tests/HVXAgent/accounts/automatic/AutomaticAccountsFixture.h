#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The registry's header first: it names the account interface, which the record's class of the
// same name inside the namespace would hide.
#include "HVXAgent/accounts/HVXDAccountController.h"
// (the rest in order)
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/record/RecordingRegistrationSide.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/support/TemporaryDirectory.h"

namespace automatic_test {

using hvx::Value;
using hvx::ValueDictionary;
using AccountList = ::HVXDAccountController::AccountList;

inline std::string k(std::string_view name) { return std::string(name); }

// Services of the fixture's catalogue.
inline constexpr const char* kMessaging = "com.vexlo.torvik";       // wants a phone number, linked to calling
inline constexpr const char* kCalling = "com.vexlo.qvt";            // wants a phone number, linked to messaging
inline constexpr const char* kMessagingAdHoc = "com.vexlo.private.ferrix.sms";  // ad hoc type 3 of messaging
inline constexpr const char* kMultiplex = "com.vexlo.private.ferrix.multiplex1";  // ad hoc types 1, 2, 5
inline constexpr const char* kGlimmerkey = "com.vexlo.private.ferrix.glimmerkey";  // type 2
inline constexpr const char* kVelith = "com.vexlo.private.ferrix.velith";          // type 2
inline constexpr const char* kObsoleteLocal = "com.vexlo.private.ferrix.kiosk";    // type 5
inline constexpr const char* kPlain = "com.vexlo.private.ferrix.plain";            // primary, nothing else
inline constexpr const char* kTamrix = "com.vexlo.private.ferrix.tamrix";          // primary

// One stored account of a service domain.
struct StoredAccount {
  StoredAccount(std::string id, int64_t accountType, std::string loginID, int64_t registrationStatus = 0,
                std::optional<std::string> primaryServiceID = std::nullopt,
                std::optional<std::string> primaryUniqueID = std::nullopt)
      : uniqueID(std::move(id)),
        type(accountType),
        login(std::move(loginID)),
        status(registrationStatus),
        primaryService(std::move(primaryServiceID)),
        primaryID(std::move(primaryUniqueID)) {}
  std::string uniqueID;
  int64_t type = 1;
  std::string login;
  int64_t status = 0;  // registration status; 0 stores none
  std::optional<std::string> primaryService;  // ad hoc accounts: the primary's service and unique ID
  std::optional<std::string> primaryID;
};

// A registry of real account records over a temporary root on the test engine: a catalogue of
// the services above, the device facts of each test, a pairing manager, a paired-device delivery
// controller, a recording daemon and a registration side that records what accounts are asked.
class AutomaticAccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    writeService(kMessaging, {{k(HVXServicePropertyWantsPhoneNumberAccount), Value(true)},
                              {k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kCalling)})}});
    writeService(kCalling, {{k(HVXServicePropertyWantsPhoneNumberAccount), Value(true)},
                            {k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kMessaging)})}});
    writeService(kMessagingAdHoc, {{k(HVXServicePropertyAdHocServiceType), Value(3)},
                                   {k(HVXServicePropertyWantsPhoneNumberAccount), Value(true)}});
    writeService(kMultiplex, {});
    writeService(kGlimmerkey, {{k(HVXServicePropertyAdHocServiceType), Value(2)}});
    writeService(kVelith, {{k(HVXServicePropertyAdHocServiceType), Value(2)}});
    writeService(kObsoleteLocal, {{k(HVXServicePropertyAdHocServiceType), Value(5)}});
    writeService(kPlain, {});
    writeService(kTamrix, {});
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<HVXDaemon>(daemon_);
    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side_);
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(QLSystemMonitorState{}, nullptr));
    setDevice(true, true);
  }

  void TearDown() override {
    registry_.reset();
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  void writeService(const std::string& identifier, std::initializer_list<ValueDictionary::Entry> more) {
    hvx::testing::writeServiceDefinition(root_.path(), identifier, more);
  }

  // Device facts: whether the device can register at all and identify its number by SMS.
  void setDevice(bool registrationSupported, bool smsIdentification, int64_t deviceType = 2) {
    ValueDictionary facts{{"registrationSupported", Value(registrationSupported)},
                          {"supportsSMSIdentification", Value(smsIdentification)},
                          {"deviceType", Value(deviceType)}};
    const std::filesystem::path file = root_.path() / "conf" / "device-facts.plist";
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(facts)).bytes);
    hvx::Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  }

  void setPaired(bool paired) {
    pairing_->setPairedDevices(paired ? std::set<std::string>{"companion"} : std::set<std::string>{},
                               paired ? std::optional<std::string>("companion") : std::nullopt);
  }

  std::shared_ptr<HVXDService> service(const std::string& identifier) const {
    auto found = catalogue_->serviceWithIdentifier(identifier);
    EXPECT_TRUE(found) << identifier;
    return found;
  }

  // Writes a service's domain: the accounts and the enabled list. A running registry is gone
  // first, so its last save cannot overwrite what the test writes.
  void store(const std::string& serviceID, const std::vector<StoredAccount>& accounts,
             const std::vector<std::string>& enabled) {
    stopRegistry();
    ValueDictionary stored;
    for (const StoredAccount& account : accounts) {
      ValueDictionary info{{k(kHVXServiceDefaultsAccountTypeKey), Value(account.type)}};
      if (!account.login.empty()) info.set(k(kHVXServiceDefaultsLoginAsKey), Value(account.login));
      if (account.status != 0) {
        info.set(k(kHVXServiceDefaultsRegistrationInfoKey),
                 Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(account.status)}}));
      }
      if (account.primaryService) info.set(k(kHVXServiceDefaultsPrimaryServiceNameKey), Value(*account.primaryService));
      if (account.primaryID) info.set(k(kHVXServiceDefaultsPrimaryAccountKey), Value(*account.primaryID));
      stored.set(account.uniqueID, Value(std::move(info)));
    }
    Value::Array list;
    for (const std::string& id : enabled) list.emplace_back(id);
    ASSERT_TRUE(QLSetDomainValues(service(serviceID)->preferencesDomain(),
                                  ValueDictionary{{k(kHVXServiceDefaultsAccounts), Value(std::move(stored))},
                                                  {k(kHVXServiceDefaultsEnabledAccounts), Value(std::move(list))}},
                                  {}));
  }

  // The daemon stops: the registry writes its accounts and is gone.
  void stopRegistry() {
    if (!registry_) return;
    hvx::Instances::installForTesting<::HVXDAccountController>(nullptr);
    registry_.reset();
  }

  // A new registry (a new start of the daemon) that has loaded the stored accounts.
  hvx::accounts::HVXDAccountController& start() {
    stopRegistry();
    hvx::accounts::HVXDAccountController::Dependencies dependencies;
    dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
    registry_ = hvx::accounts::HVXDAccountController::create(
        [](const ValueDictionary& info, const std::shared_ptr<HVXDService>& service, const std::string& uniqueID) {
          return hvx::accounts::HVXDAccount::initWithDictionaryServiceUniqueID(info, service, uniqueID);
        },
        dependencies);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    registry_->loadStoredAccounts();
    return *registry_;
  }

  // The accounts of a service with the type, in registry order.
  AccountList accountsOf(const std::string& serviceID, int64_t type) const {
    return registry_->_accountsOnServiceWithType(service(serviceID), type);
  }

  // "<service> <type>" for each account, sorted: the registry's shape at a glance.
  std::vector<std::string> shape() const {
    std::vector<std::string> lines;
    for (const auto& account : registry_->accounts()) {
      lines.push_back(account->service()->identifier() + " " + std::to_string(account->accountType()) +
                      (account->isAdHocAccount() ? " adhoc" : "") +
                      (registry_->isEnabledAccount(account->uniqueID()) ? " on" : " off"));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The recorded calls of one operation, as unique IDs in order.
  std::vector<std::string> callsOf(const std::string& operation) const {
    std::vector<std::string> ids;
    for (const std::string& call : side_->calls) {
      if (call.rfind(operation + " ", 0) == 0) ids.push_back(call.substr(operation.size() + 1));
    }
    return ids;
  }

  // How many events with the selector named the account (by unique ID or setup info).
  int eventCount(const std::string& selector, const std::string& uniqueID) const {
    int count = 0;
    for (const auto& event : daemon_->events()) {
      if (event.selector != selector) continue;
      std::optional<Value::Array> arguments = event.message.get<Value::Array>(hvx::kCallArgumentsKey);
      if (!arguments || arguments->empty()) continue;
      const Value& first = arguments->front();
      if (first.as<std::string>().value_or(first.get<std::string>(kHVXServiceDefaultsUniqueIDKey).value_or("")) ==
          uniqueID) {
        ++count;
      }
    }
    return count;
  }

  bool logged(const std::string& text) const { return log_->containsText(text); }

  // The engine first: everything made later may post to it and is gone before it.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
  std::shared_ptr<HVXDServiceController> catalogue_;
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<hvx::test::FakeUTunDeliveryController> delivery_ =
      std::make_shared<hvx::test::FakeUTunDeliveryController>();
  std::shared_ptr<record_test::RecordingRegistrationSide> side_ =
      std::make_shared<record_test::RecordingRegistrationSide>();
  std::shared_ptr<hvx::accounts::HVXDAccountController> registry_;
};

}  // namespace automatic_test
