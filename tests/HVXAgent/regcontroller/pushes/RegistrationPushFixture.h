#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/regcontroller/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "HVXAgent/regcontroller/pushes/RegistrationPushCommandTable.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/support/TemporaryDirectory.h"

namespace pushes_test {

using hvx::Value;
using hvx::ValueDictionary;

// A registered handler is expected to list exactly this topic, so a push delivered under another
// one reaches no handler.
inline constexpr const char* kTopic = "com.vexlo.private.halvix.registration";

// A registry of fake accounts in the order the test adds them.
class FakeRegistry final : public hvx::testing::StubAccountController {
 public:
  // Open to the tests, which empty it between cases. Its order is also the order in which results
  // gathered over all accounts come out.
  AccountList all;
  AccountList accounts() const override { return all; }
  // Services are compared by pointer, so an account matches only if it holds the very object
  // passed in, not another one with the same name. A null service would match the accounts that
  // have none.
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    AccountList on;
    for (const auto& account : all) {
      if (account->service() == service) on.push_back(account);
    }
    return on;
  }
};

// Records each listener operation it is given, as "<operation> <values>".
class RecordingListener : public HVXRegistrationPushHandlerListener {
 public:
  // Oldest first and never cleared here; a test that runs several cases on one listener clears it
  // itself.
  std::vector<std::string> calls;
  // Empty both before any devices push and after one without a token, so `calls` has to be checked
  // to tell the two apart.
  std::optional<hvx::Data> lastToken;
};

// Implements only the other-devices operation.
class DevicesListener final : public RecordingListener {
 public:
  // A missing value is logged as "-", so a push with neither profile ID nor service gives "devices
  // - -". The token stays out of the text and is kept whole in `lastToken`.
  void handlerProfileDeviceUpdatedService(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<hvx::Data>& token,
                                          const std::optional<std::string>& service) override {
    calls.push_back("devices " + profileID.value_or("-") + " " + service.value_or("-"));
    lastToken = token;
  }
};

// Implements every operation but the re-register one.
class EveryOperationListener final : public RecordingListener {
 public:
  void handlerReloadBag(const std::shared_ptr<HVXRegistrationPushHandler>&,
                        const std::optional<std::string>& service) override {
    calls.push_back("bag " + service.value_or("-"));
  }
  // A status of 0 is logged as "0" and a missing one as "-", which lets a test see whether the
  // value was read at all.
  void handlerProfileEmailConfirmedStatus(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<std::string>& email,
                                          const std::optional<int64_t>& status) override {
    calls.push_back("email " + profileID.value_or("-") + " " + email.value_or("-") + " " +
                    (status ? std::to_string(*status) : "-"));
  }
  void handlerProfileHandlesUpdatedStatus(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<int64_t>& status) override {
    calls.push_back("handles " + profileID.value_or("-") + " " + (status ? std::to_string(*status) : "-"));
  }
  void handlerProfileDeviceUpdatedService(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<hvx::Data>& token,
                                          const std::optional<std::string>& service) override {
    // The size separates a token that was dropped ("none") from one that arrived, even an empty
    // one ("0 bytes").
    calls.push_back("devices " + profileID.value_or("-") + " " + service.value_or("-") + " " +
                    (token ? std::to_string(token->size()) + " bytes" : "none"));
    lastToken = token;
  }
  void handlerPushTokenChanged(const std::shared_ptr<HVXRegistrationPushHandler>&,
                               const std::optional<hvx::Data>& token) override {
    // Only the presence of the token is logged; the bytes are not compared through this operation.
    calls.push_back(std::string("token ") + (token ? "some" : "none"));
  }
};

// The daemon's push handler without a connection (tests play it), a service catalogue of two
// services on a temporary root, fake accounts in a fake registry, and a system monitor.
class RegistrationPushTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, while TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    hvx::testing::writeServiceDefinition(root_.path(), "com.vexlo.messaging",
                                         {{std::string(HVXServicePropertyServiceName), Value("Messaging")}});
    // The ad hoc service differs from the plain one by this extra property, which lets the
    // selection test put accounts of the same type on both kinds of service.
    hvx::testing::writeServiceDefinition(root_.path(), "com.vexlo.adhoc",
                                         {{std::string(HVXServicePropertyServiceName), Value("AdHoc")},
                                          {std::string(HVXServicePropertyAdHocServiceType), Value(3)}});
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    // The installed registry is the object the fixture holds, so accounts added later by a test
    // are seen without installing it again.
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<hvx::regcontroller::RegistrationPushCommands>(
        std::make_shared<hvx::regcontroller::RegistrationPushCommandTable>());
    setSetUp(true);
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Installs a fresh monitor in place of the earlier one instead of changing it. A test may call
  // this after creating its manager, and then relies on the manager seeing the replacement.
  void setSetUp(bool setup) {
    QLSystemMonitorState state;
    state.setup = setup;
    hvx::Instances::installForTesting<QLSystemMonitor>(
        QLSystemMonitor::create(state, std::make_shared<platform::SettableProtectionState>()));
  }

  // Looked up by port name on each call, so no test holds its own copy of the pointer.
  std::shared_ptr<HVXPushHandler> connection() {
    return HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps");
  }

  // An account of `type` on `serviceName` with a record of that main ID and profile ID.
  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::string& uniqueID, const std::string& serviceName,
                                                        int64_t type, const std::string& mainID,
                                                        const std::string& profileID) {
    // Needs the catalogue from SetUp, and a `serviceName` that was defined there: "Messaging" or
    // "AdHoc".
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->serviceValue = catalogue_->serviceWithName(serviceName);
    account->accountTypeValue = type;
    auto record = HVXVexloRegistration::init();
    // Account type 0 gives a record of type 0 and every other type gives 1, so accounts of type 1
    // and type 2 both carry a record of type 1.
    record->setRegistrationType(type == 0 ? 0 : 1);
    record->setMainID(mainID);
    record->setProfileID(profileID);
    // The account shares this record, so a test that keeps the pointer sees changes made through
    // the account.
    account->registrationValue = record;
    registry_->all.push_back(account);
    return account;
  }

  // Keeps just the three steps a push can lead to, in order, so that other calls logged by the
  // fake do not upset exact comparisons.
  static std::vector<std::string> pushCalls(const hvx::testing::FakeAccount& account) {
    std::vector<std::string> calls;
    for (const std::string& call : account.calls) {
      if (call == "reIdentify" || call == "reregister" || call == "validateCredentials") calls.push_back(call);
    }
    return calls;
  }

  // Declared first, so it exists before the other members and is destroyed after them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<HVXDServiceController> catalogue_;
  // Created with the fixture because SetUp installs it.
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
};

}  // namespace pushes_test
