#pragma once

#include <memory>

class HVXDAccountController;
class HVXDService;

namespace hvx::accounts {

// Shared tests of the registry's repairs. Main queue.

// Whether a service takes part in the phone-number repair: not of ad hoc type 5; of ad hoc type
// 2 only for the glimmerkey push topic while local setup is enabled; enabled only while paired
// only while local setup is enabled.
bool takesPartInPhoneRepair(const HVXDService& service, bool localSetupEnabled);

// Whether the device can run the phone-number repair: it supports registration and SMS
// identification. Any thread.
bool deviceSupportsPhoneRepair();

}  // namespace hvx::accounts
