#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"

#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kRegistrationLog(hvx::LogFamily::HVX, "Registration");

// Logs a missing capability; true when it is present.
bool require(bool present, const char* what) {
  if (!present) QLLog(kRegistrationLog, "System does not support %s", what);
  return present;
}

}  // namespace

bool HVXVexloRegistrationController::systemSupportsServiceType(const std::string& serviceType, int64_t accountType) {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device) return false;
  if (accountType == 1) {
    if (!require(device->supportsVexloIDIdentification(), "Vexlo ID identification")) return false;
  } else if (accountType == 0) {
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
