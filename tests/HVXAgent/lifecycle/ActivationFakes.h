#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "tests/HVXAgent/authentication/fakes/QuietIDRegistrationCenter.h"
#include "tests/HVXAgent/authentication/fakes/QuietSMSRegistrationCenter.h"
#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace lifecycle_test {

// The three centers and the push manager, each noting into the fixture's bookkeeping what
// activation and the requests ask of it, as "<who>.<operation>".
class RecordingSMSCenter final : public hvx::authentication::testing::QuietSMSRegistrationCenter {
 public:
  explicit RecordingSMSCenter(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>&) override { note("sms.addListener"); }
  void removeListener(const HVXVexloSMSRegistrationCenterListener*) override { note("sms.removeListener"); }
  void sendRegistration(const Registration&) override {}
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  // Counter resets share the "sms." prefix with the listener calls, so a test that wants the
  // listeners alone has to filter on "sms.add" or "sms.remove".
  void resetSMSCounter() override { note("sms.resetSMSCounter"); }
  void resetSMSCounterAfterCoolDown() override { note("sms.resetSMSCounterAfterCoolDown"); }

 private:
  void note(const char* call) { log_->calls.push_back(call); }
  std::shared_ptr<BookkeepingLog> log_;
};

class RecordingIDCenter final : public hvx::authentication::testing::QuietIDRegistrationCenter {
 public:
  explicit RecordingIDCenter(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>&) override { note("id.addListener"); }
  void removeListener(const HVXVexloIDRegistrationCenterListener*) override { note("id.removeListener"); }
  // The comma expression notes the call and then answers true, so the caller sees the
  // authentication request as accepted although no result follows.
  bool authenticateRegistration(const Registration&) override { return note("id.authenticate"), true; }
  void queryInitialInvitationContextForRegistration(const Registration&) override {}
  void cancelActionsForRegistrationInfo(const Registration&) override {}

 private:
  void note(const char* call) { log_->calls.push_back(call); }
  std::shared_ptr<BookkeepingLog> log_;
};

// Overrides just the listener pair; the rest of the center's behaviour is inherited from the stub
// and adds nothing to this log.
class RecordingDeviceCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  explicit RecordingDeviceCenter(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  void addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>&) override {
    log_->calls.push_back("center.addListener");
  }
  void removeListener(const HVXVexloHVXRegistrationCenterListener*) override {
    log_->calls.push_back("center.removeListener");
  }

 private:
  std::shared_ptr<BookkeepingLog> log_;
};

class RecordingPushManager final : public ::HVXDRegistrationPushManager {
 public:
  explicit RecordingPushManager(std::shared_ptr<BookkeepingLog> log) : log_(std::move(log)) {}
  void startTrackingRegisteredAccountID(const std::optional<std::string>& id) override {
    // The ID is part of the entry: "A" gives "pushes.startTracking A", while no ID leaves the text
    // ending in a space.
    log_->calls.push_back("pushes.startTracking " + id.value_or(""));
  }
  void stopTrackingRegisteredAccountID(const std::optional<std::string>& id) override {
    log_->calls.push_back("pushes.stopTracking " + id.value_or(""));
  }
  void fakeIncomingPushForUserIDStyleService(const std::optional<std::string>&, const std::optional<int64_t>&,
                                             const std::optional<std::string>&) override {}

 private:
  std::shared_ptr<BookkeepingLog> log_;
};

}  // namespace lifecycle_test
