#pragma once

#include <cstdint>
#include <string>

#include "platform/instances/SharedInstance.h"

// Publishes, for each paired device, whether it is nearby, connected and cloud connected as
// the bits kHVXDeviceStateProperties... of the state of the notify name
// "<HVXDeviceStateTokenPrefix>-<device unique ID>", posting the name only when those bits
// change. The state is read back before every change, so bits other processes set survive.
// Names are compared ignoring case.
//
// Main queue only (the account registry's connectivity callbacks and the pairing manager call
// it). Nothing fails towards the caller: a missing or unresolvable unique ID is logged and
// ignored.
class HVXDevicePropertiesStateNotifier : public hvx::SharedInstance<HVXDevicePropertiesStateNotifier> {
 public:
  virtual ~HVXDevicePropertiesStateNotifier() = default;

  // Replaces the bits of `property` (a mask) in the device's state by the same bits of
  // `state`, and sets and posts the name when the word changed. HVXDeviceDefaultPairedDeviceUniqueID
  // stands for the active paired device.
  virtual void setStateForPropertyDeviceUniqueID(uint64_t state, uint64_t property,
                                                 const std::string& deviceUniqueID) = 0;

  // Recomputes all three bits of a device: the delivery controller's default-peer states for
  // the active paired device, none for any other device.
  virtual void updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) = 0;
};
