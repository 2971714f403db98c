#pragma once

#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::core {

// Stands in for the ID-status query endpoint: keeps its delegate without calling it and never
// listens.
class InertDaemonMIGQueryInterface final : public ::HVXDaemonMIGQueryInterface {
 public:
  void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) override { delegate_ = std::move(delegate); }
  void acceptIncomingGrantRequests() override {
    logNotYetAvailable("HVXDaemonMIGQueryInterface", "acceptIncomingGrantRequests");
  }
  void denyIncomingGrantRequests() override {}

 private:
  std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate_;
};

}  // namespace hvx::core
