#pragma once

#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"

namespace hvx::registration {

// The device facts the registration record asks for (the device-support object and the mobile
// network manager of the platform). halvixd installs an adapter over the platform's objects as
// the shared instance, tests a fake. Without one every answer is NO or none. Each call answers
// at once from what the platform holds; any thread.
//
// A narrow port rather than PXDeviceSupport and QLMobileNetworkManager themselves: four answers
// of two platform objects, faked in one small class (the rule is in KeyManagerNeighbours.h).
class RegistrationDeviceSupport : public hvx::SharedInstance<RegistrationDeviceSupport> {
 public:
  virtual ~RegistrationDeviceSupport() = default;

  // The device can prove its phone number by SMS.
  virtual bool supportsSMSIdentification() = 0;
  // The device can send SMS at all.
  virtual bool supportsSMS() = 0;
  // The device's own telephone number; none when unknown.
  virtual std::optional<std::string> telephoneNumber() = 0;
  // A SIM is inserted.
  virtual bool SIMInserted() = 0;
  // The mobile network needs a SIM to register a phone number.
  virtual bool requiresSIMInserted() = 0;
  // The device's current name; none when unknown.
  virtual std::optional<std::string> deviceName() = 0;
};

}  // namespace hvx::registration
