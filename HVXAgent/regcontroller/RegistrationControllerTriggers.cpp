// What the device itself changes: radio technology and telephony state, SIM, name, first unlock.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/PXEntitlementSupport.h"
#include "platform/log/QLLog.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::regcontroller {
namespace {

using Registration = HVXVexloRegistrationController::Registration;

// Null entries fail this test too, so the list from trackedPhoneRecords holds no null pointers.
// _checkTechChange relies on that when it dereferences the entries without a check.
bool isPhoneRecord(const Registration& registration) {
  return registration && registration->registrationType() == kHVXRegistrationTypePhoneNumber;
}

// The stored C2K flag as a number; none reads as 0.
int64_t storedCDMAFlag(const HVXVexloRegistration& registration) {
  // A stored value that is not a number reads as 0 as well, so such a record counts as matching on
  // a device without C2K equipment and as changed on one with it.
  const std::optional<hvx::Value>& flag = registration.isCDMA();
  return flag ? HVXVexloRegistration::integerValueOfNumber(*flag).value_or(0) : 0;
}

}  // namespace

// This and _technologyChanged differ only in what they log. What decides is whether the flag
// stored on a record still fits the device, not which event came in.
void HVXVexloRegistrationController::_registrationStatusChanged() {
  QLLog(kRegistrationLog, "Registration Status change, seeing if we need to re-register");
  _checkTechChange();
}

void HVXVexloRegistrationController::_technologyChanged() {
  QLLog(kRegistrationLog, "Technology change, seeing if we need to re-register");
  _checkTechChange();
}

// Sends tracked phone number records again when their stored C2K flag differs from the device. The
// SIM state and the entitlement must both allow it; an absent entitlement instance counts as not
// entitled. The records go straight to the device registration center, not through registerInfo,
// so its checks and starting notice do not apply.
void HVXVexloRegistrationController::_checkTechChange() {
  if (!validSIMStateForRegistration()) {
    QLLog(kRegistrationLog, "SIM Is not ready for registration, ignoring this.");
    return;
  }
  std::shared_ptr<PXEntitlementSupport> entitlements = PXEntitlementSupport::sharedInstance();
  if (!entitlements || !entitlements->pelluxNonWiFiEntitled()) {
    QLLog(kRegistrationLog, "  => Device is not entitled for this, ignoring tech change");
    return;
  }
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const bool isCDMA = device && device->isC2KEquipment();
  QLLog(kRegistrationLog, "  => Is CDMA: %@", isCDMA);
  for (const Registration& registration : trackedPhoneRecords()) {
    // A stored 1 on a device that now reports no C2K compares 1 with 0 and is sent; an absent flag
    // there compares 0 with 0 and is skipped. A number other than 0 or 1 matches neither state, so
    // it is sent on each check.
    if (storedCDMAFlag(*registration) == (isCDMA ? 1 : 0)) {
      QLLog(kRegistrationLog, "  => Registration matches, not re-registering: %@", registration);
      continue;
    }
    QLLog(kRegistrationLog, "  => Re-HTTP registering registration: %@", registration);
    if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) center->sendRegistration(registration);
  }
}

// No comparison is made here, unlike on a technology change: the tracked phone number records are
// all sent again.
void HVXVexloRegistrationController::SIMInserted() {
  QLLog(kRegistrationLog, "SIM Inserted. Checking to see if we need to re-register due to SIM swap.");
  resendTrackedPhoneRecords(false);
}

void HVXVexloRegistrationController::SIMRemoved() {
  QLLog(kRegistrationLog, "SIM Removed. Checking to see if we need to re-register due to SIM removal.");
  // The records stay in every list: only the server forgets them.
  resendTrackedPhoneRecords(true);
}

// Returns a list of its own in the order of tracked_, so callers can send records while tracked_
// changes. The logged count covers all tracked records, not just phone numbers.
HVXVexloRegistrationController::RegistrationList HVXVexloRegistrationController::trackedPhoneRecords() const {
  if (tracked_.empty()) {
    QLLog(kRegistrationLog, "  => No registrations active");
    return {};
  }
  QLLog(kRegistrationLog, "  => Tracking %d registration(s)", tracked_.size());
  RegistrationList phoneRecords;
  for (const Registration& registration : tracked_) {
    if (isPhoneRecord(registration)) phoneRecords.push_back(registration);
  }
  return phoneRecords;
}

// Deregistering here asks the center directly instead of calling unregisterInfo, which would also
// remove the keychain entry, drop the registration certificate and end the tracking. Still
// tracked, the records can be sent again by SIMInserted.
void HVXVexloRegistrationController::resendTrackedPhoneRecords(bool deregister) {
  for (const Registration& registration : trackedPhoneRecords()) {
    std::shared_ptr<::HVXVexloHVXRegistrationCenter> center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
    if (deregister) {
      QLLog(kRegistrationLog, "  => Sending HTTP *deregistration* for SMS registration: %@", registration);
      if (center) center->sendDeregistration(registration);
    } else {
      QLLog(kRegistrationLog, "  => Re-sending HTTP registration for SMS registration: %@", registration);
      if (center) center->sendRegistration(registration);
    }
  }
}

void HVXVexloRegistrationController::deviceNameChanged() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const std::string name = device ? device->deviceName() : std::string();
  if (name != deviceName_) {
    QLLog(kRegistrationLog, "Device name changed from %@ to %@", deviceName_, name);
    // Remembered so that one change is logged once. It does not decide what is sent: the loop
    // compares the name on each record, so a record with an old name is found even if this value
    // was already current.
    deviceName_ = name;
  }
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // registerInfo may change the lists while this runs.
  const RegistrationList tracked = tracked_;
  for (const Registration& registration : tracked) {
    if (!registration || registration->deviceName() == name) continue;
    QLLog(kRegistrationLog, "Device name was updated from %@ to %@  (Registration: %@)", registration->deviceName(),
          name, registration);
    // Under the first data protection lock the record is kept for
    // systemDidLeaveFirstDataProtectionLock instead of being registered. Without a monitor it is
    // registered at once.
    if (monitor && monitor->isUnderFirstDataProtectionLock()) {
      QLLog(kRegistrationLog, "  => Deferring registration for device name change, we're locked");
      // Compared with isEqual, not by pointer, so two name changes while locked leave one entry
      // for the same record and one registration after the unlock.
      const bool deferred = std::any_of(deferredRegisters_.begin(), deferredRegisters_.end(),
                                        [&](const Registration& kept) { return kept->isEqual(registration); });
      if (!deferred) deferredRegisters_.push_back(registration);
    } else {
      QLLog(kRegistrationLog, "  => Sending registration for device name change");
      registerInfo(registration);
    }
  }
}

void HVXVexloRegistrationController::systemDidLeaveFirstDataProtectionLock() {
  // Moved out before the loop, so a record deferred while registerInfo runs lands in the emptied
  // member and does not disturb this walk. The clear puts the moved-from list into a known state.
  const RegistrationList deferred = std::move(deferredRegisters_);
  deferredRegisters_.clear();
  QLLog(kRegistrationLog, "First unlock, checking deferred registrations: %d", deferred.size());
  for (const Registration& registration : deferred) {
    QLLog(kRegistrationLog, "  => Sending deferred registration: %@", registration);
    // The name is not compared again, so a deferred record is registered even if its name fits by
    // now. The result is ignored: a refused record is not put back on the list.
    registerInfo(registration);
  }
}

}  // namespace hvx::regcontroller
