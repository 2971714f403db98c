#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/InertLaterRegistrationOperations.h"
#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/CountingDeviceHeartbeat.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace lifecycle_test {

using record_test::Account;
using record_test::k;
using hvx::Value;
using hvx::ValueDictionary;

// Every call the Parts make on the registration controller and the server heartbeat, as
// "<operation>"; the tracked list a test sets.
struct BookkeepingLog {
  std::vector<std::string> calls;
};

class RecordingController final : public hvx::testing::StubRegistrationController {
 public:
  explicit RecordingController(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  bool unregisterInfo(const Registration&) override { return note("unregisterInfo"), true; }
  void cancelActionsForRegistrationInfo(const Registration&) override { note("cancelActions"); }
  void startTrackingRegistration(const Registration&) override { note("startTracking"); }
  void stopTrackingRegistration(const Registration&) override { note("stopTracking"); }
  void addAuthenticatedRegistration(const Registration&) override { note("addAuthenticated"); }
  void removeAuthenticatedRegistration(const Registration&) override { note("removeAuthenticated"); }
  void startTrackingActiveRegistration(const Registration&) override { note("startTrackingActive"); }
  std::optional<RegistrationList> trackedRegistrations() const override { return tracked; }
  std::optional<RegistrationList> tracked;

 private:
  void note(const char* call) { log_->calls.push_back(call); }
  std::shared_ptr<BookkeepingLog> log_;
};

class RecordingHeartbeat final : public ::HVXVexloHeartbeatCenter {
 public:
  explicit RecordingHeartbeat(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  void updateHeartbeat() override {}
  void checkHeartbeat() override {}
  double registrationHBI() override { return 0; }
  void addRegistrationInfo(const Registration&) override { log_->calls.push_back("heartbeatAdd"); }
  void removeRegistrationInfo(const Registration&) override { log_->calls.push_back("heartbeatRemove"); }

 private:
  std::shared_ptr<BookkeepingLog> log_;
};

// The operations of the Parts still to come, recorded as "<operation> <alias list>".
class RecordingLaterOperations final : public hvx::lifecycle::LaterRegistrationOperations {
 public:
  explicit RecordingLaterOperations(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  using A = const hvx::lifecycle::Account&;
  using L = const std::vector<std::string>&;
  void activateRegistration(A) override { note("activateRegistration"); }
  void deactivateRegistration(A) override { note("deactivateRegistration"); }
  void registerAccount(A) override { note("registerAccount"); }
  void _registerAccount(A) override { note("_registerAccount"); }
  void unregisterAccount(A) override { note("unregisterAccount"); }
  void authenticateAccount(A) override { note("authenticateAccount"); }
  void passwordUpdated(A) override { note("passwordUpdated"); }
  void updateAuthorizationCredentialsToken(A, const std::optional<std::string>&,
                                           const std::optional<std::string>&) override {
    note("updateAuthorizationCredentialsToken");
  }
  void reregisterAndReProvision(A) override { note("reregisterAndReProvision"); }
  void reregisterAndReidentify(A, bool) override { note("reregisterAndReidentify"); }
  void _reregister(A) override { note("_reregister"); }
  void ignoreIncomingPushes(A) override { note("ignoreIncomingPushes"); }
  void stopRegistrationAgent(A) override { note("stopRegistrationAgent"); }
  void issueDependantCheck(A) override { note("issueDependantCheck"); }
  void gdrReAuthenticateIfNecessary(A) override { note("gdrReAuthenticateIfNecessary"); }
  void reIdentify(A) override { note("reIdentify"); }
  void reregister(A) override { note("reregister"); }
  void _refreshRegistration(A) override { note("_refreshRegistration"); }
  void validateProfile(A) override { note("validateProfile"); }
  void deactivateAndPurgeIdentify(A) override { note("deactivateAndPurgeIdentify"); }
  void validateCredentials(A, hvx::accounts::ValidateCredentialsCompletion completion) override {
    note("validateCredentials");
    completion({});
  }
  void reportSpamWithMessagesToURI(A, const Value::Array&, const std::string&) override { note("reportSpam"); }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(A, const std::string&, const std::string&,
                                                                    const Value&, const std::string&) override {
    note("reportUnknown");
  }
  void addAliases(A, L l) override { note("addAliases", l); }
  void removeAliases(A, L l) override { note("removeAliases", l); }
  void validateAliases(A, L l) override { note("validateAliases", l); }
  void unvalidateAliases(A, L l) override { note("unvalidateAliases", l); }
  void _addAliases(A, L l) override { note("_addAliases", l); }
  void _removeAliases(A, L l) override { note("_removeAliases", l); }
  void _validateAliasesValidateAlreadyValid(A, L l, bool) override { note("_validateAliases", l); }
  void _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(A, int64_t status, int64_t error,
                                                                                 const std::string& alias,
                                                                                 const std::optional<Value>&, bool,
                                                                                 bool) override {
    calls_->push_back("_setValidationStatus " + alias + " " + std::to_string(status) + " " + std::to_string(error));
  }

 private:
  void note(const std::string& call, L list = {}) {
    std::string line = call;
    for (const std::string& item : list) line += " " + item;
    calls_->push_back(line);
  }
  std::shared_ptr<std::vector<std::string>> calls_;
};

// The account fixture with the lifecycle's registration side installed over recording fakes
// of the controller, the heartbeats, the key manager and the Parts still to come.
class LifecycleFixture : public record_test::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    side = hvx::lifecycle::LifecycleRegistrationSide::create(std::make_unique<RecordingLaterOperations>(later));
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller);
    hvx::Instances::installForTesting<::HVXVexloHeartbeatCenter>(std::make_shared<RecordingHeartbeat>(bookkeeping));
    hvx::Instances::installForTesting<::HVXDeviceHeartbeatCenter>(deviceHeartbeat);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys);
  }

  // A messaging account with a record of `recordType` in `recordStatus`.
  std::shared_ptr<Account> accountWithRecord(int64_t recordStatus, int64_t recordType = 1,
                                             ValueDictionary config = {}) {
    auto account = add("A", record_test::kMessaging, recordType == 0 ? 0 : 1, "someone@example.com", std::move(config));
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(recordType);
    record->setRegistrationStatus(recordStatus);
    account->setRegistration(record);
    return account;
  }

  std::shared_ptr<BookkeepingLog> bookkeeping = std::make_shared<BookkeepingLog>();
  std::shared_ptr<std::vector<std::string>> later = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>(bookkeeping);
  std::shared_ptr<hvx::testing::CountingDeviceHeartbeat> deviceHeartbeat =
      std::make_shared<hvx::testing::CountingDeviceHeartbeat>();
  std::shared_ptr<hvx::testing::StubKeyManager> keys = std::make_shared<hvx::testing::StubKeyManager>();
  std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> side;
};

}  // namespace lifecycle_test
