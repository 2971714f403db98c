#pragma once

#include <memory>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::authentication {

// Stands in for the account authentication center until it is built: authenticates nothing
// (so a record without a token waits), takes each profile request and runs none, and drops
// listeners without calling them.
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
  bool authenticateRegistrationForceNewToken(const Registration& registration, bool) override {
    return authenticateRegistration(registration);
  }
  bool validateRegionPhoneNumberForRegistration(const std::string&, const std::string&, const Registration&) override {
    return profileRequest("validateRegionPhoneNumberForRegistration");
  }
  bool validateEmailForRegistration(const std::string&, const Registration&) override {
    return profileRequest("validateEmailForRegistration");
  }
  bool linkHandleVettingTokenForRegistration(const std::string&, const std::optional<hvx::SensitiveString>&,
                                             const Registration&) override {
    return profileRequest("linkHandleVettingTokenForRegistration");
  }
  bool unlinkHandleForRegistration(const std::string&, const Registration&) override {
    return profileRequest("unlinkHandleForRegistration");
  }
  bool removeEmailForRegistration(const std::string&, const Registration&) override {
    return profileRequest("removeEmailForRegistration");
  }
  void queryInitialInvitationContextForRegistration(const Registration&) override {
    logNotYetAvailable("HVXVexloIDRegistrationCenter", "queryInitialInvitationContextForRegistration");
  }
  void cancelActionsForRegistrationInfo(const Registration&) override {}

 private:
  static bool profileRequest(std::string_view operation) {
    logNotYetAvailable("HVXVexloIDRegistrationCenter", operation);
    return true;
  }
};

}  // namespace hvx::authentication
