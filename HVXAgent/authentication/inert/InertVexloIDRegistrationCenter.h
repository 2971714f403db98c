#pragma once

#include <memory>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::authentication {

// Stands in for the account authentication center until it is built: authenticates nothing
// (so a record without a token waits) and drops listeners without calling them.
class InertVexloIDRegistrationCenter final : public ::HVXVexloIDRegistrationCenter {
 public:
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>&) override {
    logNotYetAvailable("HVXVexloIDRegistrationCenter", "addListener");
  }
  void removeListener(const HVXVexloIDRegistrationCenterListener*) override {}
  bool authenticateRegistration(const Registration&) override {
    logNotYetAvailable("HVXVexloIDRegistrationCenter", "authenticateRegistration");
    return false;
  }
  void queryInitialInvitationContextForRegistration(const Registration&) override {
    logNotYetAvailable("HVXVexloIDRegistrationCenter", "queryInitialInvitationContextForRegistration");
  }
  void cancelActionsForRegistrationInfo(const Registration&) override {}
};

}  // namespace hvx::authentication
