#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXRestrictions.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/managedprefs/QLManagedPreferences.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::restrictions_test {

using hvx::testing::FakeAccount;

inline const std::string kPellux(hvx::core::HVXRestrictions::kPelluxServiceIdentifier);
inline const std::string kCalling(hvx::core::HVXRestrictions::kCallingServiceIdentifier);
inline const std::string kQalmo(hvx::core::HVXRestrictions::kQalmoServiceIdentifier);

// The identifier doubles as the push topic, and the empty weak pointer means the service has no
// controller behind it.
inline std::shared_ptr<HVXDService> makeService(const std::string& identifier) {
  ValueDictionary properties;
  properties.set(std::string(HVXServicePropertyIdentifier), Value(identifier));
  properties.set(std::string(HVXServicePropertyPushTopic), Value(identifier));
  return hvx::core::HVXDService::initWithServiceDictionary(properties, std::weak_ptr<HVXDServiceController>());
}

// A registry over FakeAccounts that enables and disables by setting their flag, as the real
// one does through its enabled set. Its disable entry is the user's and the restrictions' alike,
// and like the real one it clears the automatic mark there, before the restrictions set it. It
// records each call with the queue it ran on.
class RecordingRegistry final : public hvx::testing::StubAccountController {
 public:
  // Clearing this does not empty the list: accounts() still returns every entry, so a test can
  // tell waiting for the load from having no accounts.
  bool loaded = true;
  AccountList list;
  std::vector<std::string> calls;  // "enable <id>" / "disable <id>"
  // Once one call runs off the main thread this stays false for the rest of the test.
  bool allCallsOnMain = true;

  AccountList accounts() const override { return list; }
  bool accountsLoaded() const override { return loaded; }
  bool isEnabledAccount(const std::optional<std::string>& uniqueID) const override {
    // A missing ID is looked up as the empty string, and an ID that matches no account reads as
    // not enabled.
    std::shared_ptr<FakeAccount> account = find(uniqueID.value_or(""));
    return account && account->enabled;
  }
  void enableAccountWithUniqueID(const std::string& uniqueID) override {
    // Recorded before the lookup, so a call with an unknown ID still shows up in the list.
    note("enable " + uniqueID);
    if (std::shared_ptr<FakeAccount> account = find(uniqueID)) account->enabled = true;
  }
  void disableAccountWithUniqueID(const std::string& uniqueID) override {
    note("disable " + uniqueID);
    if (std::shared_ptr<FakeAccount> account = find(uniqueID)) {
      account->enabled = false;
      account->setWasDisabledAutomatically(false);
    }
  }

  // Returns the first match, or null when there is none. The cast is unchecked, so the list must
  // hold nothing but FakeAccount objects.
  std::shared_ptr<FakeAccount> find(const std::string& uniqueID) const {
    for (const auto& account : list) {
      if (account->uniqueID() == uniqueID) return std::static_pointer_cast<FakeAccount>(account);
    }
    return nullptr;
  }

 private:
  void note(std::string call) {
    allCallsOnMain = allCallsOnMain && platform::Queue::isMainThread();
    calls.push_back(std::move(call));
  }
};

// The restrictions over a device-facts file in a temporary directory, a management profile of
// their own and a recording registry; the default centre's restrictions-changed posts counted.
class RestrictionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Logger::shared().setStandardErrorLoggingEnabled(false);
    registry_ = std::make_shared<RecordingRegistry>();
    managed_ = std::make_shared<QLManagedPreferences>();
    changedToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kHVXRestrictionsChangedNotification), {}, std::nullopt,
        [this](const platform::Notification& note) {
          ++changedPosts_;
          // Stays true after the first post that carries an object, whatever later posts carry.
          changedHadObject_ = changedHadObject_ || !note.object.empty();
        });
  }
  // The restrictions go first, while the registry and profile they use still exist. The observer
  // captures this fixture, so it must be removed before the fixture is destroyed. The centre, the
  // instances and the logger are shared by the whole process, and what is left in them would reach
  // the next test.
  void TearDown() override {
    restrictions_.reset();
    platform::NotificationCenter::defaultCenter().removeObserver(changedToken_);
    Instances::resetForTesting();
    Logger::shared().resetSettingsForTesting();
  }

  // Writes conf/device.plist with the given flags over the built-in facts.
  void writeDeviceFacts(const std::map<std::string, bool>& flags) {
    // An empty map writes an empty dictionary, which is how a test takes back flags it wrote
    // earlier.
    ValueDictionary facts;
    for (const auto& [key, value] : flags) facts.set(key, Value(value));
    std::filesystem::path file = dir_.path() / "device.plist";
    PlistEncodeResult encoded = XmlPlistWriter::encode(Value(facts));
    // A failure here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(encoded);
    test::writeFile(file, *encoded.bytes);
  }

  // The device support the restrictions read, made at first use over the file as it is then.
  std::shared_ptr<PXDeviceSupport> device() {
    // Later calls return the same object. To start over from a rewritten file, a test must reset
    // device_, which also makes a new store here.
    if (!device_) {
      store_ = std::make_shared<platform::DeviceFactsStore>(dir_.path() / "device.plist");
      device_ = std::make_shared<PXDeviceSupport>(store_, managed_);
    }
    return device_;
  }

  std::shared_ptr<hvx::core::HVXRestrictions> create() {
    hvx::core::HVXRestrictions::Inputs inputs;
    // Builds the device support now, because the lambda below only hands out device_ and would
    // return null if nothing had made it.
    device();
    inputs.deviceSupport = [this] { return device_; };
    inputs.managedPreferences = managed_;
    // Both lambdas capture this fixture and read its members when called, so the restrictions must
    // not outlive it. A test that keeps the returned pointer should hold it in a local variable.
    inputs.accountRegistry = [this]() -> std::shared_ptr<HVXDAccountController> { return registry_; };
    restrictions_ = hvx::core::HVXRestrictions::create(std::move(inputs));
    return restrictions_;
  }

  std::shared_ptr<FakeAccount> addAccount(const std::string& uniqueID, const std::shared_ptr<HVXDService>& service,
                                          bool enabled, bool adHoc = false) {
    auto account = std::make_shared<FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->serviceValue = service;
    account->enabled = enabled;
    account->adHoc = adHoc;
    // The registry and the caller share one object, so a test sees enable and disable calls
    // through the pointer it gets back. Adding an account tells the restrictions nothing.
    registry_->list.push_back(account);
    return account;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  platform::TestEngine engine_;
  test::TemporaryDirectory dir_;
  std::shared_ptr<RecordingRegistry> registry_;
  std::shared_ptr<QLManagedPreferences> managed_;
  std::shared_ptr<platform::DeviceFactsStore> store_;
  std::shared_ptr<PXDeviceSupport> device_;
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions_;
  platform::NotificationObserverToken changedToken_;
  int changedPosts_ = 0;
  bool changedHadObject_ = false;
  // The services are built with the fixture, before SetUp runs, so these initializers cannot use
  // the registry or the profile.
  std::shared_ptr<HVXDService> qalmoService_ = makeService(kQalmo);
  std::shared_ptr<HVXDService> pelluxService_ = makeService(kPellux);
  std::shared_ptr<HVXDService> callingService_ = makeService(kCalling);
};

}  // namespace hvx::restrictions_test
