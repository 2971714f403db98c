#pragma once

#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::delivery {

// Stands in for the usage-budget admission interface: keeps the delegate without ever calling
// it and holds no cache.
class InertCadenzInterface final : public ::HVXCadenzInterface {
 public:
  void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> delegate) override {
    logNotYetAvailable("HVXCadenzInterface", "setDelegate");
    delegate_ = std::move(delegate);
  }
  void clearAdmissionCheckCache() override { logNotYetAvailable("HVXCadenzInterface", "clearAdmissionCheckCache"); }
  void setInitialSyncInProgress(bool) override { logNotYetAvailable("HVXCadenzInterface", "setInitialSyncInProgress"); }
  void setReunionSyncInProgress(bool) override { logNotYetAvailable("HVXCadenzInterface", "setReunionSyncInProgress"); }

 private:
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate_;
};

}  // namespace hvx::delivery
