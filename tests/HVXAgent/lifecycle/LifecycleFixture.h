#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"
#include "tests/HVXAgent/lifecycle/RecordingLaterOperations.h"
#include "tests/HVXAgent/regcontroller/fakes/CountingDeviceHeartbeat.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace lifecycle_test {

using record_test::Account;
using record_test::k;
using hvx::Value;
using hvx::ValueDictionary;

// Every call the lifecycle makes on the registration controller and the server heartbeat, as
// "<operation>"; the tracked list a test sets.
struct BookkeepingLog {
  // One list serves the controller and the heartbeat, so the order of calls between the two can be
  // checked as well as the order within each.
  std::vector<std::string> calls;
};

// Overrides that change something leave an entry; reading the tracked list does not, so a test can
// expect an empty log from code that only looks.
class RecordingController final : public hvx::testing::StubRegistrationController {
 public:
  explicit RecordingController(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>&) override {
    note("controller.addListener");
  }
  void removeListener(const HVXVexloRegistrationControllerListener*) override { note("controller.removeListener"); }
  // The comma expression notes the call first and then yields true, so the caller takes the path
  // of a successful request.
  bool registerInfo(const Registration&) override { return note("registerInfo"), true; }
  bool unregisterInfo(const Registration&) override { return note("unregisterInfo"), true; }
  void cancelActionsForRegistrationInfo(const Registration&) override { note("cancelActions"); }
  void startTrackingRegistration(const Registration&) override { note("startTracking"); }
  void stopTrackingRegistration(const Registration&) override { note("stopTracking"); }
  void addAuthenticatedRegistration(const Registration&) override { note("addAuthenticated"); }
  void removeAuthenticatedRegistration(const Registration&) override { note("removeAuthenticated"); }
  void startTrackingActiveRegistration(const Registration&) override { note("startTrackingActive"); }
  void stopTrackingActiveRegistration(const Registration&) override { note("stopTrackingActive"); }
  std::optional<RegistrationList> trackedRegistrations() const override { return tracked; }
  // Has no value until a test assigns one, which is a different answer from a list that is present
  // but empty.
  std::optional<RegistrationList> tracked;

 private:
  void note(const char* call) { log_->calls.push_back(call); }
  std::shared_ptr<BookkeepingLog> log_;
};

// Only adding and removing a registration leave entries. Updates and checks do nothing, and the
// interval is reported as 0.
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

// The account fixture with the lifecycle's registration side installed over recording fakes
// of the controller, the heartbeats, the key manager and the other operation groups.
class LifecycleFixture : public record_test::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // makeSide() is virtual and is called here, not in a constructor, so an override in a derived
    // fixture is the one that runs. By now the lists it hands to the recorders exist too.
    side = makeSide();
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller);
    // No member keeps this heartbeat, as its calls are read through `bookkeeping`.
    hvx::Instances::installForTesting<::HVXVexloHeartbeatCenter>(std::make_shared<RecordingHeartbeat>(bookkeeping));
    hvx::Instances::installForTesting<::HVXDeviceHeartbeatCenter>(deviceHeartbeat);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys);
  }

  // The side under test: by default every operation group not built in the side's own files
  // records into `later`, activation and the requests included.
  virtual std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> makeSide() {
    // The same `later` goes to each group, which puts their calls into one sequence. A group given
    // its own list would lose its place relative to the others.
    return hvx::lifecycle::LifecycleRegistrationSide::create(std::make_unique<RecordingLaterOperations>(later),
                                                            std::make_unique<RecordingDependentCheckOperations>(later),
                                                            std::make_unique<RecordingActivationOperations>(later),
                                                            std::make_unique<RecordingRequestOperations>(later));
  }

  // A messaging account with a record of `recordType` in `recordStatus`.
  std::shared_ptr<Account> accountWithRecord(int64_t recordStatus, int64_t recordType = 1,
                                             ValueDictionary config = {}) {
    // The account type follows the record type: 0 gives a type 0 account, and any other value
    // gives type 1.
    auto account = add("A", record_test::kMessaging, recordType == 0 ? 0 : 1, "someone@example.com", std::move(config));
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(recordType);
    record->setRegistrationStatus(recordStatus);
    account->setRegistration(record);
    return account;
  }

  // Must stay declared before `controller`. Members are initialised in declaration order, and the
  // controller's initialiser copies this pointer.
  std::shared_ptr<BookkeepingLog> bookkeeping = std::make_shared<BookkeepingLog>();
  // The recorders share this vector, so tests empty it with clear(). Pointing the member at a new
  // vector would leave the recorders writing to the old one.
  std::shared_ptr<std::vector<std::string>> later = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>(bookkeeping);
  std::shared_ptr<hvx::testing::CountingDeviceHeartbeat> deviceHeartbeat =
      std::make_shared<hvx::testing::CountingDeviceHeartbeat>();
  std::shared_ptr<hvx::testing::StubKeyManager> keys = std::make_shared<hvx::testing::StubKeyManager>();
  // Null until SetUp has run.
  std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> side;
};

}  // namespace lifecycle_test
