#pragma once

#include "platform/instances/SharedInstance.h"

// The registration push manager: receives the directory server's registration pushes for the
// accounts. Created on first use during the daemon's deferred start-up, right after the
// registration controller; nothing else of it is asked for yet.
class HVXDRegistrationPushManager : public hvx::SharedInstance<HVXDRegistrationPushManager> {
 public:
  virtual ~HVXDRegistrationPushManager() = default;
};
