#pragma once

#include <memory>

#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterfaceDelegate.h"
#include "platform/instances/SharedInstance.h"

// The ID-status query endpoint: the listener on kHVXDaemonQueryAuthGrantPortName that answers
// the four ID-status requests of other processes ("service-cache-request",
// "cached-id-status-query", "id-status-query", "set-id-status"; keys in docs/formats.md). One per
// process, created on first use and kept. Main queue.
class HVXDaemonMIGQueryInterface : public hvx::SharedInstance<HVXDaemonMIGQueryInterface> {
 public:
  virtual ~HVXDaemonMIGQueryInterface() = default;

  // The delegate (held weakly) that decides which requests are served: one that is also an
  // HVXDaemonMIGQueryInterfaceDelegate. Without one, or with a delegate of another kind, every
  // request that needs an entitlement is answered as for an unentitled caller. Main queue.
  virtual void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) = 0;
  // Starts listening; only the first call has an effect. When the listener cannot be made: a
  // warning and process exit with status -1. Main queue.
  virtual void acceptIncomingGrantRequests() = 0;
  // Closes the endpoint for good: the listener ends and its end no longer exits. Main queue.
  virtual void denyIncomingGrantRequests() = 0;
};
