#pragma once

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"

// The device registration center: sends the registration, deregistration and profile requests of
// the records to the directory server. Main queue.
class HVXVexloHVXRegistrationCenter : public hvx::SharedInstance<HVXVexloHVXRegistrationCenter> {
 public:
  virtual ~HVXVexloHVXRegistrationCenter() = default;

  // Writes the center's queue and in-flight state to the log.
  virtual void logState() = 0;

  // Cancels the pending authentications, registrations and deregistrations and sends the
  // registration message that lists no services (the device's hard deregistration, time-out
  // 36000 s). Calls `completion` once on the main queue when the response or the delivery
  // failure has been processed, whichever way it went.
  virtual void sendHardDeregisterCompletionBlock(hvx::UniqueFunction<void()> completion) = 0;
};
