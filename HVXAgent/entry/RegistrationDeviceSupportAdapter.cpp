/*
 * Answers the registration code's questions about the device by asking the platform's shared
 * instances anew each time, with nothing cached. A missing instance reads as a missing capability:
 * false, or no value. That holds for requiresSIMInserted too, where false means that no SIM is
 * demanded.
 */
#include "HVXAgent/entry/RegistrationDeviceSupportAdapter.h"

#include <memory>

#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLMobileNetworkManager.h"

namespace hvx::entry {

bool RegistrationDeviceSupportAdapter::supportsSMSIdentification() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->supportsSMSIdentification();
}

bool RegistrationDeviceSupportAdapter::supportsSMS() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->supportsSMS();
}

std::optional<std::string> RegistrationDeviceSupportAdapter::telephoneNumber() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device ? device->telephoneNumber() : std::nullopt;
}

bool RegistrationDeviceSupportAdapter::SIMInserted() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->SIMInserted();
}

// The one answer that comes from the mobile network manager, so it can differ in availability from
// the SIMInserted answer above.
bool RegistrationDeviceSupportAdapter::requiresSIMInserted() {
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  return network && network->requiresSIMInserted();
}

std::optional<std::string> RegistrationDeviceSupportAdapter::deviceName() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device) return std::nullopt;
  std::string name = device->deviceName();
  // The platform reports an unknown name as an empty string; callers get no value instead.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace hvx::entry
