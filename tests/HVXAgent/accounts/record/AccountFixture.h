#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/record/FakeAccountRegistry.h"
#include "tests/HVXAgent/accounts/record/RecordingRegistrationSide.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace record_test {

using hvx::Value;
using hvx::ValueDictionary;
using Account = hvx::accounts::HVXDAccount;

// Makes an owned string from a key constant, as dictionary entries and set need; lookups such as
// find and contains take the constant directly.
inline std::string k(std::string_view name) { return std::string(name); }

inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kCalling = "com.vexlo.qvt";
inline constexpr const char* kMessagingAdHoc = "com.vexlo.private.ferrix.sms";
inline constexpr const char* kMultiplex = "com.vexlo.private.ferrix.multiplex1";
inline constexpr const char* kGlimmerkey = "com.vexlo.private.ferrix.glimmerkey";
inline constexpr const char* kVelith = "com.vexlo.private.ferrix.velith";
inline constexpr const char* kPairedOnly = "com.vexlo.private.ferrix.pairedonly";
inline constexpr const char* kSubService = "com.vexlo.private.ferrix.sub";
inline constexpr const char* kKSHandle = "com.vexlo.private.ferrix.kshandle";

// One alias entry of accountInfo.
inline Value aliasEntry(const std::string& alias, std::optional<int64_t> status = 3) {
  ValueDictionary entry{{k(kHVXServiceDefaultsAliasKey), Value(alias)}};
  // Passing std::nullopt leaves the status key out altogether, which is a different input from a
  // stored status of 0.
  if (status) entry.set(k(kHVXServiceDefaultsAliasStatusKey), Value(*status));
  return Value(entry);
}

// Holds a status and no error codes, so an account given this info reports its default errors.
inline Value registrationInfo(int64_t status) {
  return Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(status)}});
}

// One account event a client would receive.
struct SentEvent {
  std::string broadcaster;
  // Empty when the event was addressed without a topic.
  std::string topic;
  std::string selector;
  std::string uniqueID;
  // Stays null, with uniqueID empty, when the event did not carry exactly two arguments.
  Value value;
};

// A temporary root whose catalogue holds the services above, a recording daemon, a fake registry,
// a recording registration side, the device facts of each test and the test engine.
//
// Services: messaging and calling list each other as linked and are registration topics; the
// messaging ad hoc service (type 3); multiplex with the ad hoc services glimmerkey and velith
// (type 2) and a paired-only one (type 1); a sub-service of multiplex; a service that registers
// with its KS handle.
class AccountFixture : public ::testing::Test {
 protected:
  // The definition files are written before the catalogue is created, and the catalogue is
  // installed before any account exists, because the helpers below resolve their services through
  // it.
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body but still runs
    // TearDown.
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    // The link is written in both directions, since each definition names just its own partners;
    // the linked-account test looks from either side.
    writeService(kMessaging, {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kCalling)})}});
    writeService(kCalling, {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kMessaging)})}});
    writeService(kMessagingAdHoc, {{k(HVXServicePropertyAdHocServiceType), Value(3)}});
    writeService(kMultiplex, {});
    writeService(kGlimmerkey, {{k(HVXServicePropertyAdHocServiceType), Value(2)}});
    writeService(kVelith, {{k(HVXServicePropertyAdHocServiceType), Value(2)}});
    writeService(kPairedOnly, {{k(HVXServicePropertyAdHocServiceType), Value(1)},
                               {k(HVXServicePropertyEnabledOnlyWhenPaired), Value(true)}});
    writeService(kSubService, {{k(HVXServicePropertySuperService), Value(kMultiplex)}});
    writeService(kKSHandle, {{k(HVXServicePropertyAutoConfigureKSID), Value(true)}});
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    // The installed pointers are the fixture's own members, so what the account code does to these
    // objects is visible to the test without another lookup.
    hvx::Instances::installForTesting<HVXDaemon>(daemon_);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side_);
    // The starting device has no SMS identification and no number; a test that needs other facts
    // calls setDevice again.
    setDevice(false, std::nullopt);
  }

  // Runs before the members below are destroyed, so the global slots let go of the fakes while the
  // engine, the log sink and the temporary root still exist.
  void TearDown() override {
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // The extra entries are passed on with the identifier; an empty list, as for multiplex, adds no
  // properties.
  void writeService(const std::string& identifier, std::initializer_list<ValueDictionary::Entry> more) {
    hvx::testing::writeServiceDefinition(root_.path(), identifier, more);
  }

  // Device facts: whether the device identifies its number by SMS, and its number.
  void setDevice(bool smsIdentification, const std::optional<std::string>& phoneNumber) {
    ValueDictionary facts{{"supportsSMSIdentification", Value(smsIdentification)}};
    // Without a number the key is left out rather than stored as an empty string.
    if (phoneNumber) facts.set("telephoneNumber", Value(*phoneNumber));
    const std::filesystem::path file = root_.path() / "conf" / "device-facts.plist";
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(facts)).bytes);
    // Installs a new support object over the rewritten file, so facts read by an earlier one
    // cannot linger. This lets a table-driven test call setDevice once per row; each call replaces
    // both facts.
    hvx::Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  }

  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. An
  // unknown identifier therefore fails the test, yet null is still returned and reaches the
  // caller.
  std::shared_ptr<HVXDService> service(const std::string& identifier) {
    auto found = catalogue_->serviceWithIdentifier(identifier);
    EXPECT_TRUE(found) << identifier;
    return found;
  }

  // A stored account as the registry loads it; null when refused.
  std::shared_ptr<Account> load(const ValueDictionary& stored, const std::string& serviceID,
                                const std::string& uniqueID = "A") {
    // The factory returns a pointer to the global HVXDAccount type, hence the cast; a null result
    // stays null. The account is neither added to the registry nor enabled, so lookups through the
    // registry do not find it.
    return std::static_pointer_cast<Account>(Account::initWithDictionaryServiceUniqueID(stored, service(serviceID), uniqueID));
  }

  // A new primary account, added to the registry (and enabled when asked).
  std::shared_ptr<Account> add(const std::string& uniqueID, const std::string& serviceID, int64_t type,
                               const std::optional<std::string>& login, ValueDictionary config = {},
                               bool enabled = true) {
    auto account =
        Account::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(login, service(serviceID), uniqueID, type, config);
    EXPECT_TRUE(account) << uniqueID;
    // Stops before the registry is given a null account; the failure has already been recorded,
    // and the caller receives null.
    if (!account) return nullptr;
    registry_->add(account);
    // Enabling is a separate set of unique IDs in the fake registry, so an account can be
    // registered there and still count as disabled, as the super-account test needs.
    if (enabled) registry_->enabled.insert(uniqueID);
    return account;
  }

  // A new ad hoc account of `primaryID`, added to the registry.
  std::shared_ptr<Account> addAdHoc(const std::string& uniqueID, const std::string& serviceID, int64_t type,
                                    const std::optional<std::string>& login, const std::string& primaryID) {
    // The primary is given by unique ID and should already be in the registry, as creation refuses
    // an unknown one. Unlike add, this helper does not mark the new account as enabled.
    auto account = Account::initAdHocAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccount(
        login, service(serviceID), uniqueID, type, std::nullopt, primaryID);
    EXPECT_TRUE(account) << uniqueID;
    if (account) registry_->add(account);
    return account;
  }

  // The account events sent so far (selectors starting "account:"), oldest first.
  std::vector<SentEvent> accountEvents() const {
    std::vector<SentEvent> sent;
    for (const auto& event : daemon_->events()) {
      // rfind with position 0 can match just at the start, so this is a prefix test:
      // "account:displayNameChanged:" passes, while a selector with "account:" further in is
      // skipped.
      if (event.selector.rfind("account:", 0) != 0) continue;
      // Null both when the message has no arguments key and when its value is not an array.
      const Value::Array* arguments = event.message.find(hvx::kCallArgumentsKey)
                                          ? event.message.find(hvx::kCallArgumentsKey)->arrayValue()
                                          : nullptr;
      SentEvent one{event.audience.broadcaster, event.audience.topic.value_or(""), event.selector, "", Value()};
      // The expected shape is the account's unique ID followed by the value. An event of another
      // shape is still returned, with both fields blank, so tests that count events do not miss
      // it.
      if (arguments && arguments->size() == 2) {
        one.uniqueID = (*arguments)[0].as<std::string>().value_or("");
        one.value = (*arguments)[1];
      }
      sent.push_back(std::move(one));
    }
    return sent;
  }

  // Compares the whole selector, trailing colon included, and keeps the order in which the events
  // were sent.
  std::vector<SentEvent> eventsNamed(const std::string& selector) const {
    std::vector<SentEvent> found;
    for (auto& event : accountEvents()) {
      if (event.selector == selector) found.push_back(event);
    }
    return found;
  }

  // The engine first: everything made later may post to it and is gone before it.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  // Declared before scopedLog_, which is constructed from it; members are built in declaration
  // order and destroyed in reverse.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
  // Null until SetUp has written the definition files.
  std::shared_ptr<HVXDServiceController> catalogue_;
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<FakeAccountRegistry> registry_ = std::make_shared<FakeAccountRegistry>();
  std::shared_ptr<RecordingRegistrationSide> side_ = std::make_shared<RecordingRegistrationSide>();
};

}  // namespace record_test
