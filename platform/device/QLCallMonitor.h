#pragma once

#include <atomic>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"

// Posted (no object, no user info) on the main queue when the device goes on or off a call.
inline constexpr const char* QLCallMonitorCallStatusChanged = "QLCallMonitorCallStatusChanged";

// Whether the device is on a (cellular) call. This host makes no calls: the state starts off and
// only the control command "phone-call on|off" (or a test) changes it. Any thread.
class QLCallMonitor {
 public:
  // The process's instance (through hvx::Instances). Any thread.
  static std::shared_ptr<QLCallMonitor> sharedInstance();

  bool isOnCall() const { return onCall_.load(); }

  // Sets the state; a change posts QLCallMonitorCallStatusChanged on the main queue (at once
  // when called there). True when the state changed.
  bool setOnCall(bool onCall);

 private:
  std::atomic<bool> onCall_{false};
};

namespace platform {

// Adds "phone-call on|off" to a control-socket registry: starts or ends the simulated call of
// QLCallMonitor::sharedInstance(). Result "on a call" / "off a call", with " (unchanged)" when
// it was so already. Any thread; the command runs on the main queue.
void addCallMonitorControlCommands(ControlCommandRegistry& registry);

}  // namespace platform
