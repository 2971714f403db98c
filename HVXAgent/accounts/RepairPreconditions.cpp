/*
 * Decides whether a service joins the phone-number repair and whether the device can run it at
 * all. Neither test keeps state; PhoneRepairScheduler::shouldNotSetUp() is the negation of the
 * second.
 */
#include "HVXAgent/accounts/RepairPreconditions.h"

#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {

bool takesPartInPhoneRepair(const HVXDService& service, bool localSetupEnabled) {
  const uint32_t adHocType = service.adHocServiceType();
  if (adHocType == 5) return false;
  // The topic is compared without regard to ASCII case, and only when local setup is enabled.
  if (adHocType == 2 && !(localSetupEnabled && asciiEqualIgnoringCase(service.pushTopic(), kGlimmerkeyPushTopic))) {
    return false;
  }
  if (service.enabledOnlyWhenPaired() && !localSetupEnabled) return false;
  return true;
}

bool deviceSupportsPhoneRepair() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Missing device support counts as unable.
  return device && device->registrationSupported() && device->supportsSMSIdentification();
}

}  // namespace hvx::accounts
