#pragma once

#include <cstdint>

// What activating a paired device gave. The numbers reach clients as error codes (through the
// active-device switch), so they must not change.
enum HVXPairedDeviceActivationResult : int64_t {
  HVXPairedDeviceActivationResultSuccess = 0,
  HVXPairedDeviceActivationResultAlreadyActive = 1,
  HVXPairedDeviceActivationResultUnknownCBUUID = 2,
  HVXPairedDeviceActivationResultKeychainFailure = 3,
  HVXPairedDeviceActivationResultNotSupported = 4,
};
