#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/notify/SystemNotify.h"

// Publishes, for each paired device, whether it is nearby, connected and cloud connected as
// the bits kHVXDeviceStateProperties... of the state of the notify name
// "<HVXDeviceStateTokenPrefix>-<device unique ID>", posting the name only when those bits
// change. The state is read back before every change, so bits other processes set survive.
// Names are compared ignoring case; each keeps its token for the life of the process.
//
// Main queue only (the account registry's connectivity callbacks and the pairing manager call
// it); it takes no locks. Nothing fails towards the caller: a missing or unresolvable unique ID
// is logged and ignored.
class HVXDevicePropertiesStateNotifier {
 public:
  static constexpr uint64_t kInitialNotifyArraySize = 2;
  static constexpr uint64_t kNotifyArrayGrowth = 2;

  // The process's notifier, created on first use (through hvx::Instances). Main queue.
  static std::shared_ptr<HVXDevicePropertiesStateNotifier> sharedInstance();

  explicit HVXDevicePropertiesStateNotifier(std::shared_ptr<platform::SystemNotify> notify);

  // Replaces the bits of `property` (a mask) in the device's state by the same bits of
  // `state`, and sets and posts the name when the word changed. HVXDeviceDefaultPairedDeviceUniqueID
  // stands for the active paired device.
  void setStateForPropertyDeviceUniqueID(uint64_t state, uint64_t property, const std::string& deviceUniqueID);

  // Recomputes all three bits of a device: the delivery controller's default-peer states for
  // the active paired device, none for any other device.
  void updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID);

  // The table of names: entries in use and capacity.
  int32_t numberOfTokens() const { return _numberOfTokens; }
  uint64_t notifyArraySize() const { return _notifyArraySize; }

 private:
  // The table entry of `name` (ignoring case), added with a new token when there is none.
  size_t entryForName(const std::string& name);

  std::shared_ptr<platform::SystemNotify> notify_;
  uint64_t _notifyArraySize = kInitialNotifyArraySize;
  int32_t _numberOfTokens = 0;
  std::vector<std::string> _notifyNames;
  std::vector<platform::SystemNotify::Token> _notifyTokens;
};
