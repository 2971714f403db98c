#pragma once

#include "HVXAgent/core/api/HVXDaemonMIGInterface.h"
#include "HVXAgent/neighbours/NotYetAvailable.h"

namespace hvx::core {

// Stands in for the client endpoint: keeps its delegate without calling it and never listens,
// so no client can connect yet.
class InertDaemonMIGInterface final : public ::HVXDaemonMIGInterface {
 public:
  void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) override { delegate_ = std::move(delegate); }
  void acceptIncomingGrantRequests() override {
    logNotYetAvailable("HVXDaemonMIGInterface", "acceptIncomingGrantRequests");
  }
  void denyIncomingGrantRequests() override {}

 private:
  std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate_;
};

}  // namespace hvx::core
