/*
 * Decides from device facts whether a record can be registered here at all, and whether the SIM
 * currently allows phone-number registration. The record check takes the service type and
 * registration type out of a record and hands them to the service-type check, which tests the
 * means of identification first and the product second. The SIM check stands apart and asks the
 * telephony state, the SIM and the mobile network in that order. No state is kept here: each call
 * fetches the shared device objects again.
 */
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"

#include <optional>

#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/PXEntitlementSupport.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedValueDescription.h"

using hvx::regcontroller::kRegistrationLog;

namespace {

// Logs a missing capability; true when it is present.
bool require(bool present, const char* what) {
  if (!present) QLLog(kRegistrationLog, "System does not support %s", what);
  return present;
}

}  // namespace

bool HVXVexloRegistrationController::systemSupportsServiceType(const std::string& serviceType, int64_t accountType) {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Without the device object no capability can be confirmed, so the answer is false, with no log
  // line.
  if (!device) return false;
  if (accountType == kHVXRegistrationTypeAccount) {
    if (!require(device->supportsVexloIDIdentification(), "Vexlo ID identification")) return false;
  } else if (accountType == kHVXRegistrationTypePhoneNumber) {
    if (!require(device->supportsSMSIdentification(), "SMS identification")) return false;
  } else {
    QLWarn("We don't support this unknown registration type (%d)", accountType);
    return false;
  }
  // The first family that matches decides.
  if (HVXIsPelluxRegistrationServiceType(serviceType)) return require(device->pelluxSupported(), "Pellux");
  if (HVXIsCallingRegistrationServiceType(serviceType)) return require(device->callingSupported(), "calling");
  if (HVXIsQalmoRegistrationServiceType(serviceType)) return require(device->qalmoSupported(), "Qalmo");
  if (HVXIsFerrixRegistrationServiceType(serviceType)) return require(device->halvixSupported(), "the identity service");
  QLWarn("We don't support this unknown registration service type (%@)", serviceType);
  return false;
}

bool HVXVexloRegistrationController::systemSupportsRegistrationInfo(const Registration& registration) {
  if (!registration) return false;
  const bool supported =
      systemSupportsServiceType(registration->serviceType().value_or(""), registration->registrationType());
  if (!supported) QLLog(kRegistrationLog, "We can't register this: %@", registration);
  return supported;
}

bool HVXVexloRegistrationController::validSIMStateForRegistration() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // A missing device object answers true here, the reverse of the service-type check: this test
  // only reports a SIM that stands in the way.
  if (!device || !device->supportsSMSIdentification()) return true;
  std::shared_ptr<PXEntitlementSupport> entitlements = PXEntitlementSupport::sharedInstance();
  const hvx::ValueDictionary state = entitlements ? entitlements->registrationState() : hvx::ValueDictionary();
  const hvx::Value* canRegister = state.find(PXCTRegistrationStatusCanRegisterKey);
  // Only a value that is present and equals 0 blocks. A missing entitlement object or key leaves
  // the decision to the checks below. Because this comes before SIMInserted, an inserted SIM does
  // not outweigh a state of 0.
  if (canRegister && HVXVexloRegistration::integerValueOfNumber(*canRegister) == 0) {
    // The state carries the phone number: every string in it is printed truncated.
    QLLog(kRegistrationLog, " SIM State says cannot register, registration State: %@",
          hvx::truncatedLoggingDescription(hvx::Value(state)));
    return false;
  }
  if (device->SIMInserted()) return true;
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  // With no SIM, only a network manager that demands one refuses; without a manager the answer is
  // true.
  if (network && network->requiresSIMInserted()) {
    QLLog(kRegistrationLog, " SIM is not inserted, cannot register");
    return false;
  }
  return true;
}
