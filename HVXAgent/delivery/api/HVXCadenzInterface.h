#pragma once

#include <memory>

#include "HVXAgent/delivery/api/HVXCadenzInterfaceDelegate.h"
#include "platform/instances/SharedInstance.h"

// The usage-budget admission interface: asks the usage-budget service whether a send may go
// now. Any queue; its state is guarded by its lock.
class HVXCadenzInterface : public hvx::SharedInstance<HVXCadenzInterface> {
 public:
  virtual ~HVXCadenzInterface() = default;

  // The delegate (held weakly) told when resources become available.
  virtual void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> delegate) = 0;
  // Empties the cache of admitted identifiers.
  virtual void clearAdmissionCheckCache() = 0;
  // Set the initial-sync and reunion-sync in-progress flags; an unchanged value does nothing.
  virtual void setInitialSyncInProgress(bool inProgress) = 0;
  virtual void setReunionSyncInProgress(bool inProgress) = 0;
};
