#pragma once

#include "HVXAgent/registration/api/RegistrationDeviceSupport.h"

namespace hvx::entry {

// The registration records' view of the device facts: PXDeviceSupport and
// QLMobileNetworkManager of the process, which halvixd installs as RegistrationDeviceSupport's
// shared instance. Each answer is the platform's at the moment of the call. Any thread.
class RegistrationDeviceSupportAdapter final : public hvx::registration::RegistrationDeviceSupport {
 public:
  bool supportsSMSIdentification() override;
  bool supportsSMS() override;
  std::optional<std::string> telephoneNumber() override;
  bool SIMInserted() override;
  bool requiresSIMInserted() override;
  // None when the platform has no name for the device.
  std::optional<std::string> deviceName() override;
};

}  // namespace hvx::entry
