#pragma once

#include <string_view>
#include <vector>

#include "platform/device/DeviceFacts.h"

namespace platform {

// The in-process notifications that tell observers what changed between two snapshots of the
// device's facts, in the order they are posted:
//   PelluxDeviceRegistrationCapabilityChangedNotification  a registration or identification flag
//   PelluxDeviceCapabilityChangedNotification              any support flag (the above included)
//   PelluxDeviceRestictionsChangedNotification             a product's blocked flag
//   PelluxDeviceSIMInsertedNotification / ...RemovedNotification   SIMInserted flipped
//   PelluxDeviceRegistrationStateChangedNotification       the SIM or the telephone number changed
//   PXCTRegistrationStatusChangedNotification              the telephony registration state
//                                                          (registrationStateCanRegister or the number)
//   PelluxDeviceTechnologyChangedNotification              radioTechnology changed
//   QLMobileNetworkManagerAirplaneModeChangedNotification  airplane mode switched
// Nothing for equal snapshots. Any thread.
std::vector<std::string_view> deviceFactChangeNotifications(const DeviceFacts& before, const DeviceFacts& after);

}  // namespace platform
