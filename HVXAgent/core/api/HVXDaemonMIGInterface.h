#pragma once

#include <memory>

#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "platform/instances/SharedInstance.h"

// The daemon's client endpoint: one listener that every client connects to. Main queue.
class HVXDaemonMIGInterface : public hvx::SharedInstance<HVXDaemonMIGInterface> {
 public:
  virtual ~HVXDaemonMIGInterface() = default;

  // The delegate (held weakly) that admits clients.
  virtual void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) = 0;
  // Starts listening; only the first call in the life of the process has an effect.
  virtual void acceptIncomingGrantRequests() = 0;
  // Closes the endpoint for good.
  virtual void denyIncomingGrantRequests() = 0;
};
