#pragma once

#include "platform/instances/SharedInstance.h"

// The device heartbeat: keeps the registrations of this device's accounts fresh. Main queue.
class HVXDeviceHeartbeatCenter : public hvx::SharedInstance<HVXDeviceHeartbeatCenter> {
 public:
  virtual ~HVXDeviceHeartbeatCenter() = default;

  // Runs once (later calls do nothing): recomputes the heartbeat from the accounts, logs its
  // state, fetches the dependent-registration expiry dates when needed and cleans its
  // credential-store items. The daemon calls it right after the stored accounts are loaded.
  virtual void setup() = 0;
};
