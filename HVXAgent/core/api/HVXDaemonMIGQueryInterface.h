#pragma once

#include <memory>

#include "HVXAgent/core/ipc/HVXDaemonMIGInterfaceDelegate.h"
#include "platform/instances/SharedInstance.h"

// The ID-status query endpoint: answers the four ID-status requests of query clients. Main
// queue.
class HVXDaemonMIGQueryInterface : public hvx::SharedInstance<HVXDaemonMIGQueryInterface> {
 public:
  virtual ~HVXDaemonMIGQueryInterface() = default;

  // The delegate (held weakly) that admits query clients.
  virtual void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) = 0;
  // Starts listening; only the first call has an effect.
  virtual void acceptIncomingGrantRequests() = 0;
  // Closes the endpoint for good.
  virtual void denyIncomingGrantRequests() = 0;
};
