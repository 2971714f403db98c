#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"

#include "HVXAgent/registration/RegistrationDeviceSupport.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kRegistrationLog(hvx::LogFamily::HVX, "Registration");

bool supportsSMSIdentification() {
  auto support = hvx::registration::RegistrationDeviceSupport::sharedInstance();
  return support && support->supportsSMSIdentification();
}

}  // namespace

bool HVXVexloRegistrationController::systemSupportsServiceType(const std::string& serviceType, int64_t accountType) {
  if (accountType == 0) {
    if (!supportsSMSIdentification()) {
      QLLog(kRegistrationLog, "System does not support SMS identification");
      return false;
    }
  } else if (accountType != 1) {
    // Account identification (type 1) needs nothing on this system beyond the network.
    QLWarn("We don't support this unknown registration type (%d)", accountType);
    return false;
  }
  // Every product family is available on this system; the device facts that restrict a product
  // are the restrictions' business (they disable the accounts of a blocked service).
  if (HVXIsPelluxRegistrationServiceType(serviceType) || HVXIsCallingRegistrationServiceType(serviceType) ||
      HVXIsQalmoRegistrationServiceType(serviceType) || HVXIsFerrixRegistrationServiceType(serviceType)) {
    return true;
  }
  QLWarn("We don't support this unknown registration service type (%@)", serviceType);
  return false;
}
